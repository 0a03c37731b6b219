// The history of one unit as numbers over time, for the charts: the chosen
// fields of each record, and where polls had no record.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ups_host/store/history_store.h"

namespace ups_host {

struct FieldInfo {
  std::string name;  // the record's field name, e.g. "battery_voltage"
  std::string unit;  // "V", "%", "Hz", "°C"
};

// The fields a chart can draw, in record order.
const std::vector<FieldInfo>& ChartableFields();

struct Series {
  std::vector<FieldInfo> fields;
  std::vector<std::time_t> times;           // one per record, oldest first
  std::vector<std::vector<double>> values;  // values[field][record]; NaN when absent
  // A gap lies between record gap_after[i] and the next one: the time step
  // there is far longer than the typical spacing of the records.
  std::vector<std::size_t> gap_after;
  std::uint32_t data_id = 0;
  // Per record its reply's eight status characters, bit 7 first; "" when
  // not stored (a restored record, a row of an earlier version).
  std::vector<std::string> flags;
  // Per record field (all seven, chosen or not): the records whose reply
  // gave no number for it, as the row's note says. Their values are left
  // out (NaN) of `values`.
  std::map<std::string, std::size_t> not_numbers;
  // The records whose reply was not in the Q1 form.
  std::size_t not_q1_form = 0;
  // The records the series stands for, and those counts of theirs: more
  // than times.size() holds when it was read by buckets (ReadSeries), which
  // keep only the records a chart draws.
  std::size_t records = 0;
};

// "not a number in 48 of 48 readings", or "" when every record of the
// series had a number for `field`.
std::string NotNumberWords(const Series& series, const std::string& field);

// The stretches where a status flag was set: from the first record showing
// it to the next record, or to the last record showing it when a gap or the
// end follows. Each is a pair of record indexes. `position` counts from the
// first character (bit 7, on battery: 0; bit 6, battery low: 1).
std::vector<std::pair<std::size_t, std::size_t>> FlagSpans(const Series& series,
                                                           std::size_t position);

// A step is a gap when it is longer than this many typical (median) steps
// and longer than the typical step by more than the slack: one missed poll
// is a gap, but not the jitter of times stored to the second.
constexpr double kGapFactor = 1.5;
constexpr double kGapSlackSeconds = 2;

// Gathers a series one row at a time, so that a long history is held only
// as its times and the chosen values. Rows of another record type or with a
// malformed time are left out.
class SeriesBuilder {
 public:
  // Throws UsageError for an unknown field name.
  explicit SeriesBuilder(const std::vector<std::string>& fields);
  void Add(const StoredRecord& row);
  // The records taken so far.
  std::size_t size() const { return series_.times.size(); }
  // The series with its gaps; the builder is spent.
  Series Finish();
  // The same with the gaps and the counts of all its records known (a gap
  // follows each of these records).
  Series Finish(std::vector<std::size_t> gap_after, std::size_t records,
                std::map<std::string, std::size_t> not_numbers, std::size_t not_q1_form);

 private:
  Series series_;
  std::vector<std::size_t> positions_;  // of each chosen field in AnalogFields' order
};

Series BuildSeries(const std::vector<StoredRecord>& rows, const std::vector<std::string>& fields);

// The series a chart `columns` pixels wide draws, read by buckets of time
// (HistoryStore::Buckets): in memory and time that do not grow with the
// history beyond one pass of SQL over the rows. Records restored from the
// cache are taken only `with_cache`. `taken` sees each row the series took,
// in its order; `runs`, when given, receives the runs of the records (0 for
// rows kept without one). Throws UsageError for an unknown field name, and
// when the records are of more than one unit.
Series ReadSeries(HistoryStore& store, const HistoryFilter& filter,
                  const std::vector<std::string>& fields, int columns, bool with_cache,
                  const std::function<void(const StoredRecord&)>& taken = nullptr,
                  std::set<std::int64_t>* runs = nullptr);

// The index of the smallest and of the largest finite value of one field;
// both -1 when it has none.
struct Extremes {
  long min_index = -1;
  long max_index = -1;
};
Extremes FindExtremes(const std::vector<double>& values);

}  // namespace ups_host
