/*
 * Parses a unit's two answer lines, one with its information and one with its ratings, into a
 * UnitIdentity, and turns the result into a single host event. Both readers first keep the line as
 * it came, then put it through the same check of its framing; a refused line gives false and a
 * note saying why. The event builder works only from the fields, flags and notes left in the
 * UnitIdentity, so what it reports depends on the readers having run on that object before it.
 */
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
  // Without a carriage return, body is the whole line, so the ending has to be tested separately.
  // A bare "#" before the carriage return is refused too, which means callers never get an empty
  // text.
  if (body.size() < 2 || body[0] != '#' || line.find('\r') == std::string::npos) {
    note = line.empty() ? "no answer" : "answered \"" + EscapeBytes(line) + "\"";
    return std::nullopt;
  }
  return body.substr(1);
}

// Strips spaces only, at both ends. A field of nothing but spaces comes back empty, which is how
// the callers recognise a blank one.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string Optional(const std::optional<float>& value) {
  return value ? JsonFloat(*value) : "null";
}

// Keeps two cases apart in the JSON: null when the field was not read at all, a string (perhaps an
// empty one) when it was read.
std::string OptionalText(bool answered, const std::string& text) {
  return answered ? JsonString(ShownText(text)) : "null";
}

std::string Quantity(const std::optional<float>& value, const char* unit) {
  return value ? ShortestFloat(*value) + " " + unit : std::string("? ") + unit;
}

}  // namespace

// True means the unit answered, not that the columns were found: an answer of another shape is
// also accepted, with its text kept whole in info_text.
bool ReadInfoReply(const std::string& line, UnitIdentity& identity) {
  identity.info_reply = line;
  const std::optional<std::string> text = AnswerText(line, identity.info_note);
  if (!text) return false;
  const std::string& fields = *text;
  identity.info_answered = true;
  // '#', then fields of 15, 10 and 10 characters with a space between; the
  // last may lose its padding. Any other widths are no columns to cut at.
  identity.info_fixed_width =
      fields.size() > 27 && fields.size() <= 37 && fields[15] == ' ' && fields[26] == ' ';
  if (!identity.info_fixed_width) {
    identity.info_text = Trimmed(fields);
    return true;
  }
  identity.maker = Trimmed(fields.substr(0, 15));
  identity.model = Trimmed(fields.substr(16, 10));
  identity.firmware = Trimmed(fields.substr(27));
  return true;
}

bool ReadRatingReply(const std::string& line, UnitIdentity& identity) {
  identity.ratings_reply = line;
  const std::optional<std::string> text = AnswerText(line, identity.ratings_note);
  if (!text) return false;
  const std::string& body = *text;
  // The fixed widths "ddd.d ddd dd.dd dd.d" are read by their columns, so
  // that a blank field ("   . ") keeps the others in their places; any
  // other answer by its four words.
  std::vector<std::string> words;
  // For "230.0 004 24.00 50.0" the spaces are at 5, 9 and 15, and the fields start at 0, 6, 10 and
  // 16, making 20 characters.
  if (body.size() == 20 && body[5] == ' ' && body[9] == ' ' && body[15] == ' ') {
    words = {Trimmed(body.substr(0, 5)), Trimmed(body.substr(6, 3)), Trimmed(body.substr(10, 5)),
             Trimmed(body.substr(16))};
  } else {
    // Runs of spaces yield no empty words. After the last word end is npos, the search from there
    // finds nothing, and the loop stops.
    std::size_t start = body.find_first_not_of(' ');
    while (start != std::string::npos) {
      const auto end = body.find(' ', start);
      words.push_back(body.substr(start, end == std::string::npos ? end : end - start));
      start = body.find_first_not_of(' ', end);
    }
  }
  if (words.size() != 4) {
    identity.ratings_note = "answered \"" + EscapeBytes(line) + "\", not four ratings";
    return false;
  }
  struct Rating {
    const char* name;
    std::optional<float>* value;
  };
  // The order here must match the order of the words in the answer, since both are walked with the
  // same index.
  const Rating ratings[] = {{"rated voltage", &identity.rated_voltage},
                            {"rated current", &identity.rated_current},
                            {"battery voltage", &identity.battery_voltage},
                            {"rated frequency", &identity.rated_frequency}};
  bool any = false;
  identity.ratings_missing.clear();
  for (std::size_t i = 0; i < 4; ++i) {
    // The check comes before the conversion because strtof, given no end pointer, would turn text
    // that is no number into 0 without a sign of it.
    if (IsPlainDecimal(words[i])) {
      *ratings[i].value = std::strtof(words[i].c_str(), nullptr);
      any = true;
      continue;
    }
    // Spaces and a dot, or dashes: the unit left the field blank.
    const bool blank = words[i].find_first_not_of(" .-") == std::string::npos;
    identity.ratings_missing.emplace_back(ratings[i].name,
                                          blank ? "blank" : "\"" + EscapeBytes(words[i]) + "\"");
  }
  // One readable number is enough for the ratings to count as answered; the others are then listed
  // in ratings_missing.
  if (!any) {
    identity.ratings_note = "answered \"" + EscapeBytes(line) + "\", no rating a number";
    return false;
  }
  identity.ratings_answered = true;
  return true;
}

// Builds the event twice over from the same data: message is a sentence for people, members a run
// of JSON members for programs.
HostEvent IdentityEvent(const UnitIdentity& id) {
  HostEvent event;
  event.name = "identity";
  if (!id.answered()) {
    event.message = "identity: the unit answered neither I nor F (I: " + id.info_note +
                    "; F: " + id.ratings_note + "); polling it all the same";
  } else {
    std::string words = "identity: ";
    if (id.info_answered && id.info_fixed_width) {
      words += (id.maker.empty() ? "maker unnamed" : ShownText(id.maker)) + " " +
               (id.model.empty() ? "model unnamed" : ShownText(id.model)) + ", firmware " +
               (id.firmware.empty() ? "unnamed" : ShownText(id.firmware));
    } else if (id.info_answered) {
      words += "\"" + ShownText(id.info_text) +
               "\" (unit information not in the fixed-width form, shown whole)";
    } else {
      words += "no unit information (I: " + id.info_note + ")";
    }
    if (id.ratings_answered) {
      words += "; rated " + Quantity(id.rated_voltage, "V") + " " +
               Quantity(id.rated_current, "A") + ", battery " + Quantity(id.battery_voltage, "V") +
               ", " + Quantity(id.rated_frequency, "Hz");
      std::string missing;
      for (const auto& [name, why] : id.ratings_missing) {
        missing += (missing.empty() ? "" : ", ") + name + ": " + why;
      }
      if (!missing.empty()) words += " (no number for " + missing + ")";
    } else {
      words += "; no ratings (F: " + id.ratings_note + ")";
    }
    event.message = words;
  }
  // The object starts as "{", so a size above 1 means an entry is already there and a comma is
  // needed.
  std::string missing = "{";
  for (const auto& [name, why] : id.ratings_missing) {
    missing += (missing.size() > 1 ? "," : "") + JsonString(name) + ":" + JsonString(why);
  }
  missing += "}";
  // Decides which fields carry the information: maker, model and firmware when the columns were
  // found, unit_information when the answer had another shape. The other group is written as null,
  // and without an answer both are.
  const bool columns = id.info_answered && id.info_fixed_width;
  event.members = ",\"maker\":" + OptionalText(columns, id.maker) +
                  ",\"model\":" + OptionalText(columns, id.model) +
                  ",\"firmware\":" + OptionalText(columns, id.firmware) + ",\"unit_information\":" +
                  OptionalText(id.info_answered && !columns, id.info_text) + ",\"info_form\":" +
                  (!id.info_answered ? "null"
                   : columns         ? "\"fixed-width\""
                                     : "\"other\"") +
                  ",\"rated_voltage\":" + Optional(id.rated_voltage) +
                  ",\"rated_current\":" + Optional(id.rated_current) +
                  ",\"battery_voltage\":" + Optional(id.battery_voltage) +
                  ",\"rated_frequency\":" + Optional(id.rated_frequency) +
                  ",\"ratings_missing\":" + (id.ratings_answered ? missing : "null") +
                  ",\"info_reply\":" + JsonString(EscapeBytes(id.info_reply)) +
                  ",\"ratings_reply\":" + JsonString(EscapeBytes(id.ratings_reply));
  return event;
}

}  // namespace ups_host
