/*
 * Draws a series as text: one braille line chart per field, each with its time axis, then a row
 * for battery flags, the tick labels and a summary. RenderChart settles the value axes of all
 * panels first, because the widest label decides how many columns are left to plot in; only then
 * can times be mapped to pixels. One mapping from time to pixel places points, gaps, ticks and
 * flags, so that they line up by column. Canvas gathers the dots of a panel as bits and turns each
 * cell into one character.
 */
#include "ups_host/history/history_chart.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ups_host/history/history_axis.h"
#include "ups_host/store/history_time.h"

namespace ups_host {
namespace {

// The braille bit of the dot at column dx (0, 1) and row dy (0..3, top first).
constexpr unsigned kDot[2][4] = {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}};

// Has no four-byte form, so `code` must be below 0x10000. Braille takes the last branch: 0x2801
// becomes E2 A0 81.
std::string Utf8(unsigned code) {
  std::string out;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return out;
}

// Zero stands for unset as well as unusable, so the caller keeps its default. The whole text must
// be a number from 1 to 9999: "80x" gives 0, and a number too long for strtol fails the upper
// bound.
int EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0 && value < 10000 ? static_cast<int>(value) : 0;
}

class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), cells_(width * height, 0) {}
  int pixel_width() const { return width_ * 2; }
  int pixel_height() const { return height_ * 4; }

  void Dot(int x, int y) {
    // Dots outside the canvas are dropped, so callers need not clip.
    if (x < 0 || y < 0 || x >= pixel_width() || y >= pixel_height()) return;
    // Dot (5, 6) falls in cell column 2, row 1, as kDot[1][2], which is 0x20.
    cells_[(y / 4) * width_ + x / 2] |= kDot[x % 2][y % 4];
  }
  // Bresenham's line in whole numbers, for any direction. `dy` is held negative so that one error
  // term serves both axes, and a pass that steps in x and y moves diagonally. Both ends are drawn;
  // equal ends give a single dot.
  void Line(int x0, int y0, int x1, int y1) {
    const int dx = std::abs(x1 - x0);
    const int dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    for (int err = dx + dy;;) {
      Dot(x0, y0);
      if (x0 == x1 && y0 == y1) return;
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
  }
  // The low eight bits of 0x2800 are clear, so adding the dot bits selects the pattern. An empty
  // cell becomes a plain space.
  std::string Row(int row) const {
    std::string out;
    for (int c = 0; c < width_; ++c) {
      const unsigned bits = cells_[row * width_ + c];
      out += bits == 0 ? std::string(" ") : Utf8(0x2800 + bits);
    }
    return out;
  }

 private:
  int width_;
  int height_;
  std::vector<unsigned> cells_;
};

// Counts bytes, which equals columns only for ASCII text such as the axis labels.
std::string Pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

ChartSize TerminalSize(int fd) {
  ChartSize size;
  winsize ws{};
  // A descriptor that is no terminal fails here, and a size with a zero in it is not used either.
  // The variables then apply one by one: COLUMNS alone still leaves 24 rows.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    size.columns = ws.ws_col;
    size.rows = ws.ws_row;
    return size;
  }
  if (const int columns = EnvNumber("COLUMNS")) size.columns = columns;
  if (const int rows = EnvNumber("LINES")) size.rows = rows;
  return size;
}

std::string RenderChart(const Series& series, ChartSize size, const AxisRatings& ratings) {
  // The first and last times become the left and right edges, so the times must be in ascending
  // order.
  const std::time_t from = series.times.front();
  const std::time_t to = series.times.back();
  const int panels = static_cast<int>(series.fields.size());
  // Each panel has a heading and an axis; the tick labels, the summary and
  // the shell's prompt take three lines more.
  // Odd, so that the middle row's label is the middle of the range.
  const int height = std::clamp((size.rows - 3) / std::max(panels, 1) - 2, 3, 21) | 1;

  // Value labels of every panel, for one common label width.
  std::vector<ValueAxis> ranges;
  std::vector<Extremes> extremes;
  std::size_t label_width = 1;
  // Both branches push exactly one axis, so before the push ranges.size() is the index of the
  // current field, and later ranges[p] belongs to fields[p].
  for (const auto& values : series.values) {
    const Extremes e = FindExtremes(values);
    extremes.push_back(e);
    if (e.min_index < 0) {
      ranges.push_back(RoundAxis(0, 1, 2));
    } else {
      const double low = values[e.min_index];
      const double high = values[e.max_index];
      // A step every two rows or more, so that each label has a row of its own.
      ranges.push_back(RoundAxis(low, high, std::max(1, (height - 1) / 2),
                                 LeastRange(series.fields[ranges.size()].name, ratings, low, high)));
    }
    for (double tick : ranges.back().ticks) label_width = std::max(label_width, AxisValue(tick).size());
  }
  // The 2 is the space and the axis stroke after the label: 80 columns with labels of 5 leave 73
  // cells.
  const int width = std::max(10, size.columns - static_cast<int>(label_width) - 2);

  Canvas probe(width, height);
  const int px_last = probe.pixel_width() - 1;
  // `from` maps to pixel 0 and `to` to px_last, so half a pixel is always a valid cell. With 73
  // cells px_last is 145, and the middle of the span gives pixel 73, cell 36. A single time goes
  // to the middle, which also avoids dividing by zero.
  auto pixel_x = [&](std::time_t t) {
    if (to == from) return px_last / 2;
    return static_cast<int>(std::lround(static_cast<double>(t - from) / (to - from) * px_last));
  };

  // Columns where the time between two records is a gap.
  std::vector<bool> in_gap(width, false);
  std::vector<bool> gap_before(series.times.size(), false);
  for (std::size_t after : series.gap_after) {
    gap_before[after + 1] = true;
    // Marks only the cells strictly between the two records: pixels 20 and 31 lie in cells 10 and
    // 15, so 11 to 14 are marked. A gap too short to mark a cell still breaks the line, through
    // gap_before.
    for (int c = pixel_x(series.times[after]) / 2 + 1; c < pixel_x(series.times[after + 1]) / 2;
         ++c) {
      in_gap[c] = true;
    }
  }
  // One tick per 14 columns at most leaves room for the longest label, the 11 characters of a form
  // like "12-18 06:00".
  const std::vector<TimeTick> ticks = TimeTicks(from, to, std::max(1, width / 14));
  std::string axis;
  std::vector<bool> tick_at(width, false);
  for (const TimeTick& tick : ticks) tick_at[pixel_x(tick.when) / 2] = true;
  // A tick wins over a gap mark in the same cell.
  for (int c = 0; c < width; ++c) axis += tick_at[c] ? "┬" : in_gap[c] ? "╌" : "─";

  std::string out;
  for (int p = 0; p < panels; ++p) {
    const FieldInfo& field = series.fields[p];
    const std::vector<double>& values = series.values[p];
    const Extremes& e = extremes[p];
    out += field.name + " (" + field.unit + ")";
    // Readings the unit gave no number for are left out, and said.
    const std::string not_numbers = NotNumberWords(series, field.name);
    if (e.min_index < 0) {
      out += ": no values";
    } else {
      out += "  min " + AxisValue(values[e.min_index]) + " at " +
             PointTime(series.times[e.min_index], from, to) + "  max " +
             AxisValue(values[e.max_index]) + " at " +
             PointTime(series.times[e.max_index], from, to);
    }
    out += (not_numbers.empty() ? "" : "  (" + not_numbers + ", left out)") + "\n";

    Canvas canvas(width, height);
    const ValueAxis& range = ranges[p];
    const int py_last = canvas.pixel_height() - 1;
    // Pixel rows grow downwards, so range.high is at 0. For 210 to 250 over 11 rows py_last is 43,
    // and 230 gives 21.5, rounded to pixel 22, in text row 5.
    auto pixel_y = [&](double v) {
      return static_cast<int>(std::lround((range.high - v) / (range.high - range.low) * py_last));
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::isnan(values[i])) continue;
      const int x = pixel_x(series.times[i]);
      const int y = pixel_y(values[i]);
      // Joined to the record before only when that one has a number and no gap lies between.
      // Otherwise a dot starts a new stretch, so that a lone reading still shows.
      if (i > 0 && !gap_before[i] && !std::isnan(values[i - 1])) {
        canvas.Line(pixel_x(series.times[i - 1]), pixel_y(values[i - 1]), x, y);
      } else {
        canvas.Dot(x, y);
      }
    }
    // Each tick labels the row nearest to it.
    std::vector<std::string> row_labels(height);
    for (double tick : range.ticks) {
      // The scale of pixel_y in whole rows: 230 in 210 to 250 over 11 rows gives row 5, where its
      // pixel lies too.
      const long r = std::lround((range.high - tick) / (range.high - range.low) * (height - 1));
      if (r >= 0 && r < height) row_labels[r] = AxisValue(tick);
    }
    for (int r = 0; r < height; ++r) {
      const std::string& label = row_labels[r];
      out += Pad(label, label_width) + (label.empty() ? " │" : " ┤") + canvas.Row(r) + "\n";
    }
    out += std::string(label_width, ' ') + " └" + axis + "\n";
  }

  // On-battery (▒) and battery-low (█) time from the stored flags, in a row
  // of its own under the plots, as the SVG charts shade it.
  std::vector<int> flag_at(width, 0);
  // Position 1 is painted last, so battery low covers on-battery where both share a cell. Both
  // ends of a span are included, so one of a single record still fills a cell.
  for (std::size_t position : {0, 1}) {
    for (const auto& [first, last] : FlagSpans(series, position)) {
      for (int c = pixel_x(series.times[first]) / 2; c <= pixel_x(series.times[last]) / 2; ++c) {
        if (c >= 0 && c < width) flag_at[c] = static_cast<int>(position) + 1;
      }
    }
  }
  if (std::any_of(flag_at.begin(), flag_at.end(), [](int f) { return f != 0; })) {
    std::string row;
    for (int c = 0; c < width; ++c) row += flag_at[c] == 2 ? "█" : flag_at[c] == 1 ? "▒" : " ";
    out += std::string(label_width, ' ') + "  " + row + "  ▒ on battery, █ battery low\n";
  }

  // Tick labels, each starting under its tick, none overlapping the next.
  std::string labels(label_width + 2, ' ');
  std::size_t used = 0;  // columns of the plot area already written
  for (const TimeTick& tick : ticks) {
    const std::size_t column = static_cast<std::size_t>(pixel_x(tick.when) / 2);
    // A label that would touch the one before or run past the right edge is skipped; its tick
    // stays on the axis. `used` counts the space after a label too: 5 characters at column 10 make
    // it 16, in step with the text written.
    if (column < used || column + tick.label.size() > static_cast<std::size_t>(width)) continue;
    labels += std::string(column - used, ' ') + tick.label;
    used = column + tick.label.size() + 1;
    labels += ' ';
  }
  while (!labels.empty() && labels.back() == ' ') labels.pop_back();
  out += labels + "\n";

  // The count is series.records, not the number of times, because the history is read in buckets.
  out += StoredTime(from) + " – " + StoredTime(to) + ", " + std::to_string(series.records) +
         (series.records == 1 ? " record" : " records") + " of ups " +
         std::to_string(series.data_id);
  if (series.gap_after.empty()) {
    out += ", no gap\n";
  } else {
    out += ", " + std::to_string(series.gap_after.size()) +
           (series.gap_after.size() == 1 ? " gap (╌): " : " gaps (╌): ");
    // Only the first five gaps are spelled out: seven gaps print the count 7, five spans and an
    // ellipsis.
    const std::size_t shown = std::min<std::size_t>(series.gap_after.size(), 5);
    for (std::size_t g = 0; g < shown; ++g) {
      const std::size_t after = series.gap_after[g];
      out += (g == 0 ? "" : ", ") + PointTime(series.times[after], from, to) + " – " +
             PointTime(series.times[after + 1], from, to);
    }
    if (shown < series.gap_after.size()) out += ", …";
    out += "\n";
  }
  return out;
}

}  // namespace ups_host
