// Turns a published status record into the host's output lines: one
// human-readable line, or one JSON object per line for tools such as jq.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ups_megatec/megatec_record.h"

namespace ups_host {

using Bytes = std::vector<std::uint8_t>;

// The 7-byte host time, unpacked without validation: a corrupt cache image
// must still print, so out-of-range bytes are shown as they are.
struct CalendarTime {
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

CalendarTime DecodeTime(const ttime& t);

// "2026-11-01 12:34:56", or with 'T' between date and time.
std::string FormatTime(const CalendarTime& t, char separator = ' ');

// A local time as JSON carries it, ISO 8601 with the UTC offset the local
// time zone had then: "2026-11-01T12:34:56+01:00". A time that is no
// calendar time (a corrupt cache image) comes without the offset.
std::string JsonTime(const CalendarTime& t);
// The same with the offset given, in seconds east of UTC.
std::string JsonTime(const CalendarTime& t, long utc_offset_s);

// "2026-11-01 12:34:56" (or with 'T') as a calendar time; false when the
// text is not of that form.
bool ParseTimeText(const std::string& text, CalendarTime& t);
// A stored time text as JSON carries it; a text of another form unchanged.
std::string JsonTimeOfText(const std::string& text);

// The shortest text that reads back as the same binary32 value: "nan",
// "inf" and "-inf" for the values a garbled reply can put in a record, so a
// line for a person shows what was stored.
std::string ShortestFloat(float value);
// The same text, appended to `out`.
void AppendShortestFloat(std::string& out, float value);
// The same as a JSON number: null for NaN and the infinities, which JSON
// cannot carry.
std::string JsonFloat(float value);
void AppendJsonFloat(std::string& out, float value);

struct DecodedRecord {
  std::uint32_t device_id = 0;
  float input_voltage = 0;
  float input_fault_voltage = 0;
  float output_voltage = 0;
  float output_load_percent = 0;
  float input_frequency = 0;
  float battery_voltage = 0;
  float temperature = 0;
  std::uint8_t utility_fail = 0;
  CalendarTime record_time;
};

// False unless `bytes` is exactly one record.
bool DecodeRecord(const Bytes& bytes, DecodedRecord& out);

// The analog fields by their record names, in record order, for the host's
// threshold checks.
std::vector<std::pair<std::string, float>> AnalogFields(const DecodedRecord& record);
// The unit an analog field is measured in ("V", "%", "Hz", "°C"); empty for
// a name that is none of them.
std::string FieldUnit(const std::string& name);

std::string LowerHex(const Bytes& bytes);

// Output lines, without the newline. A block of another type or length is
// shown as its type code and raw bytes.
std::string HumanRecordLine(int type_code, const Bytes& bytes);
std::string JsonRecordLine(int type_code, const Bytes& bytes);

// Per analog field (in AnalogFields' order) the text a reply had for it when
// that text is no number to vouch for; null for a value that is one.
using NotNumbers = std::array<const std::string*, 7>;

// The words of a record after "ups N: " ("input 230.1 V (fault ...), ...,
// mains ok"), and its JSON members after "record" (",\"device_id\":1,...");
// both empty for a block that is not one record. A field in `not_numbers`
// is shown as its text (JSON: null); without `mains_known` the mains state
// is not said (JSON: utility_fail null), as the status field it came from
// was not one to read.
std::string HumanRecordWords(const DecodedRecord& record, const NotNumbers* not_numbers = nullptr,
                             bool mains_known = true);
std::string JsonRecordMembers(int type_code, const Bytes& bytes);
std::string JsonRecordMembers(const DecodedRecord& record, const NotNumbers* not_numbers,
                              bool mains_known);

// A JSON string literal, quotes included; UTF-8 passes through unchanged, and
// a byte that is not UTF-8 is written as the text \xHH (always valid UTF-8).
std::string JsonString(const std::string& text);

}  // namespace ups_host
