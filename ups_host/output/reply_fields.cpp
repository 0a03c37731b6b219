#include "ups_host/output/reply_fields.h"

#include "ups_host/output/output.h"

namespace ups_host {
namespace {

constexpr std::size_t kValueFields = 7;
// A field of a garbled line can be long; a note shows its start.
constexpr std::size_t kTextKept = 32;

}  // namespace

bool IsPlainDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::size_t digits = 0;
  std::size_t points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  return digits > 0 && points <= 1;
}

std::vector<SuspectField> SuspectFields(std::string_view reply, const DecodedRecord& record) {
  const auto cr = reply.find('\r');
  if (cr != std::string_view::npos) reply = reply.substr(0, cr);
  if (!reply.empty() && reply.front() == '(') reply.remove_prefix(1);
  const std::vector<std::pair<std::string, float>> values = AnalogFields(record);
  std::vector<SuspectField> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < kValueFields && i < values.size(); ++i) {
    const auto space = reply.find(' ', start);
    const std::string_view text = reply.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!IsPlainDecimal(text)) {
      SuspectField f;
      f.field = values[i].first;
      f.position = static_cast<int>(i + 1);
      f.text = std::string(text.substr(0, kTextKept));
      f.stored = values[i].second;
      out.push_back(std::move(f));
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

std::string SuspectWords(const std::vector<SuspectField>& fields) {
  std::string out;
  for (const SuspectField& f : fields) {
    if (!out.empty()) out += "; ";
    out += f.field + " \"" + EscapeBytes(f.text) + "\" is not a number, stored as " +
           ShortestFloat(f.stored);
  }
  return out;
}

std::string SuspectJson(const std::vector<SuspectField>& fields) {
  std::string out = "[";
  for (const SuspectField& f : fields) {
    if (out.size() > 1) out.push_back(',');
    out += "{\"field\":" + JsonString(f.field) + ",\"position\":" + std::to_string(f.position) +
           ",\"text\":" + JsonString(EscapeBytes(f.text)) + ",\"stored\":" + JsonFloat(f.stored) +
           "}";
  }
  return out + "]";
}

}  // namespace ups_host
