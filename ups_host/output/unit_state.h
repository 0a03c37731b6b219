// Changes of a unit's state, read from the status flags of its replies: each
// change is one event, once, when the first reply that shows it comes in.
// The first reply of a run tells the state the unit is in (on battery,
// battery low, ...) as events too, and a reply whose flags cannot be read
// changes nothing.
//
// | flag             | set              | cleared               |
// |------------------|------------------|-----------------------|
// | on_battery       | "on battery"     | "back on line"        |
// | battery_low      | "battery low"    | "battery low cleared" |
// | ups_failed       | "ups fault"      | "ups fault cleared"   |
// | test_in_progress | "test started"   | "test ended"          |
// | shutdown_active  | "shutdown active"| "shutdown cleared"    |
// | bypass_boost     | "bypass/boost on"| "bypass/boost off"    |
// | beeper_on        | "beeper on"      | "beeper off"          |
//
// The beeper is told only once it changes: being on is not news.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ups_host/output/status_bits.h"

namespace ups_host {

struct StateChange {
  std::string name;     // the event's name, from the table above
  std::string flag;     // the JSON key of the flag, e.g. "on_battery"
  bool set = false;     // the flag's new value
  std::string message;  // the words of the text line, e.g. "on battery (utility fail)"
  std::string members;  // further JSON members, each with a leading comma
};

// What changed from `before` (nothing: the first reply of the run) to `now`,
// in the table's order.
std::vector<StateChange> StatusChanges(const std::optional<StatusBits>& before,
                                       const StatusBits& now);

// A battery test as the flags show it: from the first reply with the test
// flag set to the first without it.
struct BatteryTestOutcome {
  bool started = false;               // a reply showed the test flag
  bool ended = false;                 // and a later one showed it cleared
  double duration_s = 0;              // from the first reply with the flag to the first without
  float battery_start = 0;            // V, the battery voltage of the first reply of the test
  float battery_end = 0;              // V, of the reply that ended it (or the last one seen)
  float battery_min = 0;              // V, the least while it ran, the end included
  bool battery_low = false;           // the battery-low flag came up while it ran
  bool ended_on_battery_low = false;  // the reply that ended it had battery low set
};

// " after 12 s, battery 2.15 V to 1.89 V, least 1.89 V, ended on battery low",
// for the text line of the event that ends the test.
std::string TestOutcomeWords(const BatteryTestOutcome& outcome);
// ,"duration_s":12.0,"battery_start":2.15,"battery_end":1.89,"battery_min":1.89,
// "battery_low":true,"ended_on_battery_low":true
std::string TestOutcomeMembers(const BatteryTestOutcome& outcome);

// Follows the flags and battery voltage of each record from the line.
class BatteryTestWatch {
 public:
  // `seconds`: the time of the record on any steady clock.
  void Observe(double seconds, const StatusBits& bits, float battery_voltage);
  // The last test seen in this run (started or not).
  const BatteryTestOutcome& outcome() const { return outcome_; }
  bool running() const { return running_; }

 private:
  BatteryTestOutcome outcome_;
  bool running_ = false;
  double started_at_ = 0;
};

}  // namespace ups_host
