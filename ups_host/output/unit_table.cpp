#include "ups_host/output/unit_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "ups_host/output/output.h"
#include "ups_host/output/record_format.h"

namespace ups_host {
namespace {

constexpr const char* kSave =
    "\x1b"
    "7";
constexpr const char* kRestore =
    "\x1b"
    "8";
constexpr const char* kClearLine = "\x1b[2K";

std::string MoveTo(std::size_t row) { return "\x1b[" + std::to_string(row) + ";1H"; }

std::string Padded(const std::string& text, std::size_t width, bool right) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

std::string Fixed(float value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, static_cast<double>(value));
  return text;
}

std::string Cut(std::string line, std::size_t width) {
  if (width > 0 && line.size() > width) line.resize(width);
  return line;
}

constexpr std::size_t kFlags = 18;
constexpr std::size_t kVolts = 6;
constexpr std::size_t kLoad = 5;
constexpr std::size_t kCause = 10;

}  // namespace

std::string RowUnit(const UnitRow& row) {
  return "ups " + std::to_string(row.data_id) + " (" + row.label + ")";
}

std::string TableHeading(std::size_t label_width, std::size_t width) {
  return Cut(Padded("UNIT", label_width, false) + "  " + Padded("FLAGS", kFlags, false) + " " +
                 Padded("IN V", kVolts, true) + " " + Padded("OUT V", kVolts, true) + " " +
                 Padded("BATT V", kVolts, true) + " " + Padded("LOAD", kLoad, true) + "  " +
                 Padded("LAST CAUSE", kCause, false) + "  AGE",
             width);
}

std::string TableRow(const UnitRow& row, double now_s, std::size_t label_width, std::size_t width) {
  const auto value = [&](float v, int digits) {
    return Padded(row.has_values && std::isfinite(v) ? Fixed(v, digits) : "-", kVolts, true);
  };
  const std::string load = row.has_values && std::isfinite(row.load_percent)
                               ? Fixed(row.load_percent, 0) + "%"
                               : std::string("-");
  const std::string age =
      row.last_record_at ? AgeWords(now_s - *row.last_record_at) : std::string("-");
  return Cut(Padded(RowUnit(row), label_width, false) + "  " +
                 Padded(row.flags.empty() ? "-" : row.flags, kFlags, false) + " " +
                 value(row.input_voltage, 1) + " " + value(row.output_voltage, 1) + " " +
                 value(row.battery_voltage, 2) + " " + Padded(load, kLoad, true) + "  " +
                 Padded(row.last_cause.empty() ? "-" : row.last_cause, kCause, false) + "  " + age,
             width);
}

UnitTable::UnitTable(int fd, std::vector<UnitRow> rows, std::size_t width, std::size_t height)
    : fd_(fd), rows_(std::move(rows)), width_(width), height_(height) {
  for (const UnitRow& row : rows_) label_width_ = std::max(label_width_, RowUnit(row).size());
  // The screen is cleared, the table drawn, and the lines below it made a
  // scroll region of their own; the cursor waits at its top.
  const std::size_t first = rows_.size() + 3;
  std::string bytes = "\x1b[H\x1b[2J";
  Write(bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  Redraw(0);
  Write("\x1b[" + std::to_string(first) + ";" + std::to_string(height_) + "r" + MoveTo(first));
}

void UnitTable::Redraw(double now_s) {
  std::string bytes = kSave + MoveTo(1) + kClearLine + TableHeading(label_width_, width_);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    bytes += MoveTo(i + 2) + kClearLine + TableRow(rows_[i], now_s, label_width_, width_);
  }
  bytes += MoveTo(rows_.size() + 2) + kClearLine + kRestore;
  Write(bytes);
}

void UnitTable::Line(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  Write(line + "\n");
}

void UnitTable::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  finished_ = true;
  // Setting the region moves the cursor home: it goes back to where the
  // next event would have gone, below the last one.
  Write(std::string(kSave) + "\x1b[r" + kRestore);
}

std::optional<std::pair<std::size_t, std::size_t>> UnitTable::TerminalSize(int fd) {
  if (::isatty(fd) != 1) return std::nullopt;
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    return std::make_pair(std::size_t{80}, std::size_t{24});
  }
  return std::make_pair(std::size_t{size.ws_col}, std::size_t{size.ws_row});
}

void UnitTable::Write(const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace ups_host
