/*
 * Draws a Series as one SVG document: a key on top, a panel for each field, and a summary line at
 * the foot. RenderSvg fixes the time scale once and a value scale per panel, and hands both as
 * functions to the helpers for steps, ticks and limits, so that everything in a panel lines up.
 * SVG paints in document order, so the order in which text is appended decides what covers what.
 * Text is never measured: widths are estimated from a character count, and StackLabels moves limit
 * labels apart on that basis. Text from outside goes through XmlEscape on its way in.
 */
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
// 960 less 70 and 20 leaves a plot 870 wide. A margin changed without kSvgPlotColumns stops the
// build here, instead of letting the two widths drift apart.
static_assert(kWidth - kLeft - kRight == kSvgPlotColumns);

std::string Num(double value) { return SvgNumber(value); }

std::string Escape(const std::string& text) { return XmlEscape(text); }

constexpr const char* kOnBatteryColour = "#fde7cc";
constexpr const char* kBatteryLowColour = "#f6b8b8";
constexpr const char* kGapColour = "#eeeeee";
// Roughly how wide a character of a key's label is.
constexpr double kKeyCharWidth = 6;
// The document's font size.
constexpr double kFontSize = 12;
// Room above the panels for the key.
constexpr double kKeyHeight = 24;

std::string Counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Gives coordinates two decimals, so 12.3456 becomes "12.35". The buffer holds 31 characters and a
// longer number would be cut, which page coordinates do not come near.
std::string SvgNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Field names and labels are plain ASCII and digits, but '<' and '&' must
// never reach the document unescaped.
std::string XmlEscape(const std::string& text) {
  // Works byte by byte, which leaves UTF-8 text whole, as no byte of a multi-byte character equals
  // one of these five. Both quotes are replaced too, so the result can stand inside an attribute
  // value.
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
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Fields without a colour of their own share the last one. The key and the line both ask here, so
// they agree.
const char* FieldColour(const std::string& field) {
  if (field == "output_voltage") return "#c0392b";
  if (field == "output_load_percent") return "#2e7d32";
  return "#1f5fbf";
}

// "battery_voltage" becomes "battery voltage", and the load field is shortened to "load".
// RenderSvg compares these words to keep a field from entering the key twice.
std::string FieldWords(const std::string& field) {
  std::string words = field == "output_load_percent" ? "load" : field;
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

// Places labels of one height between two bounds without overlap, each as near to its wanted top
// as the others allow. The result has the order of `wanted`; NaN marks a label that wanted no
// finite place or found no room.
std::vector<double> StackLabels(const std::vector<double>& wanted, double height, double top,
                                double bottom) {
  std::vector<double> placed(wanted.size(), NAN);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (std::isfinite(wanted[i])) order.push_back(i);
  }
  // Labels wanting the same place keep their given order, so the same input gives the same
  // picture.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return wanted[a] < wanted[b]; });
  // Whole labels that fit: 156 of room at a height of 14 gives 11. The small addition keeps a
  // quotient a hair under a whole number from losing a label.
  const double room = height > 0 ? std::floor((bottom - top) / height + 1e-9) : 0;
  // The order is already from top to bottom, so it is the lowest labels that are given up.
  if (static_cast<double>(order.size()) > room) order.resize(room > 0 ? room : 0);
  // Runs of labels that push each other apart: `count` labels from
  // order[first] on, a line apart, the run's top the mean of the tops its
  // labels want less their lines in it, and within the bounds.
  struct Run {
    std::size_t first;
    std::size_t count;
    double sum;
  };
  const auto run_top = [&](const Run& run) {
    const double lines = static_cast<double>(run.count);
    // The clamp needs a run no taller than the space between the bounds, which is why surplus
    // labels were dropped before any run was formed.
    return std::clamp(run.sum / lines, top, bottom - lines * height);
  };
  std::vector<Run> runs;
  for (std::size_t k = 0; k < order.size(); ++k) {
    runs.push_back({k, 1, wanted[order[k]]});
    // Joining moves a run's top, which can make it meet the run above it in turn, so the check
    // repeats until the last two runs are apart or one is left.
    while (runs.size() > 1) {
      Run& above = runs[runs.size() - 2];
      const Run& below = runs.back();
      const double above_end = run_top(above) + static_cast<double>(above.count) * height;
      if (above_end <= run_top(below) + 1e-9) break;
      // Each label of the lower run now sits above.count lines further down, and that is taken off
      // its wish. With a height of 10 and tops wanted at 50 and 54, the sum is 50 + 54 - 10 = 94,
      // the run's top 47, and the labels land at 47 and 57, each 3 off. The sum must be updated
      // before the count it uses.
      above.sum += below.sum - static_cast<double>(below.count * above.count) * height;
      above.count += below.count;
      runs.pop_back();
    }
  }
  for (const Run& run : runs) {
    for (std::size_t i = 0; i < run.count; ++i) {
      // Goes back through `order` to the caller's index, since runs count in sorted positions.
      placed[order[run.first + i]] = run_top(run) + static_cast<double>(i) * height;
    }
  }
  return placed;
}

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a further space the end of the text is taken, and `at` then passes it and ends the
    // loop. Spaces in a row give no empty words.
    const std::size_t space = std::min(text.find(' ', at), text.size());
    if (space > at) words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// The names of limits drawn as one line, said once where they begin alike:
// "output-voltage on line / on battery" (the last of several words they
// share is kept, so that the parts read alike), "battery voltage / current".
std::string JoinedNames(const std::vector<std::string>& names) {
  // Needs at least one name. The others are each compared with the first name, not with the one
  // before.
  std::string joined = names.front();
  const std::vector<std::string> first = Words(names.front());
  for (std::size_t n = 1; n < names.size(); ++n) {
    const std::vector<std::string> words = Words(names[n]);
    std::size_t shared = 0;
    // Stops one word short of the end of the name, so that something is left to print. For
    // "output-voltage on line" and "output-voltage on battery" two words are shared, and the rest
    // starts at the second: "on battery".
    while (shared + 1 < words.size() && shared < first.size() && words[shared] == first[shared]) {
      ++shared;
    }
    std::string rest;
    for (std::size_t w = shared >= 2 ? shared - 1 : shared; w < words.size(); ++w) {
      rest += (rest.empty() ? "" : " ") + words[w];
    }
    joined += " / " + rest;
  }
  return joined;
}

}  // namespace

// Returns lines and labels apart, because the caller paints the lines under the measured curve and
// the labels over it. Limits are drawn in their own stretches first; then limits that would say
// the same share one label, and the labels are spread out so that they do not overlap.
LimitMarks SvgLimitLines(const std::vector<ChartLimit>& limits, const PlotArea& plot,
                         const std::function<double(double)>& y_of,
                         const std::function<double(std::time_t)>& x_of) {
  // One label for the limits of one colour, side and value: one line.
  struct Label {
    bool plan;
    std::string which;
    double value;
    double y;
    double end;  // where the last stretch of its lines ends
    std::vector<std::string> names;
  };
  std::vector<Label> labels;
  std::string svg;
  for (const ChartLimit& limit : limits) {
    const double y = y_of(limit.value);
    // A limit off the value axis is not drawn outside the plot.
    if (!std::isfinite(y) || y < plot.top - 0.5 || y > plot.bottom + 0.5) continue;
    const bool plan = !limit.criterion.empty();
    const char* colour = plan ? kPlanLimitColour : kLimitColour;
    std::vector<std::pair<double, double>> stretches;
    // Joining neighbours looks only at the last stretch, so it relies on the spans being in order
    // of time.
    for (const auto& [from, to] : limit.spans) {
      const double x0 = std::clamp(x_of(from), plot.left, plot.right);
      const double x1 = std::clamp(x_of(to), plot.left, plot.right);
      // Steps one after the other are one stretch.
      if (!stretches.empty() && x0 <= stretches.back().second + 0.5) {
        stretches.back().second = std::max(stretches.back().second, x1);
      } else {
        // At least 2 wide, so that a step too short for the time scale can still be seen.
        stretches.emplace_back(x0, std::max(x1, x0 + 2));
      }
    }
    // A limit without spans holds for the whole time shown. From here on there is at least one
    // stretch, which the trimming of `d` and the reading of the last stretch below depend on.
    if (limit.spans.empty()) stretches.emplace_back(plot.left, plot.right);
    std::string d;
    for (const auto& [x0, x1] : stretches) d += "M" + Num(x0) + " " + Num(y) + " H" + Num(x1) + " ";
    d.pop_back();
    svg += std::string("<path class=\"") + (plan ? "limit plan-limit" : "limit") +
           "\" data-field=\"" + Escape(limit.field) + "\" d=\"" + d + "\" stroke=\"" + colour +
           "\" stroke-dasharray=\"6,3\"/>\n";
    const std::string name = plan ? limit.criterion : FieldWords(limit.field);
    const double end = stretches.back().second;
    const auto same = std::find_if(labels.begin(), labels.end(), [&](const Label& l) {
      return l.plan == plan && l.which == limit.which && l.value == limit.value;
    });
    if (same == labels.end()) {
      labels.push_back({plan, limit.which, limit.value, y, end, {name}});
    } else {
      // The shared label goes to the end of whichever line reaches furthest right.
      same->end = std::max(same->end, end);
      if (std::find(same->names.begin(), same->names.end(), name) == same->names.end()) {
        same->names.push_back(name);
      }
    }
  }

  // Each label's box a line high, its text's baseline a font size below
  // its top; wanted just above its line, its words ending where the line
  // does (unless they would run off the plot's left edge), and left of a
  // leader where it is moved.
  constexpr double kLeader = 12;
  const double line = LabelLineHeight(plot.font_size);
  const std::size_t count = labels.size();
  std::vector<std::string> words(count);
  std::vector<double> wanted(count);
  std::vector<double> anchor(count);
  std::vector<double> width(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Label& label = labels[i];
    words[i] = JoinedNames(label.names) + " " + label.which + " " + AxisValue(label.value);
    // For a line at y 100 and a font size of 12 the box starts at 85, which puts the baseline at
    // 97, 3 above the line.
    wanted[i] = label.y - 3 - plot.font_size;
    anchor[i] = std::min(label.end, plot.right) - 2;
    // An estimate from the number of bytes. It decides both the size of the white box and which
    // labels count as overlapping.
    width[i] = static_cast<double>(words[i].size()) * plot.char_width;
  }
  // The right edge of a label's text. With the plot starting at 70, a label 100 wide anchored at
  // 120 would begin at 20, so its right edge is pushed to 170.
  const auto right_end = [&](std::size_t i, bool led) {
    return std::max(anchor[i] - (led ? kLeader : 0), plot.left + width[i]);
  };
  // Labels side by side need no room from each other: the labels whose
  // spans across the plot (with room for a leader) meet, one after
  // another, are stacked together; those of different stacks never meet.
  std::vector<std::size_t> across(count);
  for (std::size_t i = 0; i < count; ++i) across[i] = i;
  std::sort(across.begin(), across.end(), [&](std::size_t a, std::size_t b) {
    return right_end(a, true) - width[a] < right_end(b, true) - width[b];
  });
  std::vector<double> tops(count, NAN);
  std::vector<bool> led(count, false);
  for (std::size_t first = 0; first < count;) {
    // Whether a label gets a leader is not known until it is stacked, so the grouping takes the
    // worst of both cases: the left edge as if it had one, the right edge as if not. Otherwise a
    // label shifted later could run into another stack.
    double reach = right_end(across[first], false);
    std::size_t last = first;
    while (last + 1 < count &&
           right_end(across[last + 1], true) - width[across[last + 1]] < reach) {
      ++last;
      reach = std::max(reach, right_end(across[last], false));
    }
    std::vector<double> stack_wanted;
    for (std::size_t k = first; k <= last; ++k) stack_wanted.push_back(wanted[across[k]]);
    const std::vector<double> placed = StackLabels(stack_wanted, line, plot.top, plot.bottom);
    // Labels a line apart, top to bottom: where one of them is moved off
    // its line, each has a leader, and in their order the leaders do not
    // cross.
    std::vector<std::size_t> down;
    // `placed` counts within this stack, so it is mapped back to label numbers here. A label that
    // found no room keeps its NaN and is not drawn.
    for (std::size_t k = first; k <= last; ++k) {
      tops[across[k]] = placed[k - first];
      if (std::isfinite(placed[k - first])) down.push_back(across[k]);
    }
    std::sort(down.begin(), down.end(),
              [&](std::size_t a, std::size_t b) { return tops[a] < tops[b]; });
    for (std::size_t top = 0; top < down.size();) {
      std::size_t bottom = top;
      // Neighbours exactly a line apart count as touching; the 0.01 absorbs rounding in the
      // computed tops.
      while (bottom + 1 < down.size() &&
             tops[down[bottom + 1]] - tops[down[bottom]] <= line + 0.01) {
        ++bottom;
      }
      bool moved = false;
      for (std::size_t k = top; k <= bottom; ++k) {
        moved = moved || std::abs(tops[down[k]] - wanted[down[k]]) > 0.5;
      }
      for (std::size_t k = top; k <= bottom; ++k) led[down[k]] = moved;
      top = bottom + 1;
    }
    first = last + 1;
  }

  std::string marks;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(tops[i])) continue;
    const char* colour = labels[i].plan ? kPlanLimitColour : kLimitColour;
    const double x = right_end(i, led[i]);
    // The leader runs from the middle of the box's right side to the limit's line near its end.
    // Where the plot's left edge pushed the box past the anchor, the leader ends 4 right of the
    // text instead, so it never turns back through the words.
    if (led[i]) {
      marks += std::string("<path class=\"limit-leader\" d=\"M") + Num(x + 2) + " " +
               Num(tops[i] + line / 2) + " L" + Num(std::max(anchor[i], x + 4)) + " " +
               Num(labels[i].y) + "\" stroke=\"" + colour + "\" fill=\"none\"/>\n";
    }
    // On a white box that leaves what is under it faint, so that lines
    // crossing the words do not hide them.
    marks += "<rect class=\"limit-label-box\" x=\"" + Num(x - width[i]) + "\" y=\"" + Num(tops[i]) +
             "\" width=\"" + Num(width[i]) + "\" height=\"" + Num(line) +
             "\" fill=\"white\" fill-opacity=\"0.75\"/>\n";
    marks += "<text class=\"limit-label\" x=\"" + Num(x) + "\" y=\"" +
             Num(tops[i] + plot.font_size) + "\" text-anchor=\"end\" fill=\"" + colour + "\">" +
             Escape(words[i]) + "</text>\n";
  }
  return {svg, marks};
}

// Lays the entries out in one row without wrapping. `y` is the middle of the marks, and the text's
// baseline lies 4 below it.
std::string SvgKey(const std::vector<KeyEntry>& entries, double x, double y) {
  std::string svg;
  for (const KeyEntry& entry : entries) {
    switch (entry.mark) {
      case KeyEntry::Mark::kLine:
      case KeyEntry::Mark::kDashed:
        svg += "<path d=\"M" + Num(x) + " " + Num(y) + " h14\" stroke=\"" + entry.colour +
               "\" stroke-width=\"2\"" +
               (entry.mark == KeyEntry::Mark::kDashed ? " stroke-dasharray=\"6,3\"" : "") + "/>";
        break;
      case KeyEntry::Mark::kShade:
        svg += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y - 5) +
               "\" width=\"14\" height=\"10\" fill=\"" + entry.colour + "\"/>";
        break;
    }
    svg += "<text x=\"" + Num(x + 18) + "\" y=\"" + Num(y + 4) + "\">" + Escape(entry.words) +
           "</text>\n";
    // Each entry takes 18 for the mark and its space, 6 for each character and 16 before the next:
    // "limit" takes 64.
    x += 18 + static_cast<double>(entry.words.size()) * kKeyCharWidth + 16;
  }
  return svg;
}

// Uses the same test as SvgSteps, so the strip is reserved exactly when at least one step will be
// drawn in it.
bool AnyStepRan(const std::vector<ChartStep>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const ChartStep& s) {
    return StoredTimeSeconds(s.start) && StoredTimeSeconds(s.end);
  });
}

// Draws each step as a tinted background over the plot's height, a block in the strip above, a
// label where it fits and a dashed line at its start. The strip lies above `top`, so the caller
// must have left kStepStrip free there.
std::string SvgSteps(const std::vector<ChartStep>& steps, double left, double right, double top,
                     double height, double char_width,
                     const std::function<double(std::time_t)>& x_of) {
  std::string svg;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ChartStep& step = steps[i];
    const auto start = StoredTimeSeconds(step.start);
    const auto end = StoredTimeSeconds(step.end);
    // A step that did not run is passed over, but the others keep their numbers in the plan, as
    // `i` still counts it.
    if (!start || !end) continue;
    const double x0 = std::clamp(x_of(*start), left, right);
    const double x1 = std::max(std::clamp(x_of(*end), left, right), x0 + 1);
    const std::string tip = "step " + std::to_string(i + 1) + " \"" + step.name + "\" (" +
                            step.kind + "), " + step.result + ": " + step.start + " – " + step.end;
    svg += "<rect class=\"step\" data-kind=\"" + Escape(step.kind) + "\" x=\"" + Num(x0) +
           "\" y=\"" + Num(top) + "\" width=\"" + Num(x1 - x0) + "\" height=\"" + Num(height) +
           "\" fill=\"" + (i % 2 == 0 ? "#eef3fa" : "#f7f9fc") + "\"><title>" + Escape(tip) +
           "</title></rect>\n";
    // The tints alternate so that adjoining steps can be told apart. A failed step stands out in
    // the strip only, leaving the background behind the curve pale.
    svg += "<rect class=\"step-strip\" x=\"" + Num(x0) + "\" y=\"" + Num(top - kStepStrip + 2) +
           "\" width=\"" + Num(x1 - x0) + "\" height=\"" + Num(kStepStrip - 4) + "\" fill=\"" +
           (step.result == "failed" ? "#f3c4c4" : i % 2 == 0 ? "#c9dbef" : "#dfe9f5") +
           "\" stroke=\"white\"/>\n";
    // At 6 per character a kind of seven letters needs a step 46 wide; a narrower step shows its
    // number, and one too narrow even for that shows nothing.
    const std::string label = static_cast<double>(step.kind.size()) * char_width + 4 <= x1 - x0
                                  ? step.kind
                                  : std::to_string(i + 1);
    if (static_cast<double>(label.size()) * char_width <= x1 - x0 + 2) {
      svg += "<text class=\"step-label\" x=\"" + Num((x0 + x1) / 2) + "\" y=\"" +
             Num(top - kStepStrip / 2 + 4) + "\" text-anchor=\"middle\">" + Escape(label) +
             "</text>\n";
    }
    svg += "<path class=\"step-edge\" d=\"M" + Num(x0) + " " + Num(top) + " V" +
           Num(top + height) + "\" stroke=\"#9fb6d3\" stroke-dasharray=\"2,3\"/>\n";
  }
  return svg;
}

// Centres the label on its tick unless it would leave the page. On a page 960 wide, a label of 8
// characters at 940 would reach 964 at 6 each, so it is made to end at 958 instead.
std::string SvgTimeLabel(const std::string& label, double x, double y, double width,
                         double char_width) {
  const bool at_end = x + static_cast<double>(label.size()) * char_width / 2 > width - 2;
  return "<text class=\"time-label\" x=\"" + Num(at_end ? width - 2 : x) + "\" y=\"" + Num(y) +
         "\" text-anchor=\"" + (at_end ? "end" : "middle") + "\">" + Escape(label) + "</text>\n";
}

std::string SvgValueTicks(const ValueAxis& axis, double left, double right,
                          const std::function<double(double)>& y_of) {
  std::string svg;
  for (double v : axis.ticks) {
    const double y = y_of(v);
    // The label's baseline is 4 below the tick, which brings the middle of the digits level with
    // it.
    svg += "<path class=\"grid\" d=\"M" + Num(left) + " " + Num(y) + " H" + Num(right) +
           "\" stroke=\"#e8e8e8\"/>\n<path class=\"value-tick\" d=\"M" + Num(left - 4) + " " +
           Num(y) + " h4\" stroke=\"black\"/>\n<text class=\"value-label\" x=\"" +
           Num(left - 6) + "\" y=\"" + Num(y + 4) + "\" text-anchor=\"end\">" +
           Escape(AxisValue(v)) + "</text>\n";
  }
  return svg;
}

// The series must hold at least one record, as its first and last times set the scale. `limits`
// and `steps` may be empty.
std::string RenderSvg(const Series& series, const std::vector<ChartLimit>& limits,
                      const AxisRatings& ratings, const std::vector<ChartStep>& steps) {
  const std::time_t from = series.times.front();
  const std::time_t to = series.times.back();
  const double plot_w = kWidth - kLeft - kRight;
  const double plot_h = kPanelHeight - kTop - kBottom;
  // A plan's steps take a strip of their own above each plot.
  const double strip = AnyStepRan(steps) ? kStepStrip : 0;
  const double panel_h = kPanelHeight + strip;
  // The key, the panels and 24 for the summary: one field without plan steps gives 24 + 220 + 24 =
  // 268.
  const double total_h = kKeyHeight + panel_h * static_cast<double>(series.fields.size()) + 24;
  auto x_of = [&](std::time_t t) {
    // When all records share one time there is no span to divide by, and they are put in the
    // middle of the plot.
    return kLeft + (to == from ? plot_w / 2 : static_cast<double>(t - from) / (to - from) * plot_w);
  };
  std::vector<bool> gap_before(series.times.size(), false);
  // Relies on a record following each gap, as both ways of building a series see to.
  for (std::size_t after : series.gap_after) gap_before[after + 1] = true;
  const std::vector<TimeTick> ticks = TimeTicks(from, to, 8);

  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      Num(kWidth) + "\" height=\"" + Num(total_h) + "\" viewBox=\"0 0 " + Num(kWidth) + " " +
      Num(total_h) + "\" font-family=\"sans-serif\" font-size=\"" + AxisValue(kFontSize) +
      "\">\n"
      "<title>ups " +
      std::to_string(series.data_id) + ": " + StoredTime(from) + " – " + StoredTime(to) +
      "</title>\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

  // The key: what each line, shading and dashed line is.
  std::vector<KeyEntry> key;
  for (const FieldInfo& field : series.fields) {
    if (std::none_of(key.begin(), key.end(),
                     [&](const KeyEntry& k) { return k.words == FieldWords(field.name); })) {
      key.push_back({KeyEntry::Mark::kLine, FieldColour(field.name), FieldWords(field.name)});
    }
  }
  key.push_back({KeyEntry::Mark::kShade, kOnBatteryColour, "on battery"});
  key.push_back({KeyEntry::Mark::kShade, kBatteryLowColour, "battery low"});
  key.push_back({KeyEntry::Mark::kShade, kGapColour, "gap"});
  std::vector<ChartLimit> drawn_limits;
  for (const ChartLimit& limit : limits) {
    for (const FieldInfo& field : series.fields) {
      if (field.name == limit.field) drawn_limits.push_back(limit);
    }
  }
  const auto plan = [](const ChartLimit& l) { return !l.criterion.empty(); };
  // This is true of an empty list too, so a chart without limits gets no entry for them.
  if (!std::all_of(drawn_limits.begin(), drawn_limits.end(), plan)) {
    key.push_back({KeyEntry::Mark::kDashed, kLimitColour, "limit"});
  }
  if (std::any_of(drawn_limits.begin(), drawn_limits.end(), plan)) {
    key.push_back({KeyEntry::Mark::kDashed, kPlanLimitColour, "limit of the plan"});
  }
  if (strip > 0) key.push_back({KeyEntry::Mark::kShade, "#c9dbef", "plan step"});
  svg += "<g class=\"key\">\n" + SvgKey(key, kLeft, kKeyHeight / 2 + 4) + "</g>\n";

  for (std::size_t p = 0; p < series.fields.size(); ++p) {
    const FieldInfo& field = series.fields[p];
    const std::vector<double>& values = series.values[p];
    const Extremes e = FindExtremes(values);
    // The field's limits are within the panel, however far from the values.
    std::vector<ChartLimit> panel_limits;
    // Starting from infinities lets the limits alone set the range of a field without values. If
    // there are none either, `low` stays infinite and the axis falls back to 0 to 1.
    double low = e.min_index < 0 ? INFINITY : values[e.min_index];
    double high = e.min_index < 0 ? -INFINITY : values[e.max_index];
    for (const ChartLimit& limit : drawn_limits) {
      if (limit.field != field.name) continue;
      panel_limits.push_back(limit);
      low = std::min(low, limit.value);
      high = std::max(high, limit.value);
    }
    const ValueAxis range =
        std::isfinite(low) ? RoundAxis(low, high, 5, LeastRange(field.name, ratings, low, high))
                           : RoundAxis(0, 1, 5);
    const double top = kKeyHeight + panel_h * static_cast<double>(p) + kTop + strip;
    const double bottom = top + plot_h;
    // SVG counts y downwards, so values are measured up from the bottom. On an axis from 200 to
    // 240 and a plot 156 high, 230 lies 117 above the bottom.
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
    } else {
      heading += "   no values";
    }
    // Readings the unit gave no number for are left out, and said.
    if (const std::string words = NotNumberWords(series, field.name); !words.empty()) {
      heading += "   (" + words + ", left out)";
    }
    svg += "<text class=\"heading\" x=\"" + Num(kLeft) + "\" y=\"" + Num(top - strip - 12) +
           "\" font-weight=\"bold\">" + Escape(heading) + "</text>\n";
    // The order from here is from back to front: steps, flag bands, gaps, axes, limit lines, the
    // curve, and the limit labels last.
    svg += SvgSteps(steps, kLeft, kLeft + plot_w, top, plot_h, kKeyCharWidth, x_of);
    // On-battery and battery-low time, where the flags were stored.
    const struct {
      std::size_t position;
      const char* css_class;
      const char* colour;
    } bands[] = {{0, "band on-battery", kOnBatteryColour},
                 {1, "band battery-low", kBatteryLowColour}};
    // Battery low comes second and so covers the on-battery colour where both flags are set.
    for (const auto& band : bands) {
      for (const auto& [first, last] : FlagSpans(series, band.position)) {
        const double x0 = x_of(series.times[first]);
        const double x1 = std::max(x_of(series.times[last]), x0 + 2);
        svg += std::string("<rect class=\"") + band.css_class + "\" x=\"" + Num(x0) + "\" y=\"" +
               Num(top) + "\" width=\"" + Num(x1 - x0) + "\" height=\"" + Num(plot_h) +
               "\" fill=\"" + band.colour + "\"/>\n";
      }
    }
    // The fill is opaque and hides the step tint, so time without records does not look like
    // measured time.
    for (std::size_t after : series.gap_after) {
      const double x0 = x_of(series.times[after]);
      const double x1 = x_of(series.times[after + 1]);
      svg += "<rect class=\"gap\" x=\"" + Num(x0) + "\" y=\"" + Num(top) + "\" width=\"" +
             Num(x1 - x0) + "\" height=\"" + Num(plot_h) + "\" fill=\"" + kGapColour + "\"/>\n";
    }
    // Axes, value labels at each round step, time ticks.
    svg += "<path class=\"axis\" d=\"M" + Num(kLeft) + " " + Num(top) + " V" + Num(bottom) + " H" +
           Num(kLeft + plot_w) + "\" fill=\"none\" stroke=\"black\"/>\n";
    svg += SvgValueTicks(range, kLeft, kLeft + plot_w, y_of);
    for (const TimeTick& tick : ticks) {
      const double x = x_of(tick.when);
      svg +=
          "<path class=\"tick\" d=\"M" + Num(x) + " " + Num(bottom) + " v5\" stroke=\"black\"/>\n";
      svg += SvgTimeLabel(tick.label, x, bottom + 18, kWidth, kKeyCharWidth);
    }

    const LimitMarks limit_marks = SvgLimitLines(
        panel_limits, {kLeft, kLeft + plot_w, top, bottom, kFontSize, kKeyCharWidth}, y_of, x_of);
    svg += limit_marks.lines;

    // One polyline per stretch between gaps (and absent values).
    const std::string colour = FieldColour(field.name);
    std::string points;
    std::size_t count = 0;
    // Writes out the points gathered so far and starts afresh; with none gathered it does nothing,
    // so it can be called at every break.
    auto flush = [&]() {
      if (count == 0) return;
      svg += "<polyline class=\"series\" data-field=\"" + Escape(field.name) + "\" points=\"" +
             points + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
      // A line of a single point would not be visible, so a dot is added, its centre taken from
      // the "x,y" text just written.
      if (count == 1) {
        const auto comma = points.find(',');
        svg += "<circle class=\"lone\" cx=\"" + points.substr(0, comma) + "\" cy=\"" +
               points.substr(comma + 1) + "\" r=\"2\" fill=\"" + colour + "\"/>\n";
      }
      points.clear();
      count = 0;
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Breaks the line before the first record after a gap, and below at a missing value, so that
      // no stroke suggests readings that were not there.
      if (gap_before[i]) flush();
      if (std::isnan(values[i])) {
        flush();
        continue;
      }
      if (count > 0) points += ' ';
      points += Num(x_of(series.times[i])) + "," + Num(y_of(values[i]));
      ++count;
    }
    // The last stretch has no break after it to write it out.
    flush();
    svg += limit_marks.labels + "</g>\n";
  }
  // The count is of the records the series stands for, which can be more than the points drawn.
  svg += "<text class=\"summary\" x=\"" + Num(kLeft) + "\" y=\"" + Num(total_h - 8) + "\">" +
         Escape(StoredTime(from) + " – " + StoredTime(to) + ", " +
                Counted(series.records, "record", "records") + " of ups " +
                std::to_string(series.data_id) + ", " +
                Counted(series.gap_after.size(), "gap", "gaps")) +
         "</text>\n</svg>\n";
  return svg;
}

}  // namespace ups_host
