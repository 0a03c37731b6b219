#include "ups_host/history/history_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ups_host/history/history_axis.h"
#include "ups_host/store/history_time.h"

namespace ups_host {
namespace {

constexpr double kWidth = 960;
constexpr double kPanelHeight = 220;
constexpr double kLeft = 70;
constexpr double kRight = 20;
constexpr double kTop = 34;     // room for the panel's heading
constexpr double kBottom = 30;  // room for the time labels
static_assert(kWidth - kLeft - kRight == kSvgPlotColumns);

std::string Num(double value) { return SvgNumber(value); }

std::string Escape(const std::string& text) { return XmlEscape(text); }

}  // namespace

std::string SvgNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Field names and labels are plain ASCII and digits, but '<' and '&' must
// never reach the document unescaped.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string RenderSvg(const Series& series) {
  const std::time_t from = series.times.front();
  const std::time_t to = series.times.back();
  const double plot_w = kWidth - kLeft - kRight;
  const double plot_h = kPanelHeight - kTop - kBottom;
  const double total_h = kPanelHeight * static_cast<double>(series.fields.size()) + 24;
  auto x_of = [&](std::time_t t) {
    return kLeft + (to == from ? plot_w / 2 : static_cast<double>(t - from) / (to - from) * plot_w);
  };
  std::vector<bool> gap_before(series.times.size(), false);
  for (std::size_t after : series.gap_after) gap_before[after + 1] = true;
  const std::vector<TimeTick> ticks = TimeTicks(from, to, 8);

  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      Num(kWidth) + "\" height=\"" + Num(total_h) + "\" viewBox=\"0 0 " + Num(kWidth) + " " +
      Num(total_h) +
      "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<title>ups " +
      std::to_string(series.data_id) + ": " + StoredTime(from) + " – " + StoredTime(to) +
      "</title>\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

  for (std::size_t p = 0; p < series.fields.size(); ++p) {
    const FieldInfo& field = series.fields[p];
    const std::vector<double>& values = series.values[p];
    const Extremes e = FindExtremes(values);
    const ValueRange range =
        e.min_index < 0 ? ValueRange{0, 1} : AxisRange(values[e.min_index], values[e.max_index]);
    const double top = kPanelHeight * static_cast<double>(p) + kTop;
    const double bottom = top + plot_h;
    auto y_of = [&](double v) {
      return bottom - (v - range.low) / (range.high - range.low) * plot_h;
    };

    svg += "<g class=\"panel\" data-field=\"" + Escape(field.name) + "\">\n";
    std::string heading = field.name + " (" + field.unit + ")";
    if (e.min_index >= 0) {
      heading += "   min " + AxisValue(values[e.min_index]) + " at " +
                 PointTime(series.times[e.min_index], from, to) + "   max " +
                 AxisValue(values[e.max_index]) + " at " +
                 PointTime(series.times[e.max_index], from, to);
    }
    svg += "<text class=\"heading\" x=\"" + Num(kLeft) + "\" y=\"" + Num(top - 12) +
           "\" font-weight=\"bold\">" + Escape(heading) + "</text>\n";
    // On-battery and battery-low time, where the flags were stored.
    const struct {
      std::size_t position;
      const char* css_class;
      const char* colour;
    } bands[] = {{0, "band on-battery", "#fde7cc"}, {1, "band battery-low", "#f6b8b8"}};
    for (const auto& band : bands) {
      for (const auto& [first, last] : FlagSpans(series, band.position)) {
        const double x0 = x_of(series.times[first]);
        const double x1 = std::max(x_of(series.times[last]), x0 + 2);
        svg += std::string("<rect class=\"") + band.css_class + "\" x=\"" + Num(x0) + "\" y=\"" +
               Num(top) + "\" width=\"" + Num(x1 - x0) + "\" height=\"" + Num(plot_h) +
               "\" fill=\"" + band.colour + "\"/>\n";
      }
    }
    for (std::size_t after : series.gap_after) {
      const double x0 = x_of(series.times[after]);
      const double x1 = x_of(series.times[after + 1]);
      svg += "<rect class=\"gap\" x=\"" + Num(x0) + "\" y=\"" + Num(top) + "\" width=\"" +
             Num(x1 - x0) + "\" height=\"" + Num(plot_h) + "\" fill=\"#eeeeee\"/>\n";
    }
    // Axes, value labels at the ends and the middle, time ticks.
    svg += "<path class=\"axis\" d=\"M" + Num(kLeft) + " " + Num(top) + " V" + Num(bottom) + " H" +
           Num(kLeft + plot_w) + "\" fill=\"none\" stroke=\"black\"/>\n";
    for (double v : {range.low, (range.low + range.high) / 2, range.high}) {
      svg += "<text class=\"value-label\" x=\"" + Num(kLeft - 6) + "\" y=\"" + Num(y_of(v) + 4) +
             "\" text-anchor=\"end\">" + Escape(AxisValue(v)) + "</text>\n";
    }
    for (const TimeTick& tick : ticks) {
      const double x = x_of(tick.when);
      svg +=
          "<path class=\"tick\" d=\"M" + Num(x) + " " + Num(bottom) + " v5\" stroke=\"black\"/>\n";
      svg += "<text class=\"time-label\" x=\"" + Num(x) + "\" y=\"" + Num(bottom + 18) +
             "\" text-anchor=\"middle\">" + Escape(tick.label) + "</text>\n";
    }

    // One polyline per stretch between gaps (and absent values).
    std::string points;
    std::size_t count = 0;
    auto flush = [&]() {
      if (count == 0) return;
      svg += "<polyline class=\"series\" data-field=\"" + Escape(field.name) + "\" points=\"" +
             points + "\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\"/>\n";
      if (count == 1) {
        const auto comma = points.find(',');
        svg += "<circle class=\"lone\" cx=\"" + points.substr(0, comma) + "\" cy=\"" +
               points.substr(comma + 1) + "\" r=\"2\" fill=\"#1f5fbf\"/>\n";
      }
      points.clear();
      count = 0;
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (gap_before[i]) flush();
      if (std::isnan(values[i])) {
        flush();
        continue;
      }
      if (count > 0) points += ' ';
      points += Num(x_of(series.times[i])) + "," + Num(y_of(values[i]));
      ++count;
    }
    flush();
    svg += "</g>\n";
  }
  svg += "<text class=\"summary\" x=\"" + Num(kLeft) + "\" y=\"" + Num(total_h - 8) + "\">" +
         Escape(StoredTime(from) + " – " + StoredTime(to) + ", " +
                std::to_string(series.records) + " records of ups " +
                std::to_string(series.data_id) + ", " + std::to_string(series.gap_after.size()) +
                " gaps") +
         "</text>\n</svg>\n";
  return svg;
}

}  // namespace ups_host
