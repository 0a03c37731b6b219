#include "ups_host/history/history_series.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ups_host/output/record_format.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/store/history_time.h"

namespace ups_host {

const std::vector<FieldInfo>& ChartableFields() {
  static const std::vector<FieldInfo> kFields = {
      {"input_voltage", "V"},       {"input_fault_voltage", "V"}, {"output_voltage", "V"},
      {"output_load_percent", "%"}, {"input_frequency", "Hz"},    {"battery_voltage", "V"},
      {"temperature", "°C"}};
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

namespace {

// Whether the row's note names `field` as not a number; a note that cannot
// be read vouches for no field.
bool Suspect(const Json::Value& note, bool readable, const std::string& field) {
  if (!readable) return true;
  for (const Json::Value& entry : note) {
    if (entry.isObject() && entry["field"].isString() && entry["field"].asString() == field) {
      return true;
    }
  }
  return false;
}

}  // namespace

void SeriesBuilder::Add(const StoredRecord& row) {
  DecodedRecord record;
  const auto when = StoredTimeSeconds(row.time);
  if (row.type_code != kRecordTypeCode || !DecodeRecord(row.record, record) || !when) return;
  series_.data_id = row.device_id;
  series_.times.push_back(*when);
  series_.flags.push_back(row.status_bits);
  const auto analog = AnalogFields(record);
  // A value the note names is no reading: absent, as a value that is not finite.
  Json::Value note;
  bool readable = true;
  if (!row.note.empty()) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    readable = reader->parse(row.note.data(), row.note.data() + row.note.size(), &note, nullptr) &&
               note.isArray();
  }
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    const float value = analog[positions_[i]].second;
    const bool known = std::isfinite(value) &&
                       (row.note.empty() || !Suspect(note, readable, series_.fields[i].name));
    series_.values[i].push_back(known ? value : std::nan(""));
  }
}

Series SeriesBuilder::Finish(std::vector<std::size_t> gap_after, std::size_t records) {
  Series series = std::move(series_);
  series.gap_after = std::move(gap_after);
  series.records = records;
  return series;
}

Series SeriesBuilder::Finish() {
  Series series = std::move(series_);
  series.records = series.times.size();
  std::vector<std::time_t> steps;
  for (std::size_t i = 1; i < series.times.size(); ++i) {
    if (series.times[i] > series.times[i - 1])
      steps.push_back(series.times[i] - series.times[i - 1]);
  }
  if (steps.empty()) return series;
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  const double typical = static_cast<double>(steps[steps.size() / 2]);
  for (std::size_t i = 1; i < series.times.size(); ++i) {
    const double step = static_cast<double>(series.times[i] - series.times[i - 1]);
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
                  const std::function<void(const StoredRecord&)>& taken) {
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
  if (read.units.size() > 1) {
    std::string list;
    for (std::uint32_t id : read.units) list += (list.empty() ? "" : ", ") + std::to_string(id);
    throw UsageError("the history holds units " + list + ": choose one with --data-id N");
  }
  std::vector<std::size_t> gap_after;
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
  return builder.Finish(std::move(gap_after), static_cast<std::size_t>(read.records));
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
    if (out.min_index < 0 || values[i] < values[out.min_index]) out.min_index = at;
    if (out.max_index < 0 || values[i] > values[out.max_index]) out.max_index = at;
  }
  return out;
}

}  // namespace ups_host
