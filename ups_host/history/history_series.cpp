/*
 * Turns stored rows into a Series and derives from it what a chart needs: gaps, flag stretches,
 * extremes and the note on missing numbers. Rows pass one at a time through SeriesBuilder::Add,
 * which keeps times, flags and values in step, so one index names a record in all of them.
 * BuildSeries finds gaps from the median step of its rows; ReadSeries takes gaps and counts from
 * the store's buckets, as thinned rows no longer show them. Either Finish moves the series out and
 * ends the builder.
 */
#include "ups_host/history/history_series.h"

#include <algorithm>
#include <cmath>

#include "ups_host/output/reading.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/store/history_time.h"

namespace ups_host {

const std::vector<FieldInfo>& ChartableFields() {
  static const std::vector<FieldInfo> kFields = [] {
    // An empty record is enough here, since only the names and their order are wanted.
    // SeriesBuilder's positions index this same order, so both must keep coming from AnalogFields.
    std::vector<FieldInfo> fields;
    for (const auto& [name, value] : AnalogFields(DecodedRecord())) {
      fields.push_back({name, FieldUnit(name)});
    }
    return fields;
  }();
  return kFields;
}

SeriesBuilder::SeriesBuilder(const std::vector<std::string>& fields) {
  const auto& all = ChartableFields();
  for (const std::string& name : fields) {
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const FieldInfo& f) { return f.name == name; });
    if (found == all.end()) {
      std::string names;
      for (const FieldInfo& f : all) names += (names.empty() ? "" : ", ") + f.name;
      throw UsageError("--plot: unknown field " + name + " (" + names + ")");
    }
    series_.fields.push_back(*found);
    positions_.push_back(static_cast<std::size_t>(found - all.begin()));
  }
  series_.values.resize(fields.size());
}

// Returns before anything is appended when the row cannot be used, so times, flags and values stay
// equally long; ReadSeries tells from an unchanged size() that a row was left out.
void SeriesBuilder::Add(const StoredRecord& row) {
  const auto when = StoredTimeSeconds(row.time);
  if (!when) return;
  const Reading reading =
      ReadStored(row.type_code, row.record, row.source, row.status_bits, row.note);
  if (!reading.decoded) return;
  series_.data_id = row.device_id;
  series_.times.push_back(*when);
  // A reply not in the Q1 form has no flags to shade by.
  series_.flags.push_back(reading.status ? reading.status->raw : std::string());
  if (!reading.form.q1) ++series_.not_q1_form;
  for (const SuspectField& f : reading.suspect) ++series_.not_numbers[f.field];
  const auto analog = AnalogFields(reading.values);
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    const auto& [name, value] = analog[positions_[i]];
    // An unusable number becomes NaN rather than being skipped, as skipping would shift this
    // field's later values against the times.
    series_.values[i].push_back(std::isfinite(value) && !reading.IsSuspect(name) ? value
                                                                                 : std::nan(""));
  }
}

std::string NotNumberWords(const Series& series, const std::string& field) {
  const auto found = series.not_numbers.find(field);
  if (found == series.not_numbers.end() || found->second == 0) return std::string();
  return "not a number in " + std::to_string(found->second) + " of " +
         std::to_string(series.records) + (series.records == 1 ? " reading" : " readings");
}

// The counts gathered by Add cover just the rows passed in, so they are replaced by the caller's
// totals.
Series SeriesBuilder::Finish(std::vector<std::size_t> gap_after, std::size_t records,
                             std::map<std::string, std::size_t> not_numbers,
                             std::size_t not_q1_form) {
  Series series = std::move(series_);
  series.gap_after = std::move(gap_after);
  series.records = records;
  series.not_numbers = std::move(not_numbers);
  series.not_q1_form = not_q1_form;
  return series;
}

Series SeriesBuilder::Finish() {
  Series series = std::move(series_);
  series.records = series.times.size();
  std::vector<std::time_t> steps;
  for (std::size_t i = 1; i < series.times.size(); ++i) {
    // Equal or backward times would drag the median down and turn ordinary steps into gaps.
    if (series.times[i] > series.times[i - 1])
      steps.push_back(series.times[i] - series.times[i - 1]);
  }
  if (steps.empty()) return series;
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  const double typical = static_cast<double>(steps[steps.size() / 2]);
  for (std::size_t i = 1; i < series.times.size(); ++i) {
    const double step = static_cast<double>(series.times[i] - series.times[i - 1]);
    // With a typical step of 5 s the limits are 7.5 s and 7 s, so 8 s is a gap; with 1 s they are
    // 1.5 s and 3 s, so 3 s is not and 4 s is.
    if (step > kGapFactor * typical && step > typical + kGapSlackSeconds) {
      series.gap_after.push_back(i - 1);
    }
  }
  return series;
}

Series BuildSeries(const std::vector<StoredRecord>& rows, const std::vector<std::string>& fields) {
  SeriesBuilder builder(fields);
  for (const StoredRecord& row : rows) builder.Add(row);
  return builder.Finish();
}

Series ReadSeries(HistoryStore& store, const HistoryFilter& filter,
                  const std::vector<std::string>& fields, int columns, bool with_cache,
                  const std::function<void(const StoredRecord&)>& taken,
                  std::set<std::int64_t>* runs) {
  SeriesBuilder builder(fields);
  BucketQuery query;
  query.filter = filter;
  query.type_code = kRecordTypeCode;
  query.fields = fields;
  query.columns = columns;
  query.with_cache = with_cache;
  query.gap_factor = kGapFactor;
  query.gap_slack_seconds = kGapSlackSeconds;
  const BucketedRows read = store.Buckets(query);
  if (runs != nullptr) runs->insert(read.runs.begin(), read.runs.end());
  // Records of two units would be joined into one line.
  if (read.units.size() > 1) {
    std::string list;
    for (std::uint32_t id : read.units) list += (list.empty() ? "" : ", ") + std::to_string(id);
    throw UsageError("the history holds units " + list + ": choose one with --data-id N");
  }
  std::vector<std::size_t> gap_after;
  // The gaps are named by row number, so one cursor walks them beside the rows; both have to be in
  // ascending order. `before` is the index the row just taken received.
  auto gap = read.gap_after.begin();
  for (const StoredRecord& row : read.rows) {
    const std::size_t before = builder.size();
    builder.Add(row);
    if (builder.size() == before) continue;
    if (taken) taken(row);
    while (gap != read.gap_after.end() && *gap < row.row) ++gap;
    if (gap != read.gap_after.end() && *gap == row.row) gap_after.push_back(before);
  }
  // A gap after the last record taken would have no end to draw.
  while (!gap_after.empty() && gap_after.back() + 1 >= builder.size()) gap_after.pop_back();
  return builder.Finish(std::move(gap_after), static_cast<std::size_t>(read.records),
                        read.not_numbers, static_cast<std::size_t>(read.not_q1_form));
}

std::vector<std::pair<std::size_t, std::size_t>> FlagSpans(const Series& series,
                                                           std::size_t position) {
  const std::size_t n = series.times.size();
  std::vector<bool> gap_after(n, false);
  for (std::size_t after : series.gap_after) {
    if (after < n) gap_after[after] = true;
  }
  const auto set = [&](std::size_t i) {
    return i < series.flags.size() && series.flags[i].size() == 8 &&
           series.flags[i][position] == '1';
  };
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < n; ++i) {
    if (!set(i)) continue;
    // With the flag set on records 3 to 5 the stretch is 3 to 6, as the change was seen only at 6;
    // with a gap after 5 it is 3 to 5.
    const std::size_t first = i;
    while (i + 1 < n && set(i + 1) && !gap_after[i]) ++i;
    spans.emplace_back(first, i + 1 < n && !gap_after[i] ? i + 1 : i);
  }
  return spans;
}

Extremes FindExtremes(const std::vector<double>& values) {
  Extremes out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    const long at = static_cast<long>(i);
    // The index -1 has to be tested first, as it cannot be used to look up a value. Equal values
    // keep the earliest index.
    if (out.min_index < 0 || values[i] < values[out.min_index]) out.min_index = at;
    if (out.max_index < 0 || values[i] > values[out.max_index]) out.max_index = at;
  }
  return out;
}

}  // namespace ups_host
