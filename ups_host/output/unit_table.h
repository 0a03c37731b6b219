// Several units at a glance on a terminal: a table at the top of the screen,
// one row per unit, redrawn in place as polls end, and the events scrolling
// in the rest of the screen below it.
//
//   UNIT            FLAGS              IN V   OUT V  BATT V  LOAD  LAST CAUSE  AGE
//   ups 1 (normal)  OL STANDBY BEEPER  230.1  229.8    2.27   17%  -           0 s
//   ups 2 (silent)  -                      -      -       -     -  silent      -
//
// The table needs a terminal that keeps a scroll region (DECSTBM) and
// saves the cursor (DECSC/DECRC), as every VT100-compatible one does; the
// host uses it only on a terminal (see ups-host --lines).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ups_host {

struct UnitRow {
  std::uint32_t data_id = 0;
  std::string label;  // the unit's port or scenario
  std::string flags;  // the status words of its last record from the line; empty: none yet
  bool has_values = false;
  float input_voltage = 0;
  float output_voltage = 0;
  float battery_voltage = 0;
  float load_percent = 0;
  std::string last_cause;                // of its last poll without a record; empty: none
  std::optional<double> last_record_at;  // steady seconds of its last record from the line
};

// The heading and one row, the unit column `label_width` wide, each cut to
// `width` columns (no cut when 0).
std::string TableHeading(std::size_t label_width, std::size_t width);
std::string TableRow(const UnitRow& row, double now_s, std::size_t label_width, std::size_t width);
// The unit column's text of a row: "ups 1 (normal)", as lines name it.
std::string RowUnit(const UnitRow& row);

class UnitTable {
 public:
  // Draws the table on the terminal `fd` of `height` rows and `width`
  // columns and keeps the lines below it for the events.
  UnitTable(int fd, std::vector<UnitRow> rows, std::size_t width, std::size_t height);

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
  // Gives the whole screen back, the cursor below the last event; the
  // table stays on screen as it was last drawn.
  void Finish();
  // A write to the terminal failed (it went away).
  bool broken() const { return broken_.load(); }

  // The screen's size of `fd`; nothing when it is no terminal.
  static std::optional<std::pair<std::size_t, std::size_t>> TerminalSize(int fd);

 private:
  void Redraw(double now_s);
  void Write(const std::string& bytes);

  int fd_;
  std::vector<UnitRow> rows_;
  std::size_t width_;
  std::size_t height_;
  std::size_t label_width_ = 4;
  std::mutex mutex_;
  bool finished_ = false;
  std::atomic<bool> broken_{false};
};

}  // namespace ups_host
