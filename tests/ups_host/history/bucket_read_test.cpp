// The charts' reading by buckets of time (ReadSeries over the store's
// Buckets) against the plain reading of every row (BuildSeries): the same
// records counted, the same smallest and largest value at the same time,
// the same gaps, the flags' time within a column; a value the note names
// never counted; a history with fewer records than columns drawn the same,
// dot for dot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>

#include "tests/support/fixed_time.h"
#include "tests/support/temp_dir.h"
#include "ups_host/history/history_chart.h"
#include "ups_host/history/history_series.h"
#include "ups_host/history/history_svg.h"
#include "ups_host/output/record_format.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/store/history_time.h"

namespace ups_host {
namespace {

struct Row {
  int second = 0;  // after noon
  float input = 230;
  float battery = 13;
  std::string flags = "00001001";
  std::string note;  // empty: NULL
  std::string source = "line";
  std::uint32_t unit = 3;
};

std::vector<std::uint8_t> Record(const Row& row) {
  std::vector<std::uint8_t> r(40, 0);
  const float values[7] = {row.input, row.input, 230.0f, 20.0f, 50.0f, row.battery, 30.0f};
  std::memcpy(r.data(), &row.unit, 4);
  std::memcpy(r.data() + 4, values, sizeof values);
  return r;
}

// A history file of these rows, written as the host writes them.
void WriteHistory(const std::string& path, const std::vector<Row>& rows) {
  HistoryStore store(path, HistoryStore::Mode::kReadWrite);
  for (const Row& row : rows) {
    StoredRecord stored;
    stored.device_id = row.unit;
    stored.type_code = kRecordTypeCode;
    stored.time = StoredTime(TestNoon() + row.second);
    stored.record = Record(row);
    stored.source = row.source;
    stored.run_id = 1;
    stored.status_bits = row.flags;
    stored.note = row.note;
    store.Save(stored);
  }
}

constexpr const char* kBatteryNoted =
    R"([{"field":"battery_voltage","position":6,"text":"--.-","stored":99.5}])";
// A reply not in the Q1 form: every value field suspect, no flags taken.
constexpr const char* kNotQ1Noted =
    R"([{"field":"input_voltage","position":1,"text":"12.5V","stored":99.5,)"
    R"("shape":"reply not in the Q1 form: 12 fields"},)"
    R"({"field":"battery_voltage","position":6,"text":"x","stored":99.5,)"
    R"("shape":"reply not in the Q1 form: 12 fields"}])";

// Four hours of a record a second: the battery wandering, on battery for a
// while (battery low at its end), two gaps, a restored record, and now and
// then a battery voltage that was no number, stored as 99.5 (or -5).
std::vector<Row> LongDischarge() {
  std::vector<Row> rows;
  Row restored;
  restored.source = "cache";
  restored.battery = 1;  // lower than any reading: it must stay out unless taken
  rows.push_back(restored);
  unsigned seed = 7;
  float battery = 13;
  for (int s = 1; s < 4 * 3600; ++s) {
    if ((s > 5000 && s < 5300) || (s > 9000 && s < 9010)) continue;
    seed = seed * 1103515245 + 12345;
    Row row;
    row.second = s;
    const bool on_battery = s > 6000 && s < 7000;
    battery += static_cast<float>((seed >> 16) % 21) / 1000.0f - (on_battery ? 0.012f : 0.0099f);
    battery = std::fmax(10.5f, std::fmin(13.8f, battery));
    row.battery = battery;
    row.input = on_battery ? 0 : 230 + static_cast<float>((seed >> 8) % 7);
    if (on_battery) row.flags = s > 6800 ? "11001001" : "10001001";
    if (s % 997 == 0) {
      row.note = kBatteryNoted;
      row.battery = s % 2 == 0 ? 99.5f : -5.0f;
    }
    if (s % 1499 == 0) {  // its flags say on battery: they must not count
      row.note = kNotQ1Noted;
      row.flags = "11001001";
      row.input = row.battery = s % 2 == 0 ? 99.5f : -5.0f;
    }
    rows.push_back(row);
  }
  return rows;
}

// Every row read and built into a series: what a chart drew before it read
// by buckets.
Series EveryRow(HistoryStore& store, const HistoryFilter& filter,
                const std::vector<std::string>& fields, bool with_cache) {
  SeriesBuilder builder(fields);
  store.ForEach(filter, [&](const StoredRecord& row) {
    if (row.source != "cache" || with_cache) builder.Add(row);
    return true;
  });
  return builder.Finish();
}

std::vector<std::pair<std::time_t, std::time_t>> GapTimes(const Series& s) {
  std::vector<std::pair<std::time_t, std::time_t>> out;
  for (std::size_t after : s.gap_after) out.emplace_back(s.times[after], s.times[after + 1]);
  return out;
}

// Per column of `columns` across the series' time, whether a span of the
// flag covers it.
std::vector<bool> FlagColumns(const Series& s, std::size_t position, int columns) {
  std::vector<bool> out(static_cast<std::size_t>(columns), false);
  const double from = static_cast<double>(s.times.front());
  const double span = static_cast<double>(s.times.back()) - from + 1;
  for (const auto& [first, last] : FlagSpans(s, position)) {
    const auto column = [&](std::size_t i) {
      return static_cast<std::size_t>((static_cast<double>(s.times[i]) - from) * columns / span);
    };
    for (std::size_t c = column(first); c <= column(last) && c < out.size(); ++c) out[c] = true;
  }
  return out;
}

struct BucketCase {
  const char* name;
  std::vector<Row> rows;
  HistoryFilter filter;
  bool with_cache;
  int columns;
};

void PrintTo(const BucketCase& c, std::ostream* os) { *os << c.name; }

class BucketRead : public ::testing::TestWithParam<BucketCase> {};

TEST_P(BucketRead, DrawsWhatEveryRowDraws) {
  const BucketCase& c = GetParam();
  TempDir dir;
  WriteHistory(dir / "h.db", c.rows);
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadOnly);
  const std::vector<std::string> fields = {"battery_voltage", "input_voltage"};
  const Series all = EveryRow(store, c.filter, fields, c.with_cache);
  const Series read = ReadSeries(store, c.filter, fields, c.columns, c.with_cache);
  ASSERT_FALSE(all.times.empty());
  EXPECT_EQ(read.records, all.times.size());
  EXPECT_LE(read.times.size(), static_cast<std::size_t>(c.columns) * 10 + 8);
  EXPECT_EQ(read.times.front(), all.times.front());
  EXPECT_EQ(read.times.back(), all.times.back());
  EXPECT_EQ(GapTimes(read), GapTimes(all));
  EXPECT_EQ(read.not_numbers, all.not_numbers);
  EXPECT_EQ(read.not_q1_form, all.not_q1_form);
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const Extremes a = FindExtremes(all.values[f]);
    const Extremes r = FindExtremes(read.values[f]);
    ASSERT_GE(a.min_index, 0) << fields[f];
    ASSERT_GE(r.min_index, 0) << fields[f];
    EXPECT_EQ(read.values[f][r.min_index], all.values[f][a.min_index]) << fields[f];
    EXPECT_EQ(read.times[r.min_index], all.times[a.min_index]) << fields[f];
    EXPECT_EQ(read.values[f][r.max_index], all.values[f][a.max_index]) << fields[f];
    EXPECT_EQ(read.times[r.max_index], all.times[a.max_index]) << fields[f];
    // No value a note names is drawn, as none is read from every row.
    for (double v : read.values[f]) EXPECT_TRUE(std::isnan(v) || (v != 99.5 && v != -5.0));
  }
  for (std::size_t position : {0, 1}) {
    EXPECT_EQ(FlagColumns(read, position, c.columns), FlagColumns(all, position, c.columns))
        << "flag " << position;
  }
  if (all.times.size() <= static_cast<std::size_t>(c.columns)) {
    // Every record is kept: the very same drawing.
    EXPECT_EQ(read.times, all.times);
    EXPECT_EQ(RenderChart(read, ChartSize{c.columns / 2, 24}),
              RenderChart(all, ChartSize{c.columns / 2, 24}));
    EXPECT_EQ(RenderSvg(read), RenderSvg(all));
  }
}

std::vector<Row> Short() {
  std::vector<Row> rows = LongDischarge();
  rows.resize(120);
  return rows;
}

std::vector<Row> TwoUnits() {
  std::vector<Row> rows = LongDischarge();
  for (std::size_t i = 0; i < rows.size(); i += 3) rows[i].unit = 4;
  return rows;
}

// Three polls missed in every eight for a while: more gaps in a column
// than it keeps of its longest steps.
std::vector<Row> ManyGaps() {
  std::vector<Row> rows;
  for (const Row& row : LongDischarge()) {
    const int s = row.second;
    if (s > 7000 && s < 7400 && s % 8 >= 1 && s % 8 <= 3) continue;
    rows.push_back(row);
  }
  return rows;
}

HistoryFilter Since(int second) {
  HistoryFilter filter;
  filter.since = StoredTime(TestNoon() + second);
  return filter;
}

HistoryFilter Last(long long limit) {
  HistoryFilter filter;
  filter.limit = limit;
  return filter;
}

HistoryFilter Unit(std::uint32_t id) {
  HistoryFilter filter;
  filter.data_id = id;
  return filter;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BucketRead,
    ::testing::Values(BucketCase{"FourHoursIn300Columns", LongDischarge(), {}, false, 300},
                      BucketCase{"RestoredTaken", LongDischarge(), {}, true, 870},
                      BucketCase{"SinceTheOutage", LongDischarge(), Since(5900), false, 612},
                      BucketCase{"TheLastThousand", LongDischarge(), Last(1000), false, 160},
                      BucketCase{"OneOfTwoUnits", TwoUnits(), Unit(4), false, 200},
                      BucketCase{"ManyGapsInAColumn", ManyGaps(), {}, false, 300},
                      BucketCase{"FewerRecordsThanColumns", Short(), {}, true, 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BucketRead, RecordsOfTwoUnitsAreRefusedAndNoneReadEmpty) {
  TempDir dir;
  WriteHistory(dir / "h.db", TwoUnits());
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadOnly);
  try {
    ReadSeries(store, {}, {"battery_voltage"}, 100, false);
    ADD_FAILURE() << "two units read as one";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("units 3, 4: choose one with --data-id N"),
              std::string::npos)
        << e.what();
  }
  const Series none = ReadSeries(store, Since(99999), {"battery_voltage"}, 100, false);
  EXPECT_TRUE(none.times.empty());
  EXPECT_EQ(none.records, 0u);
  EXPECT_THROW(ReadSeries(store, {}, {"battery"}, 100, false), UsageError);
}

}  // namespace
}  // namespace ups_host
