// The chart's data from a recorded bench discharge (battery voltage falling,
// input at 0, a stretch of polls without a record), and the chart's corner
// cases. history_chart_check.py checks the drawn chart of the same history.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "tests/support/fixed_time.h"
#include "tests/ups_host/history/label_boxes.h"
#include "ups_host/history/history_chart.h"
#include "ups_host/history/history_series.h"
#include "ups_host/history/history_svg.h"
#include "ups_host/output/record_format.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/store/history_time.h"

namespace ups_host {
namespace {

// Builds the 40 stored bytes of one reading by hand: the id in bytes 0 to 3, seven floats in bytes
// 4 to 31, and a character at byte 32. The battery voltage is the sixth float, so it lies at byte
// 24, and `input` fills the first two. The order must stay that of the record format, since
// BuildSeries finds a field by its place and not by a name.
std::vector<std::uint8_t> Record(std::uint32_t id, float input, float battery) {
  std::vector<std::uint8_t> r(40, 0);
  const float values[7] = {input, input, 230.0f, 20.0f, 50.0f, battery, 30.0f};
  std::memcpy(r.data(), &id, 4);
  std::memcpy(r.data() + 4, values, sizeof values);
  // Byte 32 is the first one after the floats (4 + 7 × 4); the other bytes after it stay zero.
  r[32] = '1';
  return r;
}

// One record a second for 10 minutes, none from 12:05:00 to 12:06:39; the
// battery falls linearly from 2.27 V to 1.87 V.
std::vector<StoredRecord> Discharge() {
  // Gives 500 rows, 600 seconds less the 100 left out. Notes and status bits stay empty, so a
  // series built from these rows has no flags, which the flag row test relies on.
  std::vector<StoredRecord> rows;
  for (int s = 0; s < 600; ++s) {
    if (s >= 300 && s < 400) continue;
    StoredRecord row;
    // Row numbers follow the second and not the count, so they jump from 300 to 401 across the gap
    // as the times do.
    row.row = s + 1;
    row.device_id = 3;
    row.type_code = kRecordTypeCode;
    row.time = StoredTime(TestNoon() + s);
    // Dividing by 599, the last second, makes the end exact: 2.27 V at s = 0 and 2.27 - 0.4 = 1.87
    // V at s = 599.
    row.record = Record(3, 0.0f, 2.27f - 0.4f * static_cast<float>(s) / 599);
    rows.push_back(row);
  }
  return rows;
}

TEST(Series, FindsTheGapAndLeavesOutOtherRecords) {
  std::vector<StoredRecord> rows = Discharge();
  // A copy of a good row that differs in its type code alone. Were it taken, the series would hold
  // 501 records and one time twice.
  StoredRecord odd = rows[10];
  odd.type_code = 42;
  rows.insert(rows.begin() + 11, odd);
  const Series series = BuildSeries(rows, {"battery_voltage"});
  EXPECT_EQ(series.times.size(), 500u);
  EXPECT_EQ(series.data_id, 3u);
  ASSERT_EQ(series.gap_after.size(), 1u);
  // gap_after holds the index of the last record before a gap: here index 299, second 299, which
  // is 12:04:59.
  EXPECT_EQ(StoredTime(series.times[series.gap_after[0]]), "2026-12-18 12:04:59");
  // A field name must match in full; the beginning of one is refused with a UsageError and not
  // completed.
  EXPECT_THROW(BuildSeries(rows, {"battery"}), UsageError);
}

// The expected indexes count records, not seconds. In "OneMissedPollAtFive" the step from 15 to 25
// follows the fourth record, so the gap is after index 3.
struct GapCase {
  const char* name;
  std::vector<int> seconds;  // times of the records
  std::vector<std::size_t> gap_after;
};

class Gaps : public ::testing::TestWithParam<GapCase> {};

// The cases fix where jitter ends. With a typical step of 1 s, a step of 2 s is no gap but one of
// 4 s is; with a typical step of 5 s, 6 s is no gap but 10 s is. Records all of one time have a
// typical step of zero and must give no gap either.
TEST_P(Gaps, AreStepsFarAboveTheTypicalSpacing) {
  std::vector<StoredRecord> rows = Discharge();
  std::vector<StoredRecord> picked;
  for (int s : GetParam().seconds) {
    // Copies of one row with new times, so that nothing but the spacing can decide the result.
    StoredRecord row = rows[0];
    row.time = StoredTime(TestNoon() + s);
    picked.push_back(row);
  }
  EXPECT_EQ(BuildSeries(picked, {"input_voltage"}).gap_after, GetParam().gap_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Gaps,
    ::testing::Values(
        // Polls a second apart, stored to the second: 0 and 2 s steps are jitter.
        GapCase{"JitterOfASecond", {0, 1, 3, 3, 4, 5, 7, 8}, {}},
        GapCase{"TwoSecondsMissedAtOne", {0, 1, 2, 3, 4, 8, 9, 10}, {4}},
        GapCase{"OneMissedPollAtFive", {0, 5, 10, 15, 25, 30, 35}, {3}},
        GapCase{"JitterAtFive", {0, 5, 11, 15, 20, 26, 30}, {}},
        GapCase{"AllAtOnce", {0, 0, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The search goes on one character after the start of the last hit, so overlapping hits would
// count as well. The markup counted in these tests cannot overlap itself.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Members are initialised in the order they are declared, so limits_drawn can take its default
// from limit_labels and must stay below it. A case gives its own number where lines share a label:
// six lines but five labels in "CloseLimitsStacked".
struct SvgCase {
  const char* name;
  std::vector<int> seconds;  // times of the records; empty: the whole discharge
  std::vector<std::string> fields;
  std::vector<ChartLimit> limits;
  std::string footer;
  std::vector<std::string> limit_labels;  // the dashed lines' words, in order
  std::size_t limits_drawn = limit_labels.size();
};

// Lets a failed case print its name; without it GoogleTest would dump the bytes of the struct.
void PrintTo(const SvgCase& c, std::ostream* os) { *os << c.name; }

class SvgDocument : public ::testing::TestWithParam<SvgCase> {};

// The footer counts in words of the right number, the key names what is
// drawn, and each panel has its own field's limits across it, no other.
TEST_P(SvgDocument, HasTheKeyTheLimitsAndTheCounts) {
  const SvgCase& c = GetParam();
  std::vector<StoredRecord> rows = Discharge();
  if (!c.seconds.empty()) {
    std::vector<StoredRecord> picked;
    for (int s : c.seconds) {
      StoredRecord row = rows[0];
      row.time = StoredTime(TestNoon() + s);
      picked.push_back(row);
    }
    rows = picked;
  }
  const std::string svg = RenderSvg(BuildSeries(rows, c.fields), c.limits);
  // The closing tag pins the end of the footer, so "1 gaps" does not pass for "1 gap".
  EXPECT_NE(svg.find(c.footer + "</text>"), std::string::npos) << svg;
  const std::size_t key = svg.find("<g class=\"key\">");
  ASSERT_NE(key, std::string::npos);
  // Cuts out the key's own group up to its first closing tag, so that a word elsewhere in the
  // drawing, such as a panel's title, does not count as a key entry.
  const std::string keys = svg.substr(key, svg.find("</g>", key) - key);
  // These three stand in the key whether or not the data has them: none of the rows here carries
  // flags, and the one-record case has no gap.
  for (const char* words : {">on battery<", ">battery low<", ">gap<"}) {
    EXPECT_NE(keys.find(words), std::string::npos) << words;
  }
  for (const std::string& field : c.fields) {
    EXPECT_NE(keys.find(">" + FieldWords(field) + "<"), std::string::npos) << field;
  }
  // The limit entry depends on what is drawn, not on what was asked for: a limit of a field
  // without a panel must leave it out.
  EXPECT_EQ(keys.find(">limit<") != std::string::npos, !c.limit_labels.empty());
  std::vector<std::string> labels;
  for (auto at = svg.find("class=\"limit-label\""); at != std::string::npos;
       at = svg.find("class=\"limit-label\"", at + 1)) {
    // From the class attribute, the label's words run from the end of the opening tag to the next
    // tag. They are gathered in document order, which the expected lists follow.
    const auto text = svg.find('>', at) + 1;
    labels.push_back(svg.substr(text, svg.find('<', text) - text));
  }
  EXPECT_EQ(labels, c.limit_labels);
  EXPECT_EQ(Count(svg, "<path class=\"limit\""), c.limits_drawn);
  // Labels are compared within one panel at a time, as those of different panels have no need to
  // keep apart.
  for (auto at = svg.find("<g class=\"panel\""); at != std::string::npos;
       at = svg.find("<g class=\"panel\"", at + 1)) {
    SCOPED_TRACE(svg.substr(at, 60));
    ExpectLabelsApart(svg.substr(at, svg.find("</g>", at) - at), 12);
  }
}

// "TwoGaps" has steps of 1, 1, 1, 6, 1, 1, 9 and 1 s, so the 6 and the 9 are its gaps. In
// "OnlyThePanelsFieldsLimits" the one limit is of the output voltage while the panel is of the
// battery's, so neither line nor label may appear.
INSTANTIATE_TEST_SUITE_P(
    Table, SvgDocument,
    ::testing::Values(
        SvgCase{"OneRecord", {0}, {"input_voltage"}, {}, "1 record of ups 3, 0 gaps", {}},
        SvgCase{"OneGap",
                {},
                {"battery_voltage", "input_voltage"},
                {{"battery_voltage", "low", 1.9}, {"input_voltage", "low", 200}},
                "500 records of ups 3, 1 gap",
                {"battery voltage low 1.9", "input voltage low 200"}},
        SvgCase{"TwoGaps",
                {0, 1, 2, 3, 9, 10, 11, 20, 21},
                {"input_voltage"},
                {},
                "9 records of ups 3, 2 gaps",
                {}},
        SvgCase{"OnlyThePanelsFieldsLimits",
                {},
                {"battery_voltage"},
                {{"output_voltage", "high", 250}},
                "500 records of ups 3, 1 gap",
                {}},
        // Four limits within a few pixels, at the plot's top edge; the
        // two of one value share a label.
        SvgCase{
            "CloseLimitsStacked",
            {},
            {"battery_voltage"},
            {{"battery_voltage", "high", 2.4},
             {"battery_voltage", "low", 2.39},
             {"battery_voltage", "high", 2.38},
             {"battery_voltage", "low", 2.37},
             {"battery_voltage", "low", 1.8},
             {"battery_voltage", "low", 1.8}},
            "500 records of ups 3, 1 gap",
            {"battery voltage high 2.4", "battery voltage low 2.39", "battery voltage high 2.38",
             "battery voltage low 2.37", "battery voltage low 1.8"},
            6}),
    [](const auto& info) { return std::string(info.param.name); });

// `placed` answers `wanted` index by index, whatever the order from top to bottom: {103, 100}
// comes back as {108.5, 94.5}.
struct StackCase {
  const char* name;
  std::vector<double> wanted;  // tops, in a plot from 0 to 200, lines 14 high
  std::vector<double> placed;  // NaN: no room
};

void PrintTo(const StackCase& c, std::ostream* os) { *os << c.name; }

class LabelStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(LabelStack, KeepsLabelsALineApartAndInsideThePlot) {
  const StackCase& c = GetParam();
  // A group too close together is spread around the mean of its wanted tops, then moved inside the
  // plot. The lowest top allowed is 200 - 14 = 186, so 180 and 185 end at 172 and 186, and the
  // label at 160, now nearer than 14, moves up to 158. Of fifteen labels, 210 high in all,
  // fourteen fit and the last gets NaN.
  const std::vector<double> placed = StackLabels(c.wanted, 14, 0, 200);
  ASSERT_EQ(placed.size(), c.placed.size());
  for (std::size_t i = 0; i < placed.size(); ++i) {
    // NaN equals nothing and is near nothing, so it needs a test of its own.
    if (std::isnan(c.placed[i])) {
      EXPECT_TRUE(std::isnan(placed[i])) << i << ": " << placed[i];
    } else {
      EXPECT_NEAR(placed[i], c.placed[i], 1e-9) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LabelStack,
    ::testing::Values(StackCase{"FarApartUntouched", {20, 100, 114, 180}, {20, 100, 114, 180}},
                      StackCase{"TwoCloseSpreadAroundTheirMiddle", {103, 100}, {108.5, 94.5}},
                      StackCase{"FourClose", {100, 101, 102, 103}, {80.5, 94.5, 108.5, 122.5}},
                      StackCase{"EqualValues", {50, 50, 150}, {43, 57, 150}},
                      StackCase{"AboveTheTopEdge", {-15, 2}, {0, 14}},
                      StackCase{"AtTheBottomEdge", {190, 192}, {172, 186}},
                      StackCase{"ClusterAtTheEdgePushesTheNext", {180, 185, 160}, {172, 186, 158}},
                      StackCase{
                          "NoRoomForTheLowest",
                          std::vector<double>(15, 100),
                          {4, 18, 32, 46, 60, 74, 88, 102, 116, 130, 144, 158, 172, 186, NAN}},
                      StackCase{"NoNumberNoPlace", {NAN, 10}, {NAN, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

// A limit off the value range draws neither a line nor a label, above the
// plot (into the step strip) or below it.
TEST(LimitLines, OffTheValueRangeNotDrawn) {
  const auto y_of = [](double v) { return 200 - v; };  // 0..100 over y 200..100
  const auto x_of = [](std::time_t t) { return static_cast<double>(t); };
  const PlotArea plot{10, 500, 100, 200, 12, 6};
  // With this y_of, 120 falls at y = 80, above the plot's top of 100, and -5 at 205, below its
  // bottom of 200. NaN has no place at all. That leaves 10, at y = 190.
  const LimitMarks marks = SvgLimitLines(
      {{"load", "high", 120}, {"load", "low", -5}, {"load", "high", NAN}, {"load", "low", 10}},
      plot, y_of, x_of);
  const std::string svg = marks.lines + marks.labels;
  EXPECT_EQ(Count(svg, "<path class=\"limit\""), 1u) << svg;
  EXPECT_EQ(Count(svg, "<text class=\"limit-label\""), 1u);
  EXPECT_NE(svg.find(">load low 10</text>"), std::string::npos);
}

// Criteria of one value share a label, said once where their names begin
// alike; a setting's limit of the same value keeps its own (another colour).
TEST(LimitLines, OneLabelForLimitsOfOneValue) {
  const auto y_of = [](double v) { return 300 - v; };
  const auto x_of = [](std::time_t t) { return static_cast<double>(t); };
  const PlotArea plot{10, 700, 0, 300, 11, 6};
  // The fourth member is the name a label uses in place of the field's words; the third limit has
  // none and is labelled "input voltage". Three limits lie at y = 300 - 241.5 = 58.5 and two at y
  // = 276.
  std::vector<ChartLimit> limits = {{"output_voltage", "high", 241.5, "output-voltage on line"},
                                    {"output_voltage", "high", 241.5, "output-voltage on battery"},
                                    {"input_voltage", "high", 241.5},
                                    {"battery_voltage", "low", 24, "battery voltage"},
                                    {"battery_voltage", "low", 24, "battery current"}};
  const LimitMarks marks = SvgLimitLines(limits, plot, y_of, x_of);
  const std::string svg = marks.lines + marks.labels;
  // Counted by the dash pattern, which the lines of named criteria and of the setting both carry.
  // Sharing a label must not drop a line.
  EXPECT_EQ(Count(svg, "stroke-dasharray=\"6,3\""), 5u) << "every line drawn";
  std::vector<std::string> labels;
  for (const LabelBox& box : LimitLabelBoxes(svg, 11)) labels.push_back(box.words);
  EXPECT_EQ(labels, (std::vector<std::string>{"output-voltage on line / on battery high 241.5",
                                              "input voltage high 241.5",
                                              "battery voltage / current low 24"}));
  // The two labels at y = 58.5 are pushed apart and each gets a leader back to its line; the
  // battery's label stays in place and needs none.
  EXPECT_EQ(Count(svg, "limit-leader"), 2u) << "the two labels of one line's place, moved";
}

TEST(TerminalChart, ASingleRecordAndAFlatLine) {
  std::vector<StoredRecord> rows = Discharge();
  // One record has neither a time span nor a value range, both of which a scale would divide by;
  // the chart must still give the minimum and maximum, here the same point.
  rows.resize(1);
  const std::string chart = RenderChart(BuildSeries(rows, {"input_voltage"}), ChartSize{60, 12});
  EXPECT_NE(chart.find("min 0 at 12:00:00  max 0 at 12:00:00"), std::string::npos) << chart;
  EXPECT_NE(chart.find("1 record of ups 3, no gap"), std::string::npos) << chart;
}

// The stored flags become a row under the plots: blank while on line, ▒ on
// battery, █ once the battery is low; a history without flags has no row.
TEST(TerminalChart, FlagRowShowsOnBatteryAndBatteryLow) {
  Series series = BuildSeries(Discharge(), {"battery_voltage"});
  EXPECT_EQ(RenderChart(series, ChartSize{60, 12}).find("on battery"), std::string::npos);
  const std::size_t n = series.times.size();
  // Flags are set by hand after building. The first digit is on battery and the second battery
  // low. Of 500 records, 0 to 165 are on line, 166 to 332 on battery, and 333 to 499 on battery
  // with the battery low.
  series.flags.assign(n, "00001001");
  for (std::size_t i = n / 3; i < n; ++i) series.flags[i] = i < 2 * n / 3 ? "10001001" : "11001001";
  const std::string chart = RenderChart(series, ChartSize{60, 12});
  std::istringstream lines(chart);
  std::string row;
  for (std::string line; std::getline(lines, line);) {
    // The flag row carries its own legend, and that is how it is told from the plot's lines.
    if (line.find("▒ on battery, █ battery low") != std::string::npos) row = line;
  }
  ASSERT_FALSE(row.empty()) << chart;
  const std::size_t first_shade = row.find("▒");
  const std::size_t first_low = row.find("█");
  ASSERT_NE(first_shade, std::string::npos) << chart;
  ASSERT_NE(first_low, std::string::npos) << chart;
  EXPECT_LT(first_shade, first_low) << row;
  // Offsets are in bytes, and both signs take several bytes in UTF-8. The check still holds, as it
  // asks only that nothing but spaces comes before the first shade.
  EXPECT_EQ(row.find_first_not_of(' '), first_shade) << "on line shows blank: " << row;
}

}  // namespace
}  // namespace ups_host
