/*
 * Decodes the plug-in's binary record block into a DecodedRecord and writes records, times, floats
 * and strings as text or JSON. DecodeRecord checks only the size, so the callers here compare the
 * type code before it; a block that fails either test is still shown, as hex. The text and JSON
 * writers walk the seven analog values in one fixed order, which also indexes NotNumbers. Nothing
 * is kept between calls.
 */
#include "ups_host/output/record_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ups_host/output/shown_text.h"

namespace ups_host {
namespace {

using Record = VORLA_UPS_MEGATEC_Data_t;

// Copying avoids a misaligned read, since a field in the byte buffer need not be aligned for T.
// There is no bounds check: the caller must have checked the size.
template <typename T>
T Load(const Bytes& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The state is a character, not a number: '0' (0x30) means mains ok, while a zero byte comes out
// as "mains state 0x00".
std::string MainsState(std::uint8_t utility_fail) {
  if (utility_fail == '0') return "mains ok";
  if (utility_fail == '1') return "mains failed, on battery";
  char text[32];
  std::snprintf(text, sizeof text, "mains state 0x%02x", utility_fail);
  return text;
}

}  // namespace

CalendarTime DecodeTime(const ttime& t) {
  CalendarTime out;
  // The year is stored low byte first: 0xEA 0x07 gives 234 + 7 * 256 = 2026. No part is
  // range-checked here; JsonTime does that before it looks up an offset.
  out.year = static_cast<unsigned>(t.bytes[0]) | (static_cast<unsigned>(t.bytes[1]) << 8);
  out.month = t.bytes[2];
  out.day = t.bytes[3];
  out.hour = t.bytes[4];
  out.minute = t.bytes[5];
  out.second = t.bytes[6];
  return out;
}

namespace {

// `value` in decimal, zero-padded to `width` digits; wider values keep every
// digit. Returns the end of what was written.
char* PutPadded(char* out, unsigned value, int width) {
  // Ten digits hold the largest 32-bit unsigned value. They are collected last digit first and
  // written out backwards; the do-while gives 0 its one digit. 7 at width 2 becomes "07".
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = width - count; pad > 0; --pad) *out++ = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace

// Written by hand rather than with snprintf: every poll formats a time twice
// (its line and its history entry), and a formatted print is most of the
// cost of that line.
std::string FormatTime(const CalendarTime& t, char separator) {
  // Six numbers of up to ten digits and five separators take 65 characters, so even out-of-range
  // parts fit.
  char text[80];
  char* out = PutPadded(text, t.year, 4);
  *out++ = '-';
  out = PutPadded(out, t.month, 2);
  *out++ = '-';
  out = PutPadded(out, t.day, 2);
  *out++ = separator;
  out = PutPadded(out, t.hour, 2);
  *out++ = ':';
  out = PutPadded(out, t.minute, 2);
  *out++ = ':';
  out = PutPadded(out, t.second, 2);
  // PutPadded writes no terminator, so the string is built from the two pointers.
  return std::string(text, out);
}

std::string JsonTime(const CalendarTime& t, long utc_offset_s) {
  std::string text = FormatTime(t, 'T');
  // Zones lie within a day of UTC.
  const int minutes = static_cast<int>(std::min(std::labs(utc_offset_s), 86399L) / 60);
  char offset[16];
  // The sign is written apart from the hours because integer division would lose it: -1800 s is 30
  // minutes, 0 whole hours, and must read "-00:30". An offset of -12600 s gives "-03:30".
  std::snprintf(offset, sizeof offset, "%c%02d:%02d", utc_offset_s < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text + offset;
}

std::string JsonTime(const CalendarTime& t) {
  // mktime would silently carry an out-of-range part over, month 13 into the next January, and
  // give an offset for another date. Such a time is printed as it stands, without an offset.
  const bool calendar = t.year >= 1900 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                        t.day <= 31 && t.hour <= 23 && t.minute <= 59 && t.second <= 60;
  std::tm tm{};
  tm.tm_year = static_cast<int>(t.year) - 1900;
  tm.tm_mon = static_cast<int>(t.month) - 1;
  tm.tm_mday = static_cast<int>(t.day);
  tm.tm_hour = static_cast<int>(t.hour);
  tm.tm_min = static_cast<int>(t.minute);
  tm.tm_sec = static_cast<int>(t.second);
  tm.tm_isdst = -1;  // as the zone had it then
  if (!calendar || std::mktime(&tm) == static_cast<std::time_t>(-1)) return FormatTime(t, 'T');
  // mktime has filled in the offset in force at that date, which may differ from today's. Only the
  // offset is taken from tm; the printed parts stay those of t.
  return JsonTime(t, tm.tm_gmtoff);
}

bool ParseTimeText(const std::string& text, CalendarTime& t) {
  char separator = 0;
  int used = 0;
  // %n does not count towards the 7 conversions; requiring it to reach 19 rules out a text that
  // stops matching early. sscanf stores parts as it goes, so t means something only when this
  // returns true.
  return text.size() == 19 &&
         std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%n", &t.year, &t.month, &t.day,
                     &separator, &t.hour, &t.minute, &t.second, &used) == 7 &&
         used == 19 && (separator == ' ' || separator == 'T');
}

std::string JsonTimeOfText(const std::string& text) {
  CalendarTime t;
  // A text that does not parse is handed back unchanged. One that parses but names no calendar
  // date, such as "2026-13-01 00:00:00", gets the 'T' but no offset.
  return ParseTimeText(text, t) ? JsonTime(t) : text;
}

void AppendShortestFloat(std::string& out, float value) {
  char text[32];
  // to_chars gives the fewest digits that read back as the same float, so 230.1f is "230.1" and
  // not "230.100006". It ignores the locale, so the decimal point stays a point as JSON needs, and
  // it writes no terminator.
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

std::string ShortestFloat(float value) {
  std::string text;
  AppendShortestFloat(text, value);
  return text;
}

void AppendJsonFloat(std::string& out, float value) {
  // JSON has no notation for NaN or infinity.
  if (std::isfinite(value)) {
    AppendShortestFloat(out, value);
  } else {
    out += "null";
  }
}

std::string JsonFloat(float value) {
  std::string text;
  AppendJsonFloat(text, value);
  return text;
}

bool DecodeRecord(const Bytes& bytes, DecodedRecord& out) {
  // This check makes every Load below stay inside the block. On false, out is left untouched.
  if (bytes.size() != sizeof(Record)) return false;
  out.device_id = Load<std::uint32_t>(bytes, offsetof(Record, device_id));
  out.input_voltage = Load<float>(bytes, offsetof(Record, input_voltage));
  out.input_fault_voltage = Load<float>(bytes, offsetof(Record, input_fault_voltage));
  out.output_voltage = Load<float>(bytes, offsetof(Record, output_voltage));
  out.output_load_percent = Load<float>(bytes, offsetof(Record, output_load_percent));
  out.input_frequency = Load<float>(bytes, offsetof(Record, input_frequency));
  out.battery_voltage = Load<float>(bytes, offsetof(Record, battery_voltage));
  out.temperature = Load<float>(bytes, offsetof(Record, temperature));
  out.utility_fail = Load<std::uint8_t>(bytes, offsetof(Record, utility_fail));
  out.record_time = DecodeTime(Load<ttime>(bytes, offsetof(Record, record_time)));
  return true;
}

std::vector<std::pair<std::string, float>> AnalogFields(const DecodedRecord& r) {
  // JsonRecordMembers counts along this list to index NotNumbers, so the order must stay that of
  // the reply's fields and of the values in HumanRecordWords.
  return {{"input_voltage", r.input_voltage},     {"input_fault_voltage", r.input_fault_voltage},
          {"output_voltage", r.output_voltage},   {"output_load_percent", r.output_load_percent},
          {"input_frequency", r.input_frequency}, {"battery_voltage", r.battery_voltage},
          {"temperature", r.temperature}};
}

std::string FieldUnit(const std::string& name) {
  if (name == "output_load_percent") return "%";
  if (name == "input_frequency") return "Hz";
  if (name == "temperature") return "°C";
  if (name == "input_voltage" || name == "input_fault_voltage" || name == "output_voltage" ||
      name == "battery_voltage") {
    return "V";
  }
  return std::string();
}

std::string LowerHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string HumanRecordWords(const DecodedRecord& r, const NotNumbers* not_numbers,
                             bool mains_known) {
  // Floats as their shortest exact text, so the line shows what was stored.
  // One string, grown in place: this is every poll's line.
  std::string line;
  line.reserve(160);
  // values, kParts and NotNumbers are read with the same index; a change of order in one needs the
  // same change in the others.
  const float values[] = {r.input_voltage,       r.input_fault_voltage, r.output_voltage,
                          r.output_load_percent, r.input_frequency,     r.battery_voltage,
                          r.temperature};
  // Before each value, its unit after it, and its name when a text stands
  // in its place (the unit alone would not tell which field it is).
  struct Part {
    const char* before;
    const char* unit;
    const char* name;
  };
  static constexpr Part kParts[] = {
      {"input ", " V", "input "},       {" (fault ", " V)", " (fault "},
      {", output ", " V", ", output "}, {", load ", " %", ", load "},
      {", ", " Hz", ", frequency "},    {", battery ", " V", ", battery "},
      {", ", " °C", ", temperature "},
  };
  for (std::size_t i = 0; i < 7; ++i) {
    const std::string* text = not_numbers != nullptr ? (*not_numbers)[i] : nullptr;
    if (text == nullptr) {
      line += kParts[i].before;
      AppendShortestFloat(line, values[i]);
      line += kParts[i].unit;
    } else {
      line += kParts[i].name;
      line += '"';
      // The text goes in as it is between the quotes, so it must already be escaped.
      line += *text;
      line += "\" (not a number)";
      // The name opened a parenthesis that only the unit " V)" would have closed, so it is closed
      // here: input 230.1 V (fault "---.-" (not a number)).
      if (i == 1) line += ")";
    }
  }
  if (mains_known) {
    line += ", ";
    line += MainsState(r.utility_fail);
  }
  return line;
}

std::string HumanRecordLine(int type_code, const Bytes& bytes) {
  DecodedRecord r;
  if (type_code != kRecordTypeCode || !DecodeRecord(bytes, r)) {
    return "record of type " + std::to_string(type_code) + ": " + LowerHex(bytes);
  }
  return FormatTime(r.record_time) + " ups " + std::to_string(r.device_id) + ": " +
         HumanRecordWords(r);
}

std::string JsonRecordMembers(const DecodedRecord& r, const NotNumbers* not_numbers,
                              bool mains_known) {
  std::string line = ",\"device_id\":" + std::to_string(r.device_id);
  std::size_t i = 0;
  for (const auto& [name, value] : AnalogFields(r)) {
    line += ",\"";
    line += name;
    line += "\":";
    // A suspect field keeps its key with null, so a reader finds the same members in every decoded
    // record.
    if (not_numbers != nullptr && (*not_numbers)[i] != nullptr) {
      line += "null";
    } else {
      AppendJsonFloat(line, value);
    }
    ++i;
  }
  // The byte is written as its number, so the character '0' appears as 48 and '1' as 49.
  line += ",\"utility_fail\":" + (mains_known ? std::to_string(r.utility_fail) : "null");
  line += ",\"record_time\":\"" + JsonTime(r.record_time) + "\"";
  return line;
}

std::string JsonRecordMembers(int type_code, const Bytes& bytes) {
  DecodedRecord r;
  // An empty result adds nothing in JsonRecordLine, which then still forms a complete object of
  // type and hex record.
  if (type_code != kRecordTypeCode || !DecodeRecord(bytes, r)) return std::string();
  return JsonRecordMembers(r, nullptr, true);
}

std::string JsonRecordLine(int type_code, const Bytes& bytes) {
  return "{\"type\":" + std::to_string(type_code) + ",\"record\":\"" + LowerHex(bytes) + "\"" +
         JsonRecordMembers(type_code, bytes) + "}";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A JSON text is UTF-8: a byte that begins no character is written
      // as the text \xHH, as ShownText writes it.
      const std::size_t length = Utf8SequenceAt(text, i);
      if (length == 0) {
        char escaped[8];
        // The doubled backslash is a JSON escape for one, so byte 0xff reads back as the four
        // characters \xff.
        std::snprintf(escaped, sizeof escaped, "\\\\x%02x", c);
        out += escaped;
      } else {
        out.append(text, i, length);
        // The loop's own ++i takes the last step; without this skip the sequence's continuation
        // bytes would be looked at again as if each began a character.
        i += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace ups_host
