// The seven value fields of a Q1 reply, read by the host itself beside the
// record: the plug-in converts each with atof, so "--.-" (a unit without a
// temperature sensor), "230,1" (comma decimals) or "12.5V" become numbers
// silently. A field that is not a plain decimal number is named here, with
// the value the record holds in its place; the record itself is as the
// plug-in made it.
//
//  (230,1 229.8 230.0 017 50.0 2,27 --.- 00001001<CR>
//   ^1                        ^6   ^7 (positions count from 1)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ups_host/output/record_format.h"

namespace ups_host {

struct SuspectField {
  std::string field;  // the record's name, e.g. "temperature"
  int position = 0;   // of the field in the reply, from 1
  std::string text;   // as it came off the line, escaped (EscapeBytes)
  float stored = 0;   // what the record holds for it
  // Set when the whole reply was not in the Q1 form, e.g. "reply not in the
  // Q1 form: 12 fields" (ups_host/output/reading.h): every value field is then
  // suspect, whatever its text.
  std::string shape;
};

// Digits with at most one decimal point and a digit on at least one side of
// it, after an optional minus sign: "230.1", "017", "-05.0", ".5".
bool IsPlainDecimal(std::string_view text);

// The fields of `reply` (a line as received, carriage return included or
// not) that are not plain decimal numbers, in reply order, each with the
// value `record` holds for it; with a `shape` (the reply is not in the Q1
// form) all seven value fields, each carrying it. Fields are taken as the
// plug-in takes them: after the reply's first byte, split at every single
// space; only the seven value fields count.
std::vector<SuspectField> SuspectFields(std::string_view reply, const DecodedRecord& record,
                                        const std::string& shape = std::string());

// The JSON array, compact, as the history row's note keeps it:
//   [{"field":"temperature","position":7,"text":"--.-","stored":0}]
// each with "shape" after "stored" when it has one.
std::string SuspectJson(const std::vector<SuspectField>& fields);

// That array read back: nothing for a text that is not one ("" is none).
std::optional<std::vector<SuspectField>> ParseSuspectJson(const std::string& note);

}  // namespace ups_host
