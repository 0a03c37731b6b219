// History rows as CSV (RFC 4180) for spreadsheets: a header, then one line
// per stored record with its fields decoded.
#pragma once

#include <string>

#include "ups_host/store/history_store.h"

namespace ups_host {

std::string CsvHeader();
// A row of another record type or length keeps only its row, data id, time,
// type and raw bytes; the decoded fields are empty, as is an absent value.
std::string CsvLine(const StoredRecord& row);

}  // namespace ups_host
