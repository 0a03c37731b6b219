#include "ups_host/output/unit_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "ups_host/output/output.h"

namespace ups_host {
namespace {

constexpr const char* kSave =
    "\x1b"
    "7";
constexpr const char* kRestore =
    "\x1b"
    "8";
constexpr const char* kClearLine = "\x1b[2K";
constexpr const char* kMark = "…";

// Lines the events keep below the table at the least.
constexpr std::size_t kMinEvents = 3;
// Events kept to be drawn again after a resize: more than a screen holds.
constexpr std::size_t kKeptEvents = 1000;

std::string MoveTo(std::size_t row) { return "\x1b[" + std::to_string(row) + ";1H"; }

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first `columns` columns of `text`.
std::size_t HeadBytes(const std::string& text, std::size_t columns) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if (Continuation(text[i])) continue;
    if (seen++ == columns) break;
  }
  return i;
}

std::string Head(const std::string& text, std::size_t columns) {
  return text.substr(0, HeadBytes(text, columns));
}

std::string Tail(const std::string& text, std::size_t columns) {
  const std::size_t all = TextColumns(text);
  return all <= columns ? text : text.substr(HeadBytes(text, all - columns));
}

// The text in at most `width` columns, ending in the mark when cut.
std::string Cut(const std::string& text, std::size_t width) {
  if (TextColumns(text) <= width) return text;
  if (width == 0) return std::string();
  return Head(text, width - 1) + kMark;
}

std::string Padded(const std::string& text, std::size_t width, bool right) {
  const std::size_t columns = TextColumns(text);
  if (columns >= width) return text;
  const std::string pad(width - columns, ' ');
  return right ? pad + text : text + pad;
}

std::string Fixed(float value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, static_cast<double>(value));
  return text;
}

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fewest characters a shortened label keeps of what tells it apart.
constexpr std::size_t kFewestTelling = 4;

bool Separator(char c) { return c == '/' || c == '-' || c == '_' || c == '.' || c == ':'; }

enum Column : std::size_t { kUps, kUnit, kFlags, kIn, kOut, kBatt, kLoad, kCause, kAge, kColumns };

struct ColumnShape {
  const char* heading;
  bool right;
  std::size_t narrowest;  // when the screen is short of room; 0: never cut
};

constexpr ColumnShape kShapes[kColumns] = {
    {"UPS", true, 0},  {"UNIT", false, 6},       {"FLAGS", false, 5},
    {"IN V", true, 0}, {"OUT V", true, 0},       {"BATT V", true, 0},
    {"LOAD", true, 0}, {"LAST CAUSE", false, 6}, {"AGE", false, 0}};

// The order in which columns give way to a narrow screen.
constexpr Column kGiveWay[] = {kUnit, kFlags, kCause};

std::vector<std::string> Cells(const UnitRow& row, double now_s) {
  // A value the reply gave as no number is NaN here: no figure either.
  const auto value = [&](float v, int digits) {
    return row.has_values && std::isfinite(v) ? Fixed(v, digits) : std::string("-");
  };
  std::vector<std::string> cells(kColumns);
  cells[kUps] = std::to_string(row.data_id);
  cells[kUnit] = row.label;
  cells[kFlags] = row.flags.empty() ? "-" : row.flags;
  cells[kIn] = value(row.input_voltage, 1);
  cells[kOut] = value(row.output_voltage, 1);
  cells[kBatt] = value(row.battery_voltage, 2);
  cells[kLoad] = row.has_values && std::isfinite(row.load_percent)
                    ? Fixed(row.load_percent, 0) + "%"
                    : std::string("-");
  cells[kCause] = row.last_cause.empty() ? "-" : row.last_cause;
  cells[kAge] = row.last_record_at ? AgeWords(now_s - *row.last_record_at) : std::string("-");
  return cells;
}

std::string Joined(const std::vector<std::string>& cells, const ColumnWidths& widths,
                   std::size_t width) {
  std::string line;
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (c > 0) line += ' ';
    line += Padded(Cut(cells[c], widths[c]), widths[c], kShapes[c].right);
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return Cut(line, width);
}

// The hint over as many lines as it needs, broken at spaces; a "|" stays
// at the end of its line.
std::vector<std::string> Wrapped(const std::string& text, std::size_t width) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word == "|" && !words.empty()) {
      words.back() += " |";
    } else if (!word.empty()) {
      words.push_back(word);
    }
  }
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty() && TextColumns(line) + 1 + TextColumns(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  for (std::string& l : lines) l = Cut(l, width);
  return lines;
}

struct Layout {
  bool fits = false;
  std::size_t shown = 0;  // rows a page holds
  std::size_t pages = 1;
  std::vector<std::string> hint;
};

Layout Plan(std::size_t units, const TableView& view) {
  Layout layout;
  // Heading, a row, the line on pages, the blank line, the events.
  if (view.height < 4 + kMinEvents || view.width == 0) return layout;
  layout.fits = true;
  layout.hint = view.hint.empty() ? std::vector<std::string>() : Wrapped(view.hint, view.width);
  // The hint gives way first: a row of units matters more.
  if (view.height < 4 + kMinEvents + layout.hint.size()) layout.hint.clear();
  const std::size_t room = view.height - 2 - kMinEvents - layout.hint.size();
  if (units <= room) {
    layout.shown = units;
    return layout;
  }
  // Units on pages: the hint keeps one line, for a row more.
  std::size_t rows = room - 1;
  if (layout.hint.size() > 1) {
    rows += layout.hint.size() - 1;
    layout.hint = {Cut(view.hint, view.width)};
  }
  layout.shown = rows;
  layout.pages = (units + layout.shown - 1) / layout.shown;
  return layout;
}

std::vector<std::string> Compose(const std::vector<UnitRow>& rows, double now_s,
                                 const TableView& view, ColumnWidths& widths,
                                 std::vector<std::string>* labels_shown) {
  const Layout layout = Plan(rows.size(), view);
  if (!layout.fits) {
    if (view.height < 2) return {};
    std::vector<std::string> lines = {Cut("the table of units needs a larger screen than " +
                                              std::to_string(view.width) + " x " +
                                              std::to_string(view.height) + "; the events follow",
                                          view.width)};
    if (view.height > 2) lines.emplace_back();
    return lines;
  }
  std::vector<std::vector<std::string>> cells;
  for (const UnitRow& row : rows) cells.push_back(Cells(row, now_s));

  widths.resize(kColumns, 0);
  for (std::size_t c = 0; c < kColumns; ++c) {
    widths[c] = std::max(widths[c], TextColumns(kShapes[c].heading));
    for (const auto& row : cells) widths[c] = std::max(widths[c], TextColumns(row[c]));
  }
  // What is drawn: the widths seen, narrowed to the screen where they can.
  ColumnWidths drawn = widths;
  std::size_t total = kColumns - 1;
  for (std::size_t w : drawn) total += w;
  for (Column c : kGiveWay) {
    if (total <= view.width) break;
    const std::size_t give =
        std::min(total - view.width, drawn[c] - std::min(drawn[c], kShapes[c].narrowest));
    drawn[c] -= give;
    total -= give;
  }
  std::vector<std::string> labels;
  for (const UnitRow& row : rows) labels.push_back(row.label);
  labels = ShortLabels(labels, drawn[kUnit]);
  // Shortened, the labels may leave room to the others.
  drawn[kUnit] = TextColumns(kShapes[kUnit].heading);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    cells[i][kUnit] = labels[i];
    drawn[kUnit] = std::max(drawn[kUnit], TextColumns(labels[i]));
  }
  if (labels_shown != nullptr) *labels_shown = labels;

  std::vector<std::string> headings;
  for (const ColumnShape& shape : kShapes) headings.push_back(shape.heading);
  std::vector<std::string> lines = {Joined(headings, drawn, view.width)};
  const std::size_t page = view.page % layout.pages;
  const std::size_t first = page * layout.shown;
  const std::size_t last = std::min(rows.size(), first + layout.shown);
  for (std::size_t i = first; i < last; ++i) lines.push_back(Joined(cells[i], drawn, view.width));
  if (layout.pages > 1) {
    // The last page may be short: its lines are kept, blank.
    for (std::size_t i = last; i < first + layout.shown; ++i) lines.emplace_back();
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%g", UnitTable::kPageSeconds);
    lines.push_back(Cut("rows " + std::to_string(first + 1) + "–" + std::to_string(last) + " of " +
                            std::to_string(rows.size()) + " units (page " +
                            std::to_string(page + 1) + " of " + std::to_string(layout.pages) +
                            ", the pages turn every " + seconds + " s)",
                        view.width));
  }
  for (const std::string& line : layout.hint) lines.push_back(line);
  lines.emplace_back();
  return lines;
}

// The self-pipe of SIGWINCH, for the one table that follows its terminal.
int winch_fds[2] = {-1, -1};

void OnWinch(int) {
  const int saved = errno;
  const char byte = 'w';
  // A full pipe already says that the size changed.
  [[maybe_unused]] const ssize_t n = ::write(winch_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::size_t TextColumns(const std::string& text) {
  std::size_t columns = 0;
  for (char c : text) columns += Continuation(c) ? 0 : 1;
  return columns;
}

std::vector<std::string> ShortLabels(const std::vector<std::string>& labels, std::size_t width) {
  std::vector<std::string> out = labels;
  const auto too_long = [&](std::size_t i) { return TextColumns(out[i]) > width; };
  std::vector<std::size_t> long_ones;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (too_long(i)) long_ones.push_back(i);
  }
  if (long_ones.empty()) return out;
  const auto unique = [&](std::size_t i, const std::string& candidate) {
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (j != i && labels[j] != labels[i] && out[j] == candidate) return false;
    }
    return true;
  };
  // The last part of a path: "usb-FTDI_..." of "serial/by-id/usb-FTDI_...".
  for (std::size_t i : long_ones) {
    const std::size_t slash = out[i].find_last_of('/');
    if (slash == std::string::npos || slash + 1 == out[i].size()) continue;
    const std::string base = out[i].substr(slash + 1);
    bool clash = false;
    for (std::size_t j : long_ones) {
      const std::size_t other = labels[j].find_last_of('/');
      clash = clash || (j != i && labels[j] != labels[i] &&
                        labels[j].substr(other == std::string::npos ? 0 : other + 1) == base);
    }
    if (!clash && unique(i, base)) out[i] = base;
  }
  std::vector<std::size_t> still;
  for (std::size_t i : long_ones) {
    if (too_long(i)) still.push_back(i);
  }
  // What the long ones share at their start and end, cut at a separator,
  // is left out: what remains tells them apart.
  std::vector<std::string> distinct;
  for (std::size_t i : still) {
    if (std::find(distinct.begin(), distinct.end(), out[i]) == distinct.end()) {
      distinct.push_back(out[i]);
    }
  }
  if (distinct.size() >= 2) {
    std::size_t shortest = out[still[0]].size();
    for (std::size_t i : still) shortest = std::min(shortest, out[i].size());
    std::size_t prefix = 0;
    while (prefix < shortest && std::all_of(still.begin(), still.end(), [&](std::size_t i) {
             return out[i][prefix] == out[still[0]][prefix];
           })) {
      ++prefix;
    }
    // At a separator where there is one in it, else where they part (never
    // inside a character).
    const std::string& any = out[still[0]];
    const auto aligned_start = [&](std::size_t at) {
      std::size_t p = at;
      while (p > 0 && !Separator(any[p - 1])) --p;
      if (p > 0) return p;
      while (at > 0 && at < any.size() && Continuation(any[at])) --at;
      return at;
    };
    prefix = aligned_start(prefix);
    std::size_t suffix = 0;
    const auto end_char = [&](std::size_t i, std::size_t k) {
      return out[i][out[i].size() - 1 - k];
    };
    while (prefix + suffix < shortest &&
           std::all_of(still.begin(), still.end(), [&](std::size_t i) {
             return end_char(i, suffix) == end_char(still[0], suffix);
           })) {
      ++suffix;
    }
    {
      std::size_t s = suffix;
      while (s > 0 && !Separator(end_char(still[0], s - 1))) --s;
      if (s == 0) {
        while (suffix > 0 && Continuation(any[any.size() - suffix])) --suffix;
      } else {
        suffix = s;
      }
    }
    // A part that tells them apart is a few characters at the least: "pci-1"
    // rather than "1".
    const auto core_columns = [&] {
      std::size_t fewest = std::string::npos;
      for (std::size_t i : still) {
        fewest =
            std::min(fewest, TextColumns(out[i].substr(prefix, out[i].size() - prefix - suffix)));
      }
      return fewest;
    };
    while (prefix > 0 && core_columns() < kFewestTelling) prefix = aligned_start(prefix - 1);
    if (prefix + suffix > 0) {
      for (std::size_t i : still) {
        const std::string core = out[i].substr(prefix, out[i].size() - prefix - suffix);
        if (core.empty()) continue;
        out[i] = (prefix > 0 ? kMark : "") + core + (suffix > 0 ? kMark : "");
      }
    }
  }
  // Whatever is still too long: its start and its end, the middle left out;
  // else, should that not tell two apart, its end.
  std::vector<std::pair<std::size_t, std::string>> cut;
  for (std::size_t i : long_ones) {
    if (!too_long(i)) continue;
    const std::string whole = out[i];
    if (width < 3) {
      out[i] = Cut(whole, width);
      continue;
    }
    const std::size_t head = (width - 1) / 2;
    // A label whose start was left out already keeps its telling part first.
    out[i] = whole.rfind(kMark, 0) == 0 ? Cut(whole, width)
                                        : Head(whole, head) + kMark + Tail(whole, width - 1 - head);
    cut.emplace_back(i, whole);
  }
  std::vector<std::size_t> clashing;
  for (const auto& [i, whole] : cut) {
    if (!unique(i, out[i])) clashing.push_back(i);
  }
  for (const auto& [i, whole] : cut) {
    if (std::find(clashing.begin(), clashing.end(), i) != clashing.end()) {
      out[i] = kMark + Tail(whole, width - 1);
    }
  }
  return out;
}

std::vector<std::string> TableLines(const std::vector<UnitRow>& rows, double now_s,
                                    const TableView& view, ColumnWidths& widths) {
  return Compose(rows, now_s, view, widths, nullptr);
}

std::size_t TablePages(std::size_t units, const TableView& view) { return Plan(units, view).pages; }

bool TableFits(const TableView& view) { return Plan(2, view).fits; }

UnitTable::UnitTable(int fd, std::vector<UnitRow> rows, const TableView& view)
    : fd_(fd), rows_(std::move(rows)), view_(view) {
  std::lock_guard<std::mutex> lock(mutex_);
  DrawWhole(0);
}

UnitTable::~UnitTable() { StopWatching(); }

std::string UnitTable::LabelKeys(const std::vector<std::string>& labels) {
  std::string keys;
  for (std::size_t i = 0; i < labels.size() && i < rows_.size(); ++i) {
    const UnitRow& row = rows_[i];
    if (labels[i] == row.label || keyed_.count(row.data_id) != 0) continue;
    keyed_.insert(row.data_id);
    const std::string line = "ups " + std::to_string(row.data_id) + " (" + row.label + ") is " +
                             labels[i] + " in the table";
    events_.push_back(line);
    keys += line + "\n";
  }
  while (events_.size() > kKeptEvents) events_.pop_front();
  return keys;
}

void UnitTable::DrawWhole(double now_s) {
  TableView view = view_;
  view.page = static_cast<std::size_t>(std::floor(now_s / kPageSeconds));
  std::vector<std::string> labels;
  const std::vector<std::string> lines = Compose(rows_, now_s, view, widths_, &labels);
  top_lines_ = lines.size();
  // The margins go first: a region of the old size may not fit the new one.
  std::string bytes = "\x1b[r\x1b[H\x1b[2J";
  for (std::size_t i = 0; i < lines.size(); ++i) bytes += MoveTo(i + 1) + lines[i];
  // The lines below the table scroll on their own; the cursor waits at
  // their top.
  const std::size_t first = top_lines_ + 1;
  bytes +=
      "\x1b[" + std::to_string(first) + ";" + std::to_string(view_.height) + "r" + MoveTo(first);
  LabelKeys(labels);
  // The last events, as many as the lines below hold whole (a long one
  // wraps over more of them), the cursor's own line left below them; the
  // newest at least.
  const std::size_t below = view_.height > top_lines_ ? view_.height - top_lines_ : 1;
  const std::size_t room = below - 1;
  std::size_t from = events_.size();
  for (std::size_t used = 0; from > 0;) {
    const std::size_t width = std::max<std::size_t>(view_.width, 1);
    const std::size_t lines =
        std::max<std::size_t>(1, (TextColumns(events_[from - 1]) + width - 1) / width);
    if (used + lines > room && from < events_.size()) break;
    used += lines;
    --from;
  }
  for (std::size_t i = from; i < events_.size(); ++i) bytes += events_[i] + "\n";
  Write(bytes);
}

void UnitTable::Redraw(double now_s) {
  if (finished_) return;
  TableView view = view_;
  view.page = static_cast<std::size_t>(std::floor(now_s / kPageSeconds));
  std::vector<std::string> labels;
  const std::vector<std::string> lines = Compose(rows_, now_s, view, widths_, &labels);
  if (lines.size() != top_lines_) {
    DrawWhole(now_s);
    return;
  }
  std::string bytes = kSave;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bytes += MoveTo(i + 1) + kClearLine + lines[i];
  }
  bytes += kRestore;
  // A column that grew may have narrowed the labels.
  bytes += LabelKeys(labels);
  Write(bytes);
}

void UnitTable::Line(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(line);
  while (events_.size() > kKeptEvents) events_.pop_front();
  if (finished_) return;
  Write(line + "\n");
}

void UnitTable::Resize(std::size_t width, std::size_t height, double now_s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  view_.width = width;
  view_.height = height;
  DrawWhole(now_s);
}

void UnitTable::FollowTerminal() {
  if (watcher_.joinable()) return;
  if (::pipe2(winch_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(quit_, O_CLOEXEC) != 0) {
    ::close(winch_fds[0]);
    ::close(winch_fds[1]);
    winch_fds[0] = winch_fds[1] = -1;
    return;
  }
  struct sigaction action {};
  action.sa_handler = OnWinch;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, nullptr);
  watcher_ = std::thread([this] { Watch(); });
}

void UnitTable::Watch() {
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (TablePages(rows_.size(), view_) > 1) {
        // Woken at the next page's turn.
        const double now = SteadyNow();
        const double next = (std::floor(now / kPageSeconds) + 1) * kPageSeconds;
        timeout_ms = static_cast<int>((next - now) * 1000) + 1;
      }
    }
    pollfd fds[2] = {{winch_fds[0], POLLIN, 0}, {quit_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if (n > 0 && fds[0].revents != 0) {
      char drained[64];
      while (::read(winch_fds[0], drained, sizeof drained) > 0) {
      }
      if (const auto size = TerminalSize(fd_)) Resize(size->first, size->second, SteadyNow());
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Redraw(SteadyNow());
  }
}

void UnitTable::StopWatching() {
  if (!watcher_.joinable()) return;
  const char byte = 'q';
  [[maybe_unused]] const ssize_t n = ::write(quit_[1], &byte, 1);
  watcher_.join();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, nullptr);
  for (int* fds : {winch_fds, quit_}) {
    ::close(fds[0]);
    ::close(fds[1]);
    fds[0] = fds[1] = -1;
  }
}

void UnitTable::Finish() {
  StopWatching();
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
