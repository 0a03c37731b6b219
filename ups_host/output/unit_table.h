// Several units at a glance on a terminal: a table at the top of the screen,
// one row per unit, redrawn in place as polls end, and the events scrolling
// in the rest of the screen below it.
//
//   UPS UNIT    FLAGS                 IN V OUT V BATT V LOAD LAST CAUSE AGE
//     1 normal  OL STANDBY BEEPER    230.1 229.8   2.27  17% -          0 s
//     2 silent  -                        -     -      -    - silent     -
//   rows 1–2 of 40 units (page 1 of 20, the pages turn every 5 s)
//   type a command and Enter: [DATA_ID] quick | minutes:N | ...
//
// Every column is as wide as its widest value so far; when the screen is
// narrower, the unit's label, then its flags and its last cause give way,
// a cut cell ending in "…". A long port name is shortened to a label that
// stays unique among the units (the part that tells them apart), and a line
// among the events gives each shortened label's whole name once. When the
// units do not all fit above the events, the table shows a page of them at
// a time and says which. A resized screen is drawn again whole, the events
// last shown included.
//
// The table needs a terminal that keeps a scroll region (DECSTBM) and
// saves the cursor (DECSC/DECRC), as every VT100-compatible one does; the
// host uses it only on a terminal (see ups-host --lines).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ups_host {

struct UnitRow {
  std::uint32_t data_id = 0;
  std::string label;  // the unit's port or scenario, as its lines name it
  std::string flags;  // the status words of its last record from the line; empty: none yet
  bool has_values = false;
  float input_voltage = 0;
  float output_voltage = 0;
  float battery_voltage = 0;
  float load_percent = 0;
  std::string last_cause;                // of its last poll without a record; empty: none
  std::optional<double> last_record_at;  // steady seconds of its last record from the line
};

// What the screen gives the table.
struct TableView {
  std::size_t width = 80;
  std::size_t height = 24;
  std::size_t page = 0;  // the page shown when the rows do not all fit (wraps around)
  std::string hint;      // the line on the typed commands; empty: none
};

// The columns' widths so far: a column is never drawn narrower than a value
// it once held, so that the table does not jump as the flags come and go.
using ColumnWidths = std::vector<std::size_t>;

// The lines above the events, each at most `view.width` columns: the
// heading, the rows of the page shown, a line saying which rows those are
// when they are not all, the hint (over more lines when it is long), and a
// blank line. `widths` is read and widened.
std::vector<std::string> TableLines(const std::vector<UnitRow>& rows, double now_s,
                                    const TableView& view, ColumnWidths& widths);

// How many pages the rows take on a screen of `view` (1 when they all fit).
std::size_t TablePages(std::size_t units, const TableView& view);

// The screen is too small for even one row above the events.
bool TableFits(const TableView& view);

// Labels at most `width` columns each, one per label given: a label that
// fits as it is, else its last path part, else the part that tells it
// from the other long ones, cut with "…" where anything was left out.
// Labels that differ stay different wherever that fits in `width`.
std::vector<std::string> ShortLabels(const std::vector<std::string>& labels, std::size_t width);

// Terminal columns of UTF-8 text (a column a character).
std::size_t TextColumns(const std::string& text);

class UnitTable {
 public:
  // Draws the table on the terminal `fd` and keeps the lines below it for
  // the events; view.page is ignored (the pages turn by themselves).
  UnitTable(int fd, std::vector<UnitRow> rows, const TableView& view);
  ~UnitTable();
  UnitTable(const UnitTable&) = delete;
  UnitTable& operator=(const UnitTable&) = delete;

  // Updates the unit's row (found by data id) and redraws the table.
  template <typename Change>
  void Update(std::uint32_t data_id, double now_s, Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (UnitRow& row : rows_) {
      if (row.data_id == data_id) change(row);
    }
    Redraw(now_s);
  }
  // An event line, scrolling below the table.
  void Line(const std::string& line);
  // The screen's new size: everything drawn again, the table, then the
  // last events as many as the lines below it hold.
  void Resize(std::size_t width, std::size_t height, double now_s);
  // From now on a SIGWINCH resizes the table to the terminal's new size,
  // and the pages turn (and the ages grow) also between polls.
  void FollowTerminal();
  // Gives the whole screen back, the cursor below the last event; the
  // table stays on screen as it was last drawn.
  void Finish();
  // A write to the terminal failed (it went away).
  bool broken() const { return broken_.load(); }

  // The screen's size of `fd`; nothing when it is no terminal.
  static std::optional<std::pair<std::size_t, std::size_t>> TerminalSize(int fd);

  // How long a page stays before the next one.
  static constexpr double kPageSeconds = 5;

 private:
  void DrawWhole(double now_s);
  void Redraw(double now_s);
  // One line a label that is shown shortened, the first time it is.
  std::string LabelKeys(const std::vector<std::string>& labels);
  void Write(const std::string& bytes);
  void Watch();
  void StopWatching();

  int fd_;
  std::vector<UnitRow> rows_;
  TableView view_;
  ColumnWidths widths_;
  std::size_t top_lines_ = 0;  // drawn above the events
  std::deque<std::string> events_;
  std::set<std::uint32_t> keyed_;  // units whose whole name was given
  std::mutex mutex_;
  bool finished_ = false;
  std::atomic<bool> broken_{false};
  std::thread watcher_;
  int quit_[2] = {-1, -1};
};

}  // namespace ups_host
