/*
 * Compares the status flags of successive replies to make named events, and follows a battery test
 * through the same flags to sum up its time and voltages. StatusChanges keeps no state, so its
 * caller must hand in the flags of the reply before. BatteryTestWatch does keep state between
 * calls and needs the records in the order they came. The two text functions only format the
 * outcome it has gathered.
 */
#include "ups_host/output/unit_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ups_host/output/record_format.h"

namespace ups_host {
namespace {

struct Watched {
  bool StatusBits::*member;
  const char* flag;
  const char* set_name;
  const char* set_words;
  const char* clear_name;
  const char* clear_words;
  bool told_at_start;  // whether the first reply tells it when set
};

// The order of the rows is the order in which StatusChanges returns events that come in one reply.
// The standby flag has no row, so its change makes no event.
constexpr Watched kWatched[] = {
    {&StatusBits::on_battery, "on_battery", "on battery", "on battery (utility fail)",
     "back on line", "back on line (mains back)", true},
    {&StatusBits::battery_low, "battery_low", "battery low", "battery low", "battery low cleared",
     "battery low cleared", true},
    {&StatusBits::ups_failed, "ups_failed", "ups fault", "UPS fault", "ups fault cleared",
     "UPS fault cleared", true},
    {&StatusBits::test_in_progress, "test_in_progress", "test started",
     "battery test started (test in progress)", "test ended",
     "battery test ended (test flag cleared)", true},
    {&StatusBits::shutdown_active, "shutdown_active", "shutdown active", "shutdown active",
     "shutdown cleared", "shutdown cleared", true},
    {&StatusBits::bypass_boost, "bypass_boost", "bypass/boost on", "bypass/boost active",
     "bypass/boost off", "bypass/boost ended", true},
    {&StatusBits::beeper_on, "beeper_on", "beeper on", "beeper on", "beeper off", "beeper off",
     false},
};

}  // namespace

std::vector<StateChange> StatusChanges(const std::optional<StatusBits>& before,
                                       const StatusBits& now) {
  std::vector<StateChange> changes;
  for (const Watched& w : kWatched) {
    const bool value = now.*w.member;
    // With a reply before, equal values are skipped; without one, only set flags marked
    // `told_at_start` pass. A first reply with on_battery and beeper_on set thus gives "on
    // battery" alone.
    if (before ? (*before).*w.member == value : !(value && w.told_at_start)) continue;
    StateChange change;
    change.name = value ? w.set_name : w.clear_name;
    change.flag = w.flag;
    change.set = value;
    change.message = value ? w.set_words : w.clear_words;
    changes.push_back(std::move(change));
  }
  return changes;
}

std::string TestOutcomeWords(const BatteryTestOutcome& o) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.0f", o.duration_s);
  return std::string(" after ") + seconds + " s, battery " + ShortestFloat(o.battery_start) +
         " V to " + ShortestFloat(o.battery_end) + " V, least " + ShortestFloat(o.battery_min) +
         " V" + (o.ended_on_battery_low ? ", ended on battery low" : "");
}

std::string TestOutcomeMembers(const BatteryTestOutcome& o) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", o.duration_s);
  return std::string(",\"duration_s\":") + seconds +
         ",\"battery_start\":" + JsonFloat(o.battery_start) +
         ",\"battery_end\":" + JsonFloat(o.battery_end) +
         ",\"battery_min\":" + JsonFloat(o.battery_min) +
         ",\"battery_low\":" + (o.battery_low ? "true" : "false") +
         ",\"ended_on_battery_low\":" + (o.ended_on_battery_low ? "true" : "false");
}

// The reply that clears the flag is still measured, since `running_` drops only in the last step.
// Flag set at 100 s with 2.15 V and cleared at 112 s with 1.89 V: duration 12, end and least 1.89.
void BatteryTestWatch::Observe(double seconds, const StatusBits& bits, float battery_voltage) {
  if (bits.test_in_progress && !running_) {
    running_ = true;
    started_at_ = seconds;
    // A new test wipes the figures of the one before, which stay readable until then.
    outcome_ = BatteryTestOutcome();
    outcome_.started = true;
    outcome_.battery_start = battery_voltage;
    outcome_.battery_min = battery_voltage;
  }
  if (!outcome_.started) return;
  // A battery voltage that was no number (NaN) leaves the figures as they were.
  if (running_ && std::isfinite(battery_voltage)) {
    // When the test's first voltage was NaN, the first finite one takes its place; comparing with
    // NaN is false, so the least needs the same check.
    if (!std::isfinite(outcome_.battery_start)) outcome_.battery_start = battery_voltage;
    if (!std::isfinite(outcome_.battery_min) || battery_voltage < outcome_.battery_min)
      outcome_.battery_min = battery_voltage;
    outcome_.battery_end = battery_voltage;
  }
  if (running_) {
    outcome_.duration_s = seconds - started_at_;
    // Stays set once seen, unlike `ended_on_battery_low`, which takes the ending reply's flag
    // alone.
    if (bits.battery_low) outcome_.battery_low = true;
  }
  if (!bits.test_in_progress && running_) {
    running_ = false;
    outcome_.ended = true;
    outcome_.ended_on_battery_low = bits.battery_low;
  }
}

}  // namespace ups_host
