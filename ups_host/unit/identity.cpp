#include "ups_host/unit/identity.h"

#include <cstdlib>
#include <vector>

#include "ups_host/output/reply_fields.h"

namespace ups_host {
namespace {

// The text of an answer of the form "#...<CR>" after its '#'; nothing, with
// `note` saying what the line was instead, for any other line.
std::optional<std::string> AnswerText(const std::string& line, std::string& note) {
  const std::string body = line.substr(0, line.find('\r'));
  if (body.size() < 2 || body[0] != '#' || line.find('\r') == std::string::npos) {
    note = line.empty() ? "no answer" : "answered \"" + EscapeBytes(line) + "\"";
    return std::nullopt;
  }
  return body.substr(1);
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string Optional(const std::optional<float>& value) {
  return value ? JsonFloat(*value) : "null";
}

std::string OptionalText(bool answered, const std::string& text) {
  return answered ? JsonString(text) : "null";
}

std::string Quantity(const std::optional<float>& value, const char* unit) {
  return value ? ShortestFloat(*value) + " " + unit : std::string("? ") + unit;
}

}  // namespace

bool ReadInfoReply(const std::string& line, UnitIdentity& identity) {
  identity.info_reply = line;
  // '#', then fields of 15, 10 and 10 characters with a space between; a
  // unit that pads less is read by its spaces' places all the same.
  const std::optional<std::string> text = AnswerText(line, identity.info_note);
  if (!text) return false;
  const std::string& fields = *text;
  identity.maker = Trimmed(fields.substr(0, 15));
  identity.model = fields.size() > 16 ? Trimmed(fields.substr(16, 10)) : std::string();
  identity.firmware = fields.size() > 27 ? Trimmed(fields.substr(27)) : std::string();
  identity.info_answered = true;
  return true;
}

bool ReadRatingReply(const std::string& line, UnitIdentity& identity) {
  identity.ratings_reply = line;
  const std::optional<std::string> text = AnswerText(line, identity.ratings_note);
  if (!text) return false;
  const std::string& body = *text;
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const auto space = body.find(' ', start);
    words.push_back(
        body.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  std::optional<float>* ratings[] = {&identity.rated_voltage, &identity.rated_current,
                                     &identity.battery_voltage, &identity.rated_frequency};
  bool any = false;
  for (std::size_t i = 0; i < 4 && i < words.size(); ++i) {
    if (!IsPlainDecimal(words[i])) continue;
    *ratings[i] = std::strtof(words[i].c_str(), nullptr);
    any = true;
  }
  if (!any) {
    identity.ratings_note = "answered \"" + EscapeBytes(line) + "\", no rating a number";
    return false;
  }
  identity.ratings_answered = true;
  return true;
}

HostEvent IdentityEvent(const UnitIdentity& id) {
  HostEvent event;
  event.name = "identity";
  if (!id.answered()) {
    event.message = "identity: the unit answered neither I nor F (I: " + id.info_note +
                    "; F: " + id.ratings_note + "); polling it all the same";
  } else {
    std::string words = "identity: ";
    if (id.info_answered) {
      words += (id.maker.empty() ? "maker unnamed" : id.maker) + " " +
               (id.model.empty() ? "model unnamed" : id.model) + ", firmware " +
               (id.firmware.empty() ? "unnamed" : id.firmware);
    } else {
      words += "no unit information (I: " + id.info_note + ")";
    }
    if (id.ratings_answered) {
      words += "; rated " + Quantity(id.rated_voltage, "V") + " " +
               Quantity(id.rated_current, "A") + ", battery " + Quantity(id.battery_voltage, "V") +
               ", " + Quantity(id.rated_frequency, "Hz");
    } else {
      words += "; no ratings (F: " + id.ratings_note + ")";
    }
    event.message = words;
  }
  event.members = ",\"maker\":" + OptionalText(id.info_answered, id.maker) +
                  ",\"model\":" + OptionalText(id.info_answered, id.model) +
                  ",\"firmware\":" + OptionalText(id.info_answered, id.firmware) +
                  ",\"rated_voltage\":" + Optional(id.rated_voltage) +
                  ",\"rated_current\":" + Optional(id.rated_current) +
                  ",\"battery_voltage\":" + Optional(id.battery_voltage) +
                  ",\"rated_frequency\":" + Optional(id.rated_frequency) +
                  ",\"info_reply\":" + JsonString(EscapeBytes(id.info_reply)) +
                  ",\"ratings_reply\":" + JsonString(EscapeBytes(id.ratings_reply));
  return event;
}

}  // namespace ups_host
