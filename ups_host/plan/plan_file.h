// The plan file: TOML, written by hand, with comments. Read whole and
// checked before anything is sent to a unit; every fault is refused with the
// file, line and column and what was expected there. docs/bench.md shows
// every key; docs/examples/ has plans to start from.
//
//   name = "230 V standby units"        # required
//   expected_runtime = "12m"            # optional: the runtime the figures compare with
//
//   [[step]]                            # one or more, run in this order
//   kind = "settle"                     # settle, quick-test, timed-test, until-low,
//   duration = "1m"                     # prompt, recharge (keys: see the table below)
//
//   [[criterion]]                       # one or more
//   kind = "output-voltage"
//   on = "battery"
//   within_percent = 5
//   steps = ["until-low"]               # optional: every step
//
// Durations are strings of a decimal number and a unit: "45s", "2m", "1.5h".
#pragma once

#include <string>

#include "ups_host/plan/plan.h"

namespace ups_host {

// Reads and checks the plan at `path`. Throws UsageError, naming the file
// and the place ("plan.toml:12:10: ..."), for a file that cannot be read,
// does not parse, names an unknown step, criterion or key, or gives a value
// of the wrong kind or out of range.
Plan LoadPlan(const std::string& path);

// The same for a plan's text, `path` naming it in messages.
Plan ParsePlan(const std::string& text, const std::string& path);

// "90s" -> 90, "2m" -> 120, "1.5h" -> 5400: a decimal number above 0 with
// the unit s, m or h, at most a week. Nothing for any other text.
std::optional<double> ParsePlanDuration(const std::string& text);

}  // namespace ups_host
