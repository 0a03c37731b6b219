/*
 * Turns a filled ReportData into one HTML string, with the charts written into it as SVG elements.
 * RenderReport appends the page section by section and calls RenderReportChart once a chart; that
 * function also stands alone. Everything is read from the ReportData and nothing is kept between
 * calls. Records are matched by position across series.times, each column of series.values and
 * restored, while fields are matched by name. Text from the report that is written here goes
 * through Esc on its way into the markup, and a new cell or label has to do the same.
 */
#include "ups_host/history/history_report.h"

#include <algorithm>
#include <cmath>

#include "ups_host/history/history_axis.h"
#include "ups_host/history/history_svg.h"
#include "ups_host/store/history_time.h"

namespace ups_host {
namespace {

// A chart fits the width of an A4 page at 96 dpi within its margins.
constexpr double kWidth = 680;
// Less the top and bottom margins the plot is 172 high (230 - 30 - 28). A strip for the plan's
// steps is added to the height and does not take from those 172.
constexpr double kHeight = 230;
constexpr double kLeft = 56;
constexpr double kRight = 12;
// The top margin holds the heading and the key, whose baselines lie at about half of it.
constexpr double kTop = 30;
// Below the axis come tick marks of 4 and the time labels' baseline at 16, which leaves 12 under
// the text.
constexpr double kBottom = 28;
// 680 - 56 - 12 = 612: the history is read in that many buckets, one for each unit of the plot's
// width. A changed margin needs the constant in the header changed with it, or this does not
// compile.
static_assert(kWidth - kLeft - kRight == kReportPlotColumns);
// The labels' font size, and roughly how wide a character of it is.
constexpr double kFontSize = 11;
// Only an estimate, used to decide whether a text fits; no text is measured.
constexpr double kCharWidth = 6;

std::string Num(double value) { return SvgNumber(value); }
std::string Esc(const std::string& text) { return XmlEscape(text); }

// The column of a field in series.values, or -1 when the series does not hold it. The result is
// signed for the sake of that -1, and callers must test it before they index with it.
long FieldIndex(const Series& series, const std::string& name) {
  for (std::size_t i = 0; i < series.fields.size(); ++i) {
    if (series.fields[i].name == name) return static_cast<long>(i);
  }
  return -1;
}

// A record beyond the end of `restored` counts as read from the line, so a report that leaves the
// vector empty draws all its records as readings.
bool Restored(const ReportData& report, std::size_t record) {
  return record < report.restored.size() && report.restored[record];
}

// Rows keep their order, and both cells are escaped. The class name is written as it is, so it
// must be a plain literal.
std::string Table(const ReportRows& rows, const char* css_class) {
  std::string html = std::string("<table class=\"") + css_class + "\">\n";
  for (const auto& [name, value] : rows) {
    html += "<tr><th>" + Esc(name) + "</th><td>" + Esc(value) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

// The verdict of the run's acceptance plan: a line, then one row a
// criterion (a criterion not measured says why in place of a value), then
// its steps, numbered as the charts number a step whose kind does not fit.
std::string VerdictSection(const StoredVerdict& verdict, const std::vector<ReportStep>& steps) {
  std::string html = "<section class=\"verdict\">\n<h2>Verdict: " + Esc(verdict.verdict) +
                     "</h2>\n<p class=\"plan\">Plan \"" + Esc(verdict.plan_name) + "\"" +
                     (verdict.plan_file.empty() ? "" : " (" + Esc(verdict.plan_file) + ")") +
                     "</p>\n<table class=\"verdict\">\n<tr><th>criterion</th><th>limit</th>"
                     "<th>measured</th><th>result</th></tr>\n";
  // Results other than "pass" and "fail" share the class "unmeasured", but only the exact text
  // "not measured" puts the reason in the measured column.
  for (const StoredCriterion& c : verdict.criteria) {
    const std::string measured = c.result == "not measured" ? c.reason : c.measured;
    html += "<tr class=\"" +
            std::string(c.result == "pass"   ? "pass"
                        : c.result == "fail" ? "fail"
                                             : "unmeasured") +
            "\"><td>" + Esc(c.name) + "</td><td>" + Esc(c.limit) + "</td><td>" + Esc(measured) +
            "</td><td>" + Esc(c.result) + "</td></tr>\n";
  }
  html += "</table>\n</section>\n";
  // A plan without stored steps ends here, so that no empty table is shown.
  if (steps.empty()) return html;
  html +=
      "<section class=\"steps\">\n<h2>Steps</h2>\n<table class=\"steps\">\n<tr><th>#</th>"
      "<th>step</th><th>kind</th><th>from</th><th>to</th><th>result</th></tr>\n";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ReportStep& s = steps[i];
    // A step says "failed" where a criterion says "fail"; both end up in the class "fail" that the
    // style sheet makes bold. The number is the step's position plus one.
    html += "<tr class=\"" + std::string(s.result == "failed" ? "fail" : "") + "\"><td>" +
            std::to_string(i + 1) + "</td><td>" + Esc(s.name) + "</td><td>" + Esc(s.kind) +
            "</td><td>" + Esc(s.start) + "</td><td>" + Esc(s.end) + "</td><td>" +
            Esc(s.result + (s.words.empty() ? "" : ": " + s.words)) + "</td></tr>\n";
  }
  return html + "</table>\n</section>\n";
}

// A4 is 210mm wide, so two page margins of 15mm leave the 180mm of the body, which at 96 dpi is
// the 680 of kWidth. The colour adjustment keeps the backgrounds of the key's swatches in print,
// where browsers may drop them. The break rules keep a figure on one page and its heading with
// what follows.
constexpr const char* kStyle = R"(
body { font-family: sans-serif; font-size: 10.5pt; color: #111; margin: 2em auto; max-width: 180mm; }
* { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
h1 { font-size: 15pt; margin: 0 0 0.2em; }
p.unit { margin: 0 0 0.6em; color: #333; }
h2 { font-size: 12pt; margin: 1.2em 0 0.4em; border-bottom: 1px solid #999; }
table { border-collapse: collapse; margin: 0.3em 0; }
th, td { text-align: left; vertical-align: top; padding: 1px 8px 1px 0; }
table.events td, table.events th, table.gaps td, table.gaps th { border-bottom: 1px solid #ddd; }
table.verdict td, table.verdict th, table.steps td, table.steps th { border-bottom: 1px solid #ddd; }
table.verdict { width: 100%; }
tr.fail td { font-weight: bold; }
tr.fail td:last-child { color: #a00; }
figure { margin: 0.6em 0; break-inside: avoid; page-break-inside: avoid; }
figure svg { display: block; width: 100%; max-width: 100%; height: auto; }
p.key { break-after: avoid; page-break-after: avoid; }
.key span { display: inline-block; margin-right: 1.2em; }
.swatch { display: inline-block; width: 1.2em; height: 0.8em; vertical-align: middle; }
@page { size: A4; margin: 15mm; }
@media print {
  body { margin: 0; max-width: none; font-size: 10pt; }
  h1, h2 { break-after: avoid; page-break-after: avoid; }
  tr, section.verdict, header { break-inside: avoid; page-break-inside: avoid; }
}
)";

}  // namespace

// Built on the first call and kept, so the reference stays valid. BuildReport reads just these
// fields into the series: a chart of a field that is not listed here finds no column and draws no
// line for it.
const std::vector<std::string>& ReportFields() {
  static const std::vector<std::string> kFields = {"battery_voltage",     "input_voltage",
                                                   "output_voltage",      "output_load_percent",
                                                   "input_frequency",     "temperature"};
  return kFields;
}

// SVG paints in document order, so the order of the appends is the order of the layers: steps,
// battery bands, gaps, ticks and axis, limit lines, readings, restored marks, limit labels, key.
// `fields` must not be empty once there are records, because its first entry picks the least range
// of the value axis.
std::string RenderReportChart(const ReportData& report, const std::string& title,
                              const std::vector<std::string>& fields, const std::string& unit) {
  const Series& series = report.series;
  // The plan's steps take a strip of their own above the plot.
  const bool steps = AnyStepRan(report.steps);
  // The strip pushes the plot down while the heading stays where it is. Without steps the plot
  // runs from 30 to 202.
  const double top = kTop + (steps ? kStepStrip : 0);
  const double height = kHeight + (steps ? kStepStrip : 0);
  const double plot_w = kWidth - kLeft - kRight;
  const double plot_h = kHeight - kTop - kBottom;
  const double bottom = top + plot_h;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" +
                    Num(kWidth) + "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) +
                    " " + Num(height) + "\" font-family=\"sans-serif\" font-size=\"" +
                    AxisValue(kFontSize) + "\">\n<title>" + Esc(title) +
                    "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text class=\"heading\" x=\"" + Num(kLeft) + "\" y=\"16\" font-weight=\"bold\">" +
         Esc(title + " (" + unit + ")") + "</text>\n";
  // Must come before the axes: without records there is no first or last time to build them from.
  if (series.times.empty()) {
    svg += "<text x=\"" + Num(kLeft) + "\" y=\"" + Num(top + plot_h / 2) +
           "\">no records</text>\n</svg>\n";
    return svg;
  }

  // Takes the times to be in ascending order, so the first and last records bound them.
  std::time_t from = series.times.front();
  std::time_t to = series.times.back();
  // The steps' times are within the chart, also before the first record
  // and after the last.
  for (const ReportStep& step : report.steps) {
    const auto start = StoredTimeSeconds(step.start);
    const auto end = StoredTimeSeconds(step.end);
    // A step whose times do not parse, such as one ReadPlan cleared, leaves the time axis as it
    // is.
    if (start && end) {
      from = std::min(from, *start);
      to = std::max(to, *end);
    }
  }
  // Linear from the first time to the last: with a span of 600 s, a record at 150 s lies at 56 +
  // 150 / 600 * 612 = 209. When all times are equal the span is zero, and the middle of the plot
  // is used instead of dividing by it.
  auto x_of = [&](std::time_t t) {
    return kLeft + (to == from ? plot_w / 2 : static_cast<double>(t - from) / (to - from) * plot_w);
  };
  // Parallel to `fields`, with -1 for a field the series lacks; both loops below skip those.
  std::vector<long> columns;
  for (const std::string& f : fields) columns.push_back(FieldIndex(series, f));
  // Starting from the infinities lets the first value set both ends. If there is neither a value
  // nor a limit, `low` stays infinite and the axis falls back to 0 to 1.
  double low = INFINITY;
  double high = -INFINITY;
  for (long c : columns) {
    if (c < 0) continue;
    for (double v : series.values[c]) {
      // NaN stands for a value that is absent, and it must not enter the range.
      if (std::isnan(v)) continue;
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
  std::vector<ReportLimit> limits;
  for (const ReportLimit& limit : report.limits) {
    // Only limits of the fields drawn here count. They widen the range, so that a limit far from
    // every reading still has its line inside the plot.
    if (std::find(fields.begin(), fields.end(), limit.field) == fields.end()) continue;
    limits.push_back(limit);
    low = std::min(low, limit.value);
    high = std::max(high, limit.value);
  }
  // The least range is the first field's: the fields of one chart share
  // their rule (input and output voltage).
  const ValueAxis range =
      std::isfinite(low)
          ? RoundAxis(low, high, 5, LeastRange(fields.front(), report.ratings, low, high))
          : RoundAxis(0, 1, 5);
  // SVG's y grows downwards, hence the subtraction. On an axis from 10 to 15 with the bottom at
  // 202, 12.5 lies at 202 - 0.5 * 172 = 116. The axis must have a height above zero.
  auto y_of = [&](double v) {
    return bottom - (v - range.low) / (range.high - range.low) * plot_h;
  };

  // Drawn first, so the battery bands, the gaps and the lines lie over the shading of the steps.
  svg += SvgSteps(report.steps, kLeft, kLeft + plot_w, top, plot_h, kCharWidth, x_of);

  // The series lists the positions of the records before its gaps. One flag a record makes that a
  // direct lookup while the lines are drawn; a position past the end is dropped.
  std::vector<bool> gap_after(series.times.size(), false);
  for (std::size_t after : series.gap_after) {
    if (after < gap_after.size()) gap_after[after] = true;
  }
  // On-battery and battery-low time, from the stored flags.
  const auto bands = [&](std::size_t position, const char* css_class, const char* colour,
                         const char* words) {
    for (const auto& [first, last] : FlagSpans(series, position)) {
      const double x0 = x_of(series.times[first]);
      // A span of a single record has no width of its own; at least 2 keeps it visible.
      const double x1 = std::max(x_of(series.times[last]), x0 + 2);
      svg += std::string("<rect class=\"") + css_class + "\" x=\"" + Num(x0) + "\" y=\"" +
             Num(top) + "\" width=\"" + Num(x1 - x0) + "\" height=\"" + Num(plot_h) +
             "\" fill=\"" + colour + "\" fill-opacity=\"0.8\"><title>" + words + " from " +
             Esc(StoredTime(series.times[first])) + "</title></rect>\n";
    }
  };
  // The number is the flag's position among the stored flags. Battery low comes second so that it
  // shows on top of the on-battery band it may share time with.
  bands(0, "band on-battery", "#fde7cc", "on battery");
  bands(1, "band battery-low", "#f6b8b8", "battery low");

  for (std::size_t g = 0; g < report.gaps.size(); ++g) {
    const ReportGap& gap = report.gaps[g];
    // The shading needs a record on both sides. A gap skipped here still uses up its number, which
    // keeps the others in step with the table under the charts.
    if (gap.after + 1 >= series.times.size()) continue;
    const double x0 = x_of(series.times[gap.after]);
    const double x1 = x_of(series.times[gap.after + 1]);
    svg += "<rect class=\"gap\" x=\"" + Num(x0) + "\" y=\"" + Num(top) + "\" width=\"" +
           Num(x1 - x0) + "\" height=\"" + Num(plot_h) +
           "\" fill=\"#e4e4e4\" stroke=\"#aaa\" stroke-dasharray=\"2,2\"><title>gap " +
           std::to_string(g + 1) + ": " + Esc(gap.cause) + "</title></rect>\n";
    // The cause where it fits, else the gap's number in the table below.
    const std::string label = static_cast<double>(gap.cause.size()) * kCharWidth + 6 <= x1 - x0
                                  ? gap.cause
                                  : std::to_string(g + 1);
    // The label starts 3 inside the gap. The cause "port lost" has 9 characters and needs 9 * 6 +
    // 6 = 60; in a narrower gap its number stands there instead.
    svg += "<text class=\"gap-label\" x=\"" + Num(x0 + 3) + "\" y=\"" + Num(top + 12) +
           "\" fill=\"#555\">" + Esc(label) + "</text>\n";
  }

  svg += SvgValueTicks(range, kLeft, kLeft + plot_w, y_of);
  svg += "<path class=\"axis\" d=\"M" + Num(kLeft) + " " + Num(top) + " V" + Num(bottom) + " H" +
         Num(kLeft + plot_w) + "\" fill=\"none\" stroke=\"black\"/>\n";
  for (const TimeTick& tick : TimeTicks(from, to, 6)) {
    const double x = x_of(tick.when);
    svg += "<path class=\"tick\" d=\"M" + Num(x) + " " + Num(bottom) + " v4\" stroke=\"black\"/>\n";
    svg += SvgTimeLabel(tick.label, x, bottom + 16, kWidth, kCharWidth);
  }
  // Lines and labels come back apart because they belong to different layers: the lines go in now,
  // under the readings.
  const LimitMarks limit_marks = SvgLimitLines(
      limits, {kLeft, kLeft + plot_w, top, bottom, kFontSize, kCharWidth}, y_of, x_of);
  svg += limit_marks.lines;

  for (std::size_t f = 0; f < fields.size(); ++f) {
    // No line is drawn for a field without a column, though the key of a chart with several fields
    // still names it.
    if (columns[f] < 0) continue;
    const std::vector<double>& values = series.values[columns[f]];
    const char* colour = FieldColour(fields[f]);
    // The stretch of line being collected, as "x,y" pairs with a space between them, and the
    // number of points in it.
    std::string points;
    std::size_t count = 0;
    // Writes the collected stretch as one polyline and starts a new one. With no points it does
    // nothing, so it can be called at every break, also at two in a row.
    auto flush = [&]() {
      if (count == 0) return;
      svg += "<polyline class=\"series\" data-field=\"" + Esc(fields[f]) + "\" points=\"" + points +
             "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
      // A polyline of one point paints nothing, so a lone reading also gets a dot. Its text is
      // then a single "x,y" pair, which the comma splits into the centre.
      if (count == 1) {
        const auto comma = points.find(',');
        svg += "<circle class=\"lone\" cx=\"" + points.substr(0, comma) + "\" cy=\"" +
               points.substr(comma + 1) + "\" r=\"2\" fill=\"" + colour + "\"/>\n";
      }
      points.clear();
      count = 0;
    };
    // Collected apart and appended after the field's polylines, so the hollow marks lie on top of
    // them.
    std::string restored;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // A restored record is no reading of that time: a mark of its own,
      // not joined to the line.
      if (Restored(report, i)) {
        if (!std::isnan(values[i])) {
          restored += "<circle class=\"restored\" data-field=\"" + Esc(fields[f]) + "\" cx=\"" +
                      Num(x_of(series.times[i])) + "\" cy=\"" + Num(y_of(values[i])) +
                      "\" r=\"3.5\" fill=\"white\" stroke=\"" + colour +
                      "\"><title>restored from the cache</title></circle>\n";
        }
        continue;
      }
      // A missing value ends the stretch; joining its neighbours would show readings that were not
      // made.
      if (std::isnan(values[i])) {
        flush();
        continue;
      }
      if (count > 0) points += ' ';
      points += Num(x_of(series.times[i])) + "," + Num(y_of(values[i]));
      ++count;
      // The record before a gap is still part of its stretch, so the break comes after its point
      // has been added.
      if (gap_after[i]) flush();
    }
    // The last stretch has no break after it and would be lost without this.
    flush();
    svg += restored;
  }
  // Over the lines, so that none hides them.
  svg += limit_marks.labels;
  // The key: each field's colour.
  std::vector<KeyEntry> key;
  // A chart of one field needs no key, since its heading says what the line is; the second
  // condition then keeps the loop from running at all.
  for (std::size_t f = 0; f < fields.size() && fields.size() > 1; ++f) {
    key.push_back({KeyEntry::Mark::kLine, FieldColour(fields[f]), FieldWords(fields[f])});
  }
  // The key starts to the right of the heading, whose bold characters are counted as 7 wide.
  // "Input and output voltage" with "V" gives 56 + (24 + 1 + 4) * 7 + 16 = 275.
  svg += SvgKey(key, kLeft + static_cast<double>(title.size() + unit.size() + 4) * 7 + 16, 12);
  return svg + "</svg>\n";
}

namespace {

// Per field, the readings that were no number: left out of the charts.
std::string ReadingsSection(const Series& series) {
  std::string html = "<h2>Readings</h2>\n";
  const std::size_t n = series.records;
  // Returns before the wording below, which would otherwise claim that every field was a number.
  if (n == 0) return html + "<p class=\"readings\">No records in this run.</p>\n";
  std::string items;
  // Counted by reply and not by field, so it gets one item of its own ahead of the fields.
  if (series.not_q1_form > 0) {
    items += "<li>replies not in the Q1 form: " + std::to_string(series.not_q1_form) + " of " +
             std::to_string(n) + " readings; none of their values or flags is used</li>\n";
  }
  // Goes through the chartable fields and not through ReportFields, which lists what the charts
  // draw. Empty words mean that there is nothing to tell about the field.
  for (const FieldInfo& field : ChartableFields()) {
    const std::string words = NotNumberWords(series, field.name);
    if (!words.empty()) items += "<li>" + Esc(field.name + ": " + words) + "</li>\n";
  }
  if (items.empty()) {
    return html + "<p class=\"readings\">Every field was a number in " +
           (n == 1 ? std::string("the one reading") : "all " + std::to_string(n) + " readings") +
           ".</p>\n";
  }
  return html +
         "<p class=\"readings\">Not numbers, left out of the charts:</p>\n<ul "
         "class=\"readings\">\n" +
         items + "</ul>\n";
}

}  // namespace

// Builds the page from top to bottom. The block about the run is made once and goes in at one of
// two places, depending on whether there is a verdict.
std::string RenderReport(const ReportData& report) {
  const std::string unit = report.label + " (ups " + std::to_string(report.data_id) + ")";
  // The fallback title already contains the label and the ups number. The document's title
  // therefore adds " on " and the unit only to a title of the report's own, to name the unit once.
  const std::string title = report.title.empty() ? "Bench run of " + unit : report.title;
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     Esc(report.title.empty() ? title : title + " on " + unit) + "</title>\n<style>" +
                     kStyle + "</style>\n</head>\n<body>\n<header>\n<h1>" + Esc(title) + "</h1>\n";
  if (!report.subtitle.empty()) html += "<p class=\"unit\">" + Esc(report.subtitle) + "</p>\n";
  html += "</header>\n";
  if (report.verdict) html += VerdictSection(*report.verdict, report.steps);

  // The "Run" heading is needed only after the charts; without a verdict the section follows the
  // page's header directly.
  std::string details = "<section class=\"run\">\n" +
                        std::string(report.verdict ? "<h2>Run</h2>\n" : "") +
                        Table(report.run, "run");
  details += "<h2>Identity and ratings</h2>\n";
  details += report.identity.empty()
                 ? "<p class=\"identity\">The unit told no identity or ratings.</p>\n"
                 : Table(report.identity, "identity");
  details += "<h2>Summary</h2>\n" + Table(report.summary, "summary");
  details += ReadingsSection(report.series) + "</section>\n";
  // A plan's run goes from its verdict to the charts; any other run's
  // charts follow what is known of it.
  if (!report.verdict) html += details;

  // ReadPlan gives its limits a criterion and RunLimits does not, which tells the two kinds apart.
  // The key then names plan limits only if there are some.
  const bool plan_limits = std::any_of(report.limits.begin(), report.limits.end(),
                                       [](const ReportLimit& l) { return !l.criterion.empty(); });
  // The colours for on battery, battery low and gap repeat the fills in RenderReportChart; change
  // both together, or the key no longer matches the charts.
  html += std::string("<h2>Charts</h2>\n<p class=\"key\">") +
          (report.steps.empty()
               ? ""
               : "<span><i class=\"swatch\" style=\"background:#c9dbef\"></i> plan step "
                 "(its kind above the chart)</span>") +
          "<span><i class=\"swatch\" style=\"background:#fde7cc\"></i> on battery</span>"
          "<span><i class=\"swatch\" style=\"background:#f6b8b8\"></i> battery low</span>"
          "<span><i class=\"swatch\" style=\"background:#e4e4e4\"></i> gap (no records)</span>"
          "<span><i class=\"swatch\" style=\"border-top:2px dashed " +
          kLimitColour + ";height:0\"></i> limit of the settings</span>" +
          (plan_limits ? std::string("<span><i class=\"swatch\" style=\"border-top:2px dashed ") +
                             kPlanLimitColour + ";height:0\"></i> limit of the plan</span>"
                       : "") +
          "<span>&#9675; restored from the cache</span></p>\n";
  // The charts in page order. Each field name must be among ReportFields, and the first one of a
  // chart sets the least range of its axis.
  const struct {
    const char* title;
    std::vector<std::string> fields;
    const char* unit;
  } charts[] = {{"Battery voltage", {"battery_voltage"}, "V"},
                {"Input and output voltage", {"input_voltage", "output_voltage"}, "V"},
                {"Load", {"output_load_percent"}, "%"},
                {"Input frequency", {"input_frequency"}, "Hz"},
                {"Temperature", {"temperature"}, "°C"}};
  for (const auto& chart : charts) {
    html += "<figure>\n" + RenderReportChart(report, chart.title, chart.fields, chart.unit) +
            "</figure>\n";
  }
  if (report.verdict) html += details;

  html += "<h2>Gaps</h2>\n";
  // A run without records has no gaps either; it is tested first, so that the page does not say
  // that there were none between records.
  if (report.series.times.empty()) {
    html += "<p class=\"gaps\">No records in this run.</p>\n";
  } else if (report.gaps.empty()) {
    html += "<p class=\"gaps\">None between the first record and the last.</p>\n";
  } else {
    html += "<table class=\"gaps\">\n<tr><th>#</th><th>from</th><th>to</th><th>cause</th></tr>\n";
    for (std::size_t g = 0; g < report.gaps.size(); ++g) {
      const ReportGap& gap = report.gaps[g];
      // A gap with no record after it has no times to show. Its row stays, with those cells empty,
      // so the numbers agree with the charts.
      const bool known = gap.after + 1 < report.series.times.size();
      html += "<tr><td>" + std::to_string(g + 1) + "</td><td>" +
              (known ? Esc(StoredTime(report.series.times[gap.after])) : "") + "</td><td>" +
              (known ? Esc(StoredTime(report.series.times[gap.after + 1])) : "") + "</td><td>" +
              Esc(gap.cause) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  html += "<h2>Events</h2>\n";
  if (report.events.empty()) {
    html += "<p class=\"events\">No events.</p>\n";
  } else {
    html += "<table class=\"events\">\n<tr><th>time</th><th>event</th><th>detail</th></tr>\n";
    for (const ReportEvent& e : report.events) {
      html += "<tr><td>" + Esc(e.time) + "</td><td>" + Esc(e.kind) + "</td><td>" + Esc(e.detail) +
              "</td></tr>\n";
    }
    html += "</table>\n";
  }
  return html + "</body>\n</html>\n";
}

}  // namespace ups_host
