// The report of a bench run: one page that fetches nothing and runs
// nothing, whose charts render (rsvg-convert from librsvg2-bin) and hold the
// run's bands, limits, gaps and restored records, and whose text holds the
// run's identity, summary, gaps and events.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/support/fixed_time.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "ups_host/history/history_report.h"
#include "ups_host/history/history_runs.h"
#include "ups_host/store/history_time.h"

namespace ups_host {
namespace {

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A discharge: restored record at 0 s, on mains to 20 s, on battery from
// 30 s, battery low from 60 s, no record 80..200 s (silent), mains back at 200 s.
ReportData Discharge() {
  ReportData r;
  r.data_id = 3;
  r.label = "outage";
  r.run = {{"port", "/dev/serial/by-id/usb-Prolific-if00-port0"},
           {"scenario", "outage"},
           {"start", StoredTime(TestNoon())},
           {"end", StoredTime(TestNoon() + 210)}};
  r.identity = {{"maker", "VOLTRONIX"}, {"model", "BX-1500"}, {"rated battery voltage", "24 V"}};
  r.summary = {{"polls", "21"}, {"battery voltage", "27.2 V first, 22.5 V last, 21.1 V min"}};
  r.series = BuildSeries({}, ReportFields());
  const struct {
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
  for (const auto& p : points) {
    r.series.times.push_back(TestNoon() + p.s);
    for (std::size_t f = 0; f < r.series.fields.size(); ++f) {
      const std::string& name = r.series.fields[f].name;
      r.series.values[f].push_back(name == "battery_voltage"  ? p.battery
                                   : name == "input_voltage"  ? p.input
                                   : name == "output_voltage" ? p.output
                                                              : p.load);
    }
    r.series.flags.push_back(p.flags);
    r.restored.push_back(p.restored);
  }
  r.series.gap_after = {8};
  r.gaps = {{8, "silent 11 polls"}};
  r.limits = {{"input_voltage", "low", 200}, {"battery_voltage", "low", 21.0}};
  r.events = {{StoredTime(TestNoon() + 30), "on battery", "mains failed"},
              {StoredTime(TestNoon() + 60), "battery low", "battery low <flagged> & shown"},
              {StoredTime(TestNoon() + 200), "back on line", ""}};
  return r;
}

TEST(Report, FetchesNothingAndRunsNothing) {
  const std::string html = RenderReport(Discharge());
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* needle : {"<script", "src=", "href=", "url(", "@import", "<link", "<img"}) {
    EXPECT_EQ(html.find(needle), std::string::npos) << needle;
  }
  // The only address is the SVG namespace's name, which nothing fetches.
  EXPECT_EQ(Count(html, "http"), Count(html, "xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(html.find("@page { size: A4;"), std::string::npos);
}

TEST(Report, HoldsTheRunsFigures) {
  const std::string html = RenderReport(Discharge());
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
  ReportData none = Discharge();
  none.identity.clear();
  none.events.clear();
  none.gaps.clear();
  const std::string bare = RenderReport(none);
  EXPECT_NE(bare.find("The unit told no identity or ratings."), std::string::npos);
  EXPECT_NE(bare.find("No events."), std::string::npos);
  EXPECT_NE(bare.find("None between the first record and the last."), std::string::npos);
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
  EXPECT_EQ(Count(battery, "<rect class=\"band battery-low\""), 1u);
  EXPECT_EQ(Count(battery, "<rect class=\"gap\""), 1u);
  EXPECT_NE(battery.find(">silent 11 polls</text>"), std::string::npos) << "named where it fits";
  EXPECT_EQ(Count(battery, "<path class=\"limit\" data-field=\"battery_voltage\""), 1u);
  EXPECT_EQ(Count(battery, "<circle class=\"restored\""), 1u);
  // The line breaks at the gap, and the restored record is on neither part.
  EXPECT_EQ(Count(battery, "<polyline class=\"series\""), 2u);
  const std::regex polyline("<polyline[^>]*points=\"([^\"]*)\"");
  std::size_t points = 0;
  for (std::sregex_iterator it(battery.begin(), battery.end(), polyline), end; it != end; ++it) {
    points += Count((*it)[1].str(), ",");
  }
  EXPECT_EQ(points, 10u) << "every record from the line, and only those";

  const std::string volts =
      RenderReportChart(r, "Input and output voltage", {"input_voltage", "output_voltage"}, "V");
  EXPECT_EQ(Count(volts, "<path class=\"limit\""), 1u) << "only its own fields' limits";
  EXPECT_EQ(Count(volts, "<circle class=\"restored\""), 2u);
}

TEST(ReportChart, EachChartRendersWithRsvgConvert) {
#ifdef E2E_EMULATED
  GTEST_SKIP() << "rsvg-convert is the build machine's";
#endif
  TempDir dir;
  const std::string html = RenderReport(Discharge());
  std::size_t charts = 0;
  for (auto at = html.find("<svg "); at != std::string::npos; at = html.find("<svg ", at + 1)) {
    const auto end = html.find("</svg>", at);
    ASSERT_NE(end, std::string::npos);
    const std::string svg = dir / ("chart" + std::to_string(charts) + ".svg");
    const std::string png = dir / ("chart" + std::to_string(charts) + ".png");
    std::ofstream(svg) << html.substr(at, end + 6 - at);
    ChildProcess convert({"/usr/bin/rsvg-convert", "-o", png, svg});
    ASSERT_EQ(convert.Wait(), 0) << "rsvg-convert (Debian's librsvg2-bin): " << convert.err();
    std::ifstream in(png, std::ios::binary);
    char magic[8] = {};
    in.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    ++charts;
  }
  EXPECT_EQ(charts, 5u) << "battery, input and output voltage, load, frequency, temperature";
}

// A gap is named by the run's polls without a record within it.
TEST(ReportGap, IsNamedByThePollsWithoutARecordInIt) {
  const std::vector<StoredEvent> events = {
      {1, "2026-12-18 12:00:05", 1, "no record", "silent", ""},
      {1, "2026-12-18 12:00:10", 1, "no record", "silent", ""},
      {1, "2026-12-18 12:00:12", 1, "port lost", "port /dev/ttyUSB0 lost", ""},
      {1, "2026-12-18 12:00:15", 1, "no record", "port lost", ""},
      {1, "2026-12-18 12:01:00", 1, "no record", "rejected", ""}};
  EXPECT_EQ(GapCause(events, "2026-12-18 12:00:00", "2026-12-18 12:00:20"),
            "port lost 1 poll, silent 2 polls");
  EXPECT_EQ(GapCause(events, "2026-12-18 12:00:50", "2026-12-18 12:01:00"), "rejected 1 poll");
  EXPECT_EQ(GapCause(events, "2026-12-18 12:02:00", "2026-12-18 12:09:00"), "no polls");
}

}  // namespace
}  // namespace ups_host
