/*
 * Pairs each value text of a raw reply with the number the record holds at the same index, and
 * carries the doubtful ones to JSON and back. SuspectFields builds the list, SuspectJson writes
 * it, and ParseSuspectJson restores it. The writer and the reader share their key names, so a key
 * changed in one must change in the other.
 */
#include "ups_host/output/reply_fields.h"

#include <json/reader.h>
#include <json/value.h>

#include <cmath>
#include <memory>

#include "ups_host/output/output.h"

namespace ups_host {
namespace {

constexpr std::size_t kValueFields = 7;
// A field of a garbled line can be long; a note shows its start.
constexpr std::size_t kTextKept = 32;

}  // namespace

// Counts characters instead of converting, so the whole text must fit: "12.5V" fails at the V,
// "1.2.3" has two points, and "" or "-" has no digit. A plus sign or an exponent is refused too.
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

std::vector<SuspectField> SuspectFields(std::string_view reply, const DecodedRecord& record,
                                        const std::string& shape) {
  const auto cr = reply.find('\r');
  if (cr != std::string_view::npos) reply = reply.substr(0, cr);
  if (!reply.empty()) reply.remove_prefix(1);
  const std::vector<std::pair<std::string, float>> values = AnalogFields(record);
  std::vector<SuspectField> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < kValueFields && i < values.size(); ++i) {
    // Two spaces in a row give an empty field, which counts as suspect and moves the later texts
    // on by one position.
    const auto space = reply.find(' ', start);
    const std::string_view text = reply.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!shape.empty() || !IsPlainDecimal(text)) {
      SuspectField f;
      f.field = values[i].first;
      f.position = static_cast<int>(i + 1);
      // Cut before escaping, so the limit counts received bytes and no escape sequence is split.
      f.text = EscapeBytes(std::string(text.substr(0, kTextKept)));
      f.stored = values[i].second;
      f.shape = shape;
      out.push_back(std::move(f));
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

std::string SuspectJson(const std::vector<SuspectField>& fields) {
  std::string out = "[";
  for (const SuspectField& f : fields) {
    if (out.size() > 1) out.push_back(',');
    out += "{\"field\":" + JsonString(f.field) + ",\"position\":" + std::to_string(f.position) +
           ",\"text\":" + JsonString(f.text) + ",\"stored\":" + JsonFloat(f.stored);
    if (!f.shape.empty()) out += ",\"shape\":" + JsonString(f.shape);
    out += "}";
  }
  return out + "]";
}

std::optional<std::vector<SuspectField>> ParseSuspectJson(const std::string& note) {
  if (note.empty()) return std::vector<SuspectField>();
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(note.data(), note.data() + note.size(), &value, nullptr) || !value.isArray()) {
    return std::nullopt;
  }
  std::vector<SuspectField> fields;
  for (const Json::Value& f : value) {
    // The object check comes first because JsonCpp allows a key lookup only on an object or null;
    // a missing key reads as null and fails isString.
    if (!f.isObject() || !f["field"].isString() || !f["text"].isString()) return std::nullopt;
    SuspectField field;
    field.field = f["field"].asString();
    field.position = f["position"].asInt();
    field.text = f["text"].asString();
    // JsonFloat writes NaN and the infinities as null, so an infinity comes back as NaN.
    field.stored = f["stored"].isNumeric() ? f["stored"].asFloat() : NAN;
    if (f["shape"].isString()) field.shape = f["shape"].asString();
    fields.push_back(field);
  }
  return fields;
}

}  // namespace ups_host
