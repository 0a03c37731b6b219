// What one unit's run saw, kept in memory as the lines go out and said once
// at the end: the polls and what became of them, how long the unit was on
// battery and on battery low, the battery and input voltages, and each
// battery test as the status flags showed it.
//
// Times are the host's steady clock in seconds, as the records came; a span
// (on battery, a test) runs from the first record from the line that showed
// it to the first one that did not, or to the last record of the run. Only
// records from the line count: a record restored from the cache is no
// reading, and a record without readable flags tells no state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ups_host/output/reading.h"

namespace ups_host {

// A battery test, from the first record with "test in progress" to the
// first without it.
struct BatteryTest {
  std::string started;  // local time of its first record
  double duration_s = 0;
  bool ended = false;  // false: still running at the run's last record
  float battery_start = 0;
  float battery_end = 0;  // of the first record after it, or the last during it
  float battery_min = 0;
  bool ended_on_battery_low = false;  // battery low showed when it ended
  // What the run knew of it: its kind ("quick", "timed 5 min", "until low",
  // "unknown"; empty when not told), whether it was under way at the run's
  // first reply, and whether it ended after a cancel command.
  std::string kind;
  bool in_progress_at_start = false;
  bool cancelled = false;
};

// "cancelled", "ended on battery low", "ended", "running at the last record".
std::string TestOutcomeName(const BatteryTest& test);

struct MinMax {
  bool seen = false;
  float first = 0;
  float last = 0;
  float min = 0;
};

struct RunSummary {
  long long polls = 0;  // records from the line and polls without a record
  long long line_records = 0;
  long long cache_records = 0;
  std::map<std::string, long long> no_record;  // by cause: "silent", "rejected", ...
  long long without_status = 0;                // records from the line without readable flags
  // Records from the line whose reply was not in the Q1 form, and what the
  // first of them was ("12 fields").
  long long not_q1_form = 0;
  std::string first_not_q1;
  double on_battery_s = 0;
  double battery_low_s = 0;
  MinMax battery_voltage;
  MinMax input_voltage;
  std::vector<BatteryTest> tests;
};

class RunTally {
 public:
  // A published record, as read: its suspect values count for nothing, and
  // its flags only when it has them.
  void Record(double at_s, const std::string& local_time, const Reading& reading);
  // A scheduled poll that ended without a record, by its cause's name.
  void NoRecord(const std::string& cause);
  // What the run knows of the test the last record began or ended.
  void NoteTest(const std::string& kind, bool in_progress_at_start, bool cancelled);

  const RunSummary& summary() const { return summary_; }

 private:
  RunSummary summary_;
  std::optional<double> last_at_;
  std::optional<StatusBits> last_status_;
  bool in_test_ = false;
  double test_start_ = 0;
};

// Whether most records from the line were replies of another form: the
// unit likely speaks another dialect.
bool MostlyOtherForm(const RunSummary& summary);

// The text line's words after "ups N: ", beginning "summary: ".
std::string SummaryWords(const RunSummary& summary);
// JSON members, each with a leading comma.
std::string SummaryJsonMembers(const RunSummary& summary);

}  // namespace ups_host
