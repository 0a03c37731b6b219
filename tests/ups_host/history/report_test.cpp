// The report of a bench run: one page that fetches nothing and runs
// nothing, whose charts render (rsvg-convert from librsvg2-bin) and hold the
// run's bands, limits, gaps and restored records, and whose text holds the
// run's identity, summary, gaps and events.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "tests/support/fixed_time.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/ups_host/history/label_boxes.h"
#include "ups_host/history/history_report.h"
#include "ups_host/history/history_runs.h"
#include "ups_host/output/record_format.h"
#include "ups_host/store/history_store.h"
#include "ups_host/store/history_time.h"

namespace ups_host {
namespace {

// Counts how often the needle starts in the text. The search resumes one character after each hit,
// not after its end, so overlapping hits count too: "aa" in "aaa" gives 2. The needles passed in
// this file cannot overlap themselves, so for them it is a plain count.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A discharge: restored record at 0 s, on mains to 20 s, on battery from
// 30 s, battery low from 60 s, no record 80..200 s (silent), mains back at 200 s.
ReportData Discharge() {
  // Filled by hand, without a store, and returned by value, so a test may clear or replace parts
  // of its own copy before rendering it.
  ReportData r;
  r.data_id = 3;
  r.label = "outage";
  r.run = {{"port", "/dev/serial/by-id/usb-Prolific-if00-port0"},
           {"scenario", "outage"},
           {"start", StoredTime(TestNoon())},
           {"end", StoredTime(TestNoon() + 210)}};
  r.identity = {{"maker", "VOLTRONIX"}, {"model", "BX-1500"}, {"rated battery voltage", "24 V"}};
  r.summary = {{"polls", "21"}, {"battery voltage", "27.2 V first, 22.5 V last, 21.1 V min"}};
  // Built from no records, which still sets up the report's fields with a column of values each.
  // The loop below fills those columns, so the fixture follows the field list of the report
  // without naming it in full.
  r.series = BuildSeries({}, ReportFields());
  const struct {
    // Seconds after TestNoon(). In `flags` the first character is set while on battery and the
    // second while the battery is low: "10001001" from 30 s, "11001001" from 60 s. The restored
    // record at 0 s carries the on-battery flag although its input is 230 V, so it makes a band of
    // its own.
    int s;
    float battery, input, output, load;
    const char* flags;
    bool restored;
  } points[] = {
      {0, 26.0f, 230, 230, 20, "10001001", true},   {10, 27.2f, 230, 230, 20, "00001001", false},
      {20, 27.2f, 231, 230, 20, "00001001", false}, {30, 25.0f, 0, 229, 20, "10001001", false},
      {40, 24.0f, 0, 229, 21, "10001001", false},   {50, 23.0f, 0, 229, 21, "10001001", false},
      {60, 21.5f, 0, 228, 21, "11001001", false},   {70, 21.1f, 0, 228, 21, "11001001", false},
      {80, 21.1f, 0, 228, 21, "11001001", false},   {200, 22.5f, 229, 230, 20, "00001001", false},
      {210, 22.6f, 229, 230, 20, "00001001", false}};
  // The times, each column of values, the flags and the restored marks are parallel lists, one
  // entry a record. A pass must append to all of them, or later records would be drawn with
  // another record's data.
  for (const auto& p : points) {
    r.series.times.push_back(TestNoon() + p.s);
    for (std::size_t f = 0; f < r.series.fields.size(); ++f) {
      const std::string& name = r.series.fields[f].name;
      // Any field but the three voltages gets the load figure. Each chart therefore has a point
      // per record, but values on the charts of other fields mean nothing here.
      r.series.values[f].push_back(name == "battery_voltage"  ? p.battery
                                   : name == "input_voltage"  ? p.input
                                   : name == "output_voltage" ? p.output
                                                              : p.load);
    }
    r.series.flags.push_back(p.flags);
    r.restored.push_back(p.restored);
  }
  // An index into the records, not a time: record 8 is the one at 80 s and the next is at 200 s.
  // The entry in `gaps` below must use the same index. At a poll each 10 s, those from 90 s to 190
  // s are the 11 its text names.
  r.series.gap_after = {8};
  r.gaps = {{8, "silent 11 polls"}};
  // One limit for a field of the voltage chart and one for the battery chart, so a test can tell
  // whether a chart draws only the limits of its own fields.
  r.limits = {{"input_voltage", "low", 200}, {"battery_voltage", "low", 21.0}};
  // The angle brackets and the ampersand in the second event are there to be escaped;
  // HoldsTheRunsFigures looks for them as entities.
  r.events = {{StoredTime(TestNoon() + 30), "on battery", "mains failed"},
              {StoredTime(TestNoon() + 60), "battery low", "battery low <flagged> & shown"},
              {StoredTime(TestNoon() + 200), "back on line", ""}};
  return r;
}

TEST(Report, FetchesNothingAndRunsNothing) {
  const std::string html = RenderReport(Discharge());
  // With a start position of 0, rfind can match only at the very beginning, so this tests that the
  // page starts with the doctype.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  // These are sought in the whole page, its text included, so the fixture's own labels, events and
  // ports must not contain them either.
  for (const char* needle : {"<script", "src=", "href=", "url(", "@import", "<link", "<img"}) {
    EXPECT_EQ(html.find(needle), std::string::npos) << needle;
  }
  // The only address is the SVG namespace's name, which nothing fetches.
  EXPECT_EQ(Count(html, "http"), Count(html, "xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(html.find("@page { size: A4;"), std::string::npos);
}

TEST(Report, HoldsTheRunsFigures) {
  const std::string html = RenderReport(Discharge());
  // Each needle spans whole neighbouring cells, so a right value under a wrong heading fails. The
  // two literals of the gap row are joined by the compiler into one needle: number, start, end and
  // cause must stand in one row. Its times are those of the records at 80 s and 200 s.
  for (const char* needle :
       {"<h1>Bench run of outage (ups 3)</h1>",
        "<th>port</th><td>/dev/serial/by-id/usb-Prolific-if00-port0</td>",
        "<th>model</th><td>BX-1500</td>", "<th>rated battery voltage</th><td>24 V</td>",
        "<th>battery voltage</th><td>27.2 V first, 22.5 V last, 21.1 V min</td>",
        "<td>1</td><td>2026-12-18 12:01:20</td><td>2026-12-18 12:03:20</td>"
        "<td>silent 11 polls</td>",
        "<td>2026-12-18 12:00:30</td><td>on battery</td><td>mains failed</td>",
        "<td>battery low &lt;flagged&gt; &amp; shown</td>"}) {
    EXPECT_NE(html.find(needle), std::string::npos) << needle;
  }
  // A run with records but no identity, events or gaps: each section must say so in words instead
  // of showing an empty table.
  ReportData none = Discharge();
  none.identity.clear();
  none.events.clear();
  none.gaps.clear();
  const std::string bare = RenderReport(none);
  EXPECT_NE(bare.find("The unit told no identity or ratings."), std::string::npos);
  EXPECT_NE(bare.find("No events."), std::string::npos);
  EXPECT_NE(bare.find("None between the first record and the last."), std::string::npos);
  // A run without a single record. The series still needs its fields, so it is built from an empty
  // list as in Discharge() and not left default.
  ReportData empty;
  empty.label = "silent";
  empty.series = BuildSeries({}, ReportFields());
  const std::string nothing = RenderReport(empty);
  EXPECT_NE(nothing.find("No records in this run."), std::string::npos);
  EXPECT_EQ(Count(nothing, ">no records</text>"), 5u) << "each chart says so";
}

TEST(ReportChart, ShadesBandsDrawsLimitsAndSetsRestoredRecordsApart) {
  const ReportData r = Discharge();
  const std::string battery = RenderReportChart(r, "Battery voltage", {"battery_voltage"}, "V");
  // On battery: the restored record alone, and 30 s to the gap; low 60..80 s.
  EXPECT_EQ(Count(battery, "<rect class=\"band on-battery\""), 2u) << battery;
  // Only the records at 60, 70 and 80 s have the low flag, and they are neighbours, so they make
  // one band.
  EXPECT_EQ(Count(battery, "<rect class=\"band battery-low\""), 1u);
  EXPECT_EQ(Count(battery, "<rect class=\"gap\""), 1u);
  EXPECT_NE(battery.find(">silent 11 polls</text>"), std::string::npos) << "named where it fits";
  EXPECT_EQ(Count(battery, "<path class=\"limit\" data-field=\"battery_voltage\""), 1u);
  EXPECT_EQ(Count(battery, "<circle class=\"restored\""), 1u);
  // The line breaks at the gap, and the restored record is on neither part.
  EXPECT_EQ(Count(battery, "<polyline class=\"series\""), 2u);
  // Captures the points attribute of each polyline. A point is written as "x,y" with one comma, so
  // counting commas counts points.
  const std::regex polyline("<polyline[^>]*points=\"([^\"]*)\"");
  std::size_t points = 0;
  for (std::sregex_iterator it(battery.begin(), battery.end(), polyline), end; it != end; ++it) {
    points += Count((*it)[1].str(), ",");
  }
  // Of the 11 records the restored one is left out: 8 from 10 s to 80 s before the gap and 2 after
  // it.
  EXPECT_EQ(points, 10u) << "every record from the line, and only those";

  const std::string volts =
      RenderReportChart(r, "Input and output voltage", {"input_voltage", "output_voltage"}, "V");
  EXPECT_EQ(Count(volts, "<path class=\"limit\""), 1u) << "only its own fields' limits";
  // One restored record, drawn once for each of the chart's two fields.
  EXPECT_EQ(Count(volts, "<circle class=\"restored\""), 2u);
}

// One row of the table below: the limits given to the chart and the label texts expected from it.
// Labels are expected in the order in which the limits are given, not by value; a label shared by
// several limits stands at the place of the first.
struct CloseLimitsCase {
  const char* name;
  std::vector<ReportLimit> limits;
  std::vector<std::string> labels;  // in order
};

// GoogleTest finds this overload by the argument's type, so it must stay in the type's namespace.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CloseLimitsCase& c, std::ostream* os) { *os << c.name; }

class ReportLimitLabels : public ::testing::TestWithParam<CloseLimitsCase> {};

// Limits close together on the voltage chart: their labels one each (one
// for a line of several), none over another, all inside the plot.
TEST_P(ReportLimitLabels, NeverOverlap) {
  const CloseLimitsCase& c = GetParam();
  // Only the limits are replaced. The records, bands and gap of the discharge stay, so the labels
  // are placed on a chart with real content.
  ReportData r = Discharge();
  r.limits = c.limits;
  const std::string volts =
      RenderReportChart(r, "Input and output voltage", {"input_voltage", "output_voltage"}, "V");
  std::vector<std::string> labels;
  // The words are compared as well as the boxes: a chart that dropped a crowded label would pass
  // the overlap check but fail the list.
  for (const LabelBox& box : LimitLabelBoxes(volts, 11)) labels.push_back(box.words);
  EXPECT_EQ(labels, c.labels);
  // At a font size of 11 a label's box reaches 11 px above its baseline and 2.75 px below. Two
  // labels that share any width therefore need baselines at least 13.75 px apart; boxes that just
  // touch do not count as meeting.
  ExpectLabelsApart(volts, 11);
}

// The last argument makes each case's name part of its test's name, so names must be unique and
// hold only letters and digits. A limit without a name of its own is labelled by its field, with
// spaces for underscores; named limits on the same line share one label, the common start of their
// names written once.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportLimitLabels,
    ::testing::Values(
        // As the bench example's: the plan's two criteria of one output
        // limits, the settings' input limits a few pixels off.
        CloseLimitsCase{"PlanAndSettings",
                        {{"input_voltage", "low", 200},
                         {"input_voltage", "high", 250},
                         {"output_voltage", "low", 218.5, "output-voltage on line"},
                         {"output_voltage", "high", 241.5, "output-voltage on line"},
                         {"output_voltage", "low", 218.5, "output-voltage on battery"},
                         {"output_voltage", "high", 241.5, "output-voltage on battery"}},
                        {"input voltage low 200", "input voltage high 250",
                         "output-voltage on line / on battery low 218.5",
                         "output-voltage on line / on battery high 241.5"}},
        CloseLimitsCase{"FourWithinAVolt",
                        {{"input_voltage", "high", 245},
                         {"output_voltage", "high", 245.5},
                         {"input_voltage", "low", 244.5},
                         {"output_voltage", "low", 245.2}},
                        {"input voltage high 245", "output voltage high 245.5",
                         "input voltage low 244.5", "output voltage low 245.2"}},
        CloseLimitsCase{"AtTheTopAndBottomEdges",
                        {{"input_voltage", "high", 300},
                         {"output_voltage", "high", 299},
                         {"input_voltage", "low", 0},
                         {"output_voltage", "low", 1}},
                        {"input voltage high 300", "output voltage high 299", "input voltage low 0",
                         "output voltage low 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportChart, EachChartRendersWithRsvgConvert) {
#ifdef E2E_EMULATED
  // Returns from the test at once, so nothing below runs in an emulated build.
  GTEST_SKIP() << "rsvg-convert is the build machine's";
#endif
  TempDir dir;
  const std::string html = RenderReport(Discharge());
  std::size_t charts = 0;
  // Cuts each chart out of the page and converts it as a file of its own, which also shows that a
  // chart needs nothing from the page around it to be valid SVG.
  for (auto at = html.find("<svg "); at != std::string::npos; at = html.find("<svg ", at + 1)) {
    const auto end = html.find("</svg>", at);
    ASSERT_NE(end, std::string::npos);
    const std::string svg = dir / ("chart" + std::to_string(charts) + ".svg");
    const std::string png = dir / ("chart" + std::to_string(charts) + ".png");
    // The 6 is the length of the closing tag, which has to be part of the file. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before the converter
    // opens the file.
    std::ofstream(svg) << html.substr(at, end + 6 - at);
    ChildProcess convert({"/usr/bin/rsvg-convert", "-o", png, svg});
    ASSERT_EQ(convert.Wait(), 0) << "rsvg-convert (Debian's librsvg2-bin): " << convert.err();
    std::ifstream in(png, std::ios::binary);
    // Zeroed first, so that a missing or short output file fails the comparison instead of
    // comparing leftover memory. A PNG file starts with one non-text byte and then the letters
    // "PNG", hence the offset of 1.
    char magic[8] = {};
    in.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    ++charts;
  }
  // Also keeps the test from passing when the loop found no chart at all.
  EXPECT_EQ(charts, 5u) << "battery, input and output voltage, load, frequency, temperature";
}

// A gap is named by the run's polls without a record within it.
TEST(ReportGap, IsNamedByThePollsWithoutARecordInIt) {
  // Five events of two kinds: only "no record" counts as a poll without a record. The "port lost"
  // event at 12:00:12 lies inside the first gap but adds nothing, so "port lost" counts 1 poll
  // there, not 2.
  const std::vector<StoredEvent> events = {
      {1, "2026-12-18 12:00:05", 1, "no record", "silent", ""},
      {1, "2026-12-18 12:00:10", 1, "no record", "silent", ""},
      {1, "2026-12-18 12:00:12", 1, "port lost", "port /dev/ttyUSB0 lost", ""},
      {1, "2026-12-18 12:00:15", 1, "no record", "port lost", ""},
      {1, "2026-12-18 12:01:00", 1, "no record", "rejected", ""}};
  EXPECT_EQ(GapCause(events, "2026-12-18 12:00:00", "2026-12-18 12:00:20"),
            "port lost 1 poll, silent 2 polls");
  // The one event is at 12:01:00, exactly the end of the gap, so the end belongs to the gap.
  EXPECT_EQ(GapCause(events, "2026-12-18 12:00:50", "2026-12-18 12:01:00"), "rejected 1 poll");
  EXPECT_EQ(GapCause(events, "2026-12-18 12:02:00", "2026-12-18 12:09:00"), "no polls");
}

}  // namespace
}  // namespace ups_host

namespace ups_host {
namespace {

// Packs a stored record of 40 bytes: a 4-byte id, seven floats in bytes 4 to 31, and zeros in the
// last 8. The numbers are copied in the machine's own byte order. Only output, load and battery
// vary; the rest are constant, such as the 50 Hz that the frequency axis is checked against.
std::vector<std::uint8_t> PlanRecord(float output, float load, float battery) {
  std::vector<std::uint8_t> r(40, 0);
  const std::uint32_t id = 1;
  const float values[7] = {230.0f, 230.0f, output, load, 50.0f, battery, 31.0f};
  std::memcpy(r.data(), &id, 4);
  std::memcpy(r.data() + 4, values, sizeof values);
  return r;
}

// A plan run as the host stores it, every 10 s for 200 s: settle 0..40 s,
// quick-test 40..80 s, prompt (on battery) 80..120 s, recharge 120..200 s;
// an until-low step not run. The output sags to 216 V on battery.
std::string PlanStore(const TempDir& dir) {
  const std::string path = dir / "plan.db";
  HistoryStore store(path, HistoryStore::Mode::kReadWrite);
  BenchRun run;
  run.device_id = 1;
  run.port = "/dev/ttyUSB0";
  run.start = StoredTime(TestNoon());
  run.maker = "VORLA";
  run.model = "BX-1500";
  run.firmware = "2.10";
  run.rated_voltage = 230;
  run.rated_current = 4;
  run.rated_battery_voltage = 12;
  run.rated_frequency = 50;
  // The id returned here ties everything together: each record and the verdict below must carry it
  // to belong to this run.
  const std::int64_t id = store.BeginRun(run);
  store.SetRunIdentity(id, run);
  for (int s = 0; s <= 200; s += 10) {
    StoredRecord row;
    row.device_id = 1;
    row.type_code = kRecordTypeCode;
    row.time = StoredTime(TestNoon() + s);
    // Both ranges include their start and exclude their end, so the record at 80 s is the first on
    // battery and the one at 120 s is already back on line. They never hold together.
    const bool test = s >= 40 && s < 80;
    const bool on_battery = s >= 80 && s < 120;
    // The battery falls by 0.2 V a record through the quick test and the prompt: 12.6 V at 40 s,
    // 12.0 V at 70 s, 11.2 V at 110 s. Outside them it stays at 13.6 V.
    row.record = PlanRecord(on_battery ? 216.0f : 230.0f, 20.0f,
                            test || on_battery ? 12.6f - 0.02f * static_cast<float>(s - 40) : 13.6f);
    row.source = "line";
    row.run_id = id;
    row.status_bits = on_battery ? "10001001" : test ? "00001101" : "00001001";
    store.Save(row);
  }
  // Returns the time with its quotes, ready to be a JSON string. It uses the same clock as the
  // records, so the steps begin and end exactly on records.
  const auto at = [](int s) { return "\"" + StoredTime(TestNoon() + s) + "\""; };
  StoredVerdict v;
  v.run_id = id;
  v.plan_name = "counter check";
  v.plan_file = "counter.toml";
  v.verdict = "failed";
  // The plan's steps and criteria as JSON. A criterion refers to steps by name, not by kind
  // ("unplug" is of kind "prompt"), so a renamed step must be renamed in both lists. A null low or
  // high means no limit on that side, a null field a criterion that no chart can show, and null
  // times a step that was not run.
  v.detail = "{\"plan\":\"counter check\",\"result\":\"failed\",\"steps\":["
             "{\"name\":\"settle\",\"kind\":\"settle\",\"result\":\"done\",\"words\":\"40 s\","
             "\"start\":" + at(0) + ",\"end\":" + at(40) + "},"
             "{\"name\":\"quick-test\",\"kind\":\"quick-test\",\"result\":\"done\",\"words\":null,"
             "\"start\":" + at(40) + ",\"end\":" + at(80) + "},"
             "{\"name\":\"unplug\",\"kind\":\"prompt\",\"result\":\"done\",\"words\":null,"
             "\"start\":" + at(80) + ",\"end\":" + at(120) + "},"
             "{\"name\":\"recharge\",\"kind\":\"recharge\",\"result\":\"done\",\"words\":null,"
             "\"start\":" + at(120) + ",\"end\":" + at(200) + "},"
             "{\"name\":\"until-low\",\"kind\":\"until-low\",\"result\":\"not run\",\"words\":null,"
             "\"start\":null,\"end\":null}],\"criteria\":["
             "{\"name\":\"output-voltage on line\",\"field\":\"output_voltage\",\"low\":218.5,"
             "\"high\":241.5,\"steps\":[\"settle\",\"recharge\"]},"
             "{\"name\":\"output-voltage on battery\",\"field\":\"output_voltage\",\"low\":218.5,"
             "\"high\":241.5,\"steps\":[\"quick-test\",\"unplug\"]},"
             "{\"name\":\"load\",\"field\":\"output_load_percent\",\"low\":null,\"high\":80,"
             "\"steps\":[\"settle\",\"quick-test\",\"unplug\",\"recharge\",\"until-low\"]},"
             "{\"name\":\"battery-after-quick-test\",\"field\":\"battery_voltage\",\"low\":12,"
             "\"high\":null,\"steps\":[\"quick-test\"]},"
             "{\"name\":\"temperature\",\"field\":\"temperature\",\"low\":null,\"high\":45,"
             "\"steps\":[\"until-low\"]},"
             "{\"name\":\"runtime\",\"field\":null,\"steps\":[\"until-low\"]}]}";
  // The rows of the verdict table, held apart from the JSON above, which the charts' steps and
  // limits are checked against. The last row has no measured text but a reason, and the page shows
  // that reason in the measured column.
  v.criteria = {{"output-voltage on line", "output-voltage", "pass",
                 "218.5 V to 241.5 V (230 V ± 5 %, the unit's rated voltage)",
                 "230 V to 230 V in 10 readings", "", ""},
                {"output-voltage on battery", "output-voltage", "fail",
                 "218.5 V to 241.5 V (230 V ± 5 %, the unit's rated voltage)",
                 "216 V at " + StoredTime(TestNoon() + 80), StoredTime(TestNoon() + 80), ""},
                {"runtime", "runtime", "not measured", "at least 10 min", "", "",
                 "step \"until-low\" not run"}};
  store.SetVerdict(v);
  store.EndRun(id, StoredTime(TestNoon() + 200), "");
  // Closed before the path is handed back, since the test opens the same file again with a
  // read-only store.
  store.Close();
  return path;
}

// The charts of the page, in order.
std::vector<std::string> Charts(const std::string& html) {
  // Relies on each chart having its own closing tag and on no chart holding another. The order of
  // the page is kept, and the plan test picks charts by position.
  std::vector<std::string> charts;
  for (auto at = html.find("<svg "); at != std::string::npos; at = html.find("<svg ", at + 1)) {
    charts.push_back(html.substr(at, html.find("</svg>", at) + 6 - at));
  }
  return charts;
}

// Returns what the first group of the pattern captured, for each match in order, so a pattern
// needs a group. The regex is a named variable because the iterator only points to it and it must
// outlive the loop.
std::vector<std::string> All(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

TEST(PlanReport, OpensWithTheUnitAndTheVerdictThenStepsAndLimitsOnEveryChart) {
  TempDir dir;
  const std::string path = PlanStore(dir);
  HistoryStore store(path, HistoryStore::Mode::kReadOnly);
  // The store holds a single run, so the last one is the one PlanStore() wrote.
  const std::string html = RenderReport(BuildReport(store, store.Runs().back()));

  // The unit is the title; the plan, then its verdict table, come first.
  const auto h1 = html.find("<h1>VORLA BX-1500, firmware 2.10</h1>\n<p class=\"unit\">rated 230 V "
                            "4 A, battery 12 V, 50 Hz; port /dev/ttyUSB0; ups 1, run 1</p>");
  const auto verdict = html.find("<h2>Verdict: failed</h2>\n<p class=\"plan\">Plan \"counter "
                                 "check\" (counter.toml)</p>\n<table class=\"verdict\">\n<tr>"
                                 "<th>criterion</th><th>limit</th><th>measured</th>"
                                 "<th>result</th></tr>\n");
  const auto steps = html.find("<h2>Steps</h2>");
  const auto charts = html.find("<h2>Charts</h2>");
  const auto identity = html.find("<h2>Identity and ratings</h2>");
  ASSERT_NE(h1, std::string::npos) << html.substr(0, 2000);
  // The first section heading of the page must be at the very place where the whole block of
  // verdict, plan line and table head was found.
  EXPECT_EQ(html.find("<h2>"), verdict + 0) << "no section before the verdict";
  EXPECT_LT(h1, verdict);
  EXPECT_LT(verdict, steps);
  EXPECT_LT(steps, charts);
  EXPECT_LT(charts, identity);
  EXPECT_NE(html.find("<tr class=\"fail\"><td>output-voltage on battery</td><td>218.5 V to "
                      "241.5 V (230 V ± 5 %, the unit&#39;s rated voltage)</td><td>216 V at "),
            std::string::npos);
  EXPECT_NE(html.find("<td>step &quot;until-low&quot; not run</td><td>not measured</td>"),
            std::string::npos);
  // A step that was not run keeps its row and its number in the plan, with the start and end cells
  // empty.
  EXPECT_NE(html.find("<td>5</td><td>until-low</td><td>until-low</td><td></td><td></td>"
                      "<td>not run</td>"),
            std::string::npos);

  const std::vector<std::string> svg = Charts(html);
  // Fatal, because the charts are picked by index below.
  ASSERT_EQ(svg.size(), 5u);
  for (const std::string& chart : svg) {
    // Each step that ran shaded, in order, and named by its kind.
    EXPECT_EQ(All(chart, "<rect class=\"step\" data-kind=\"([^\"]*)\""),
              (std::vector<std::string>{"settle", "quick-test", "prompt", "recharge"}));
    EXPECT_EQ(All(chart, "<text class=\"step-label\"[^>]*>([^<]*)</text>"),
              (std::vector<std::string>{"settle", "quick-test", "prompt", "recharge"}));
  }
  // The plan's limits on the chart of their field, over their steps only:
  // on line over settle and recharge (two stretches), on battery over the
  // quick test and the prompt (one), and none of a step not run.
  const std::string& battery = svg[0];
  const std::string& volts = svg[1];
  const std::string& load = svg[2];
  const std::string& temperature = svg[4];
  // Gives the path data of the plan's limits for one field. The class tells them from limits of
  // the settings, and the attributes must follow each other exactly as written here.
  const auto plan_paths = [](const std::string& chart, const std::string& field) {
    return All(chart, "<path class=\"limit plan-limit\" data-field=\"" + field + "\" d=\"([^\"]*)\"");
  };
  const std::vector<std::string> output = plan_paths(volts, "output_voltage");
  ASSERT_EQ(output.size(), 4u) << "low and high of each output-voltage criterion";
  // Each M starts a new stretch of line. On line covers 0 to 40 s and 120 to 200 s, so two; on
  // battery covers 40 to 80 s and 80 to 120 s, which join into one. Entries 0 and 2 are taken
  // because each criterion gives two paths.
  EXPECT_EQ(Count(output[0], "M"), 2u) << output[0];
  EXPECT_EQ(Count(output[2], "M"), 1u) << output[2];
  EXPECT_NE(volts.find(">output-voltage on line / on battery low 218.5</text>"), std::string::npos)
      << "one label for the one line of both";
  for (const std::string& chart : svg) ExpectLabelsApart(chart, 11);
  // The load criterion has only a high limit. It also names the step that was not run, which must
  // not cost it the line over the four that were.
  ASSERT_EQ(plan_paths(load, "output_load_percent").size(), 1u);
  EXPECT_EQ(plan_paths(battery, "battery_voltage").size(), 1u);
  EXPECT_TRUE(plan_paths(temperature, "temperature").empty()) << "its only step was not run";
  EXPECT_NE(html.find("limit of the plan"), std::string::npos) << "the key names them";

  // Round value axes, no narrower than the rating's span: the output sag
  // and the limits inside 200..260 V; the load over 0..100 %, the
  // frequency (steady at 50 Hz) over 48..52 Hz.
  const auto labels = [](const std::string& chart) {
    return All(chart, "<text class=\"value-label\"[^>]*>([^<]*)</text>");
  };
  EXPECT_EQ(labels(volts), (std::vector<std::string>{"200", "220", "240", "260"}));
  EXPECT_EQ(labels(load), (std::vector<std::string>{"0", "20", "40", "60", "80", "100"}));
  EXPECT_EQ(labels(svg[3]), (std::vector<std::string>{"48", "49", "50", "51", "52"}));
}

}  // namespace
}  // namespace ups_host
