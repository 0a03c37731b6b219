#include "ups_host/history/history_csv.h"

#include <cmath>

#include "ups_host/output/reading.h"

namespace ups_host {

std::string CsvHeader() {
  return "row,data_id,time,type,device_id,input_voltage,input_fault_voltage,output_voltage,"
         "output_load_percent,input_frequency,battery_voltage,temperature,utility_fail,"
         "record_time,record,source,run,status_bits,note";
}

namespace {

// Every cell this program writes is digits, dots, dashes, colons and spaces;
// only a time written by another program could need quotes.
std::string Cell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string CsvLine(const StoredRecord& row) {
  std::string line = std::to_string(row.row) + "," + std::to_string(row.device_id) + "," +
                     Cell(row.time) + "," + std::to_string(row.type_code) + ",";
  const Reading reading =
      ReadStored(row.type_code, row.record, row.source, row.status_bits, row.note);
  if (reading.decoded) {
    const DecodedRecord& r = reading.values;
    line += std::to_string(r.device_id);
    for (const auto& field : AnalogFields(r)) {
      // An empty cell for NaN and the infinities, which spreadsheets
      // would read as text, and for a value the reply did not give as a
      // number: the note says what it gave.
      line += ",";
      if (std::isfinite(field.second) && !reading.IsSuspect(field.first))
        AppendShortestFloat(line, field.second);
    }
    line += "," + (reading.form.q1 ? std::to_string(r.utility_fail) : std::string()) + "," +
            FormatTime(r.record_time) + ",";
  } else {
    line += ",,,,,,,,,,";
  }
  return line + LowerHex(row.record) + "," + row.source + "," +
         (row.run_id > 0 ? std::to_string(row.run_id) : "") + "," + row.status_bits + "," +
         Cell(row.note);
}

}  // namespace ups_host
