// Room plan/: acceptance plans (the plan file, its steps run on a unit, the
// criteria and the verdict). May use unit/ (the commands a step sends) and
// output/ (status flags, records, events).
//
// An acceptance plan as a plan file gives it: steps run in order on every
// unit of the run, and criteria evaluated on the readings of the steps they
// name. Every duration is in seconds here; the file writes them with a unit
// ("90s", "5m", "1.5h").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ups_host {

enum class StepKind { kSettle, kQuickTest, kTimedTest, kUntilLow, kPrompt, kRecharge };

// "settle", "quick-test", "timed-test", "until-low", "prompt", "recharge".
const char* StepKindName(StepKind kind);

// The flags a prompt waits for.
enum class PromptFlags { kOnBattery, kBackOnLine };
// "on battery", "back on line".
const char* PromptFlagsName(PromptFlags flags);

struct PlanStep {
  StepKind kind = StepKind::kSettle;
  std::string name;    // unique in the plan; the kind when the file gives none
  double limit_s = 0;  // the step's own time limit
  // settle: how long; recharge: the most it waits for `level_v`.
  double duration_s = 0;
  unsigned minutes = 0;                         // timed-test: 1 to 99
  double start_within_s = 30;                   // battery tests: the flags show the test by then
  std::string text;                             // prompt: what the technician is asked to do
  PromptFlags until = PromptFlags::kOnBattery;  // prompt
  std::optional<double> level_v;                // recharge: battery voltage back to this
  int line = 0;                                 // where the file gives it
  int column = 0;
};

enum class CriterionKind {
  kOutputVoltage,
  kInputFrequency,
  kLoad,
  kBatteryAfterQuickTest,
  kRuntime,
  kTemperature,
  kNoFault,
  kLineRecords,
};

// "output-voltage", "input-frequency", "load", "battery-after-quick-test",
// "runtime", "temperature", "no-fault", "line-records".
const char* CriterionKindName(CriterionKind kind);

// Which readings of its steps an output-voltage criterion takes.
enum class Supply { kLine, kBattery };

struct PlanCriterion {
  CriterionKind kind = CriterionKind::kNoFault;
  std::string name;                // unique; the kind (and the supply) when the file gives none
  std::vector<std::string> steps;  // the steps whose readings it takes; empty: every step
  Supply on = Supply::kLine;       // output-voltage
  double within_percent = 0;       // output-voltage, input-frequency: of the rating
  std::optional<double> nominal;   // in place of the unit's rating
  double at_most = 0;              // load (%), temperature (°C)
  double at_least = 0;             // battery (V), line-records (%)
  double at_least_s = 0;           // runtime
  int cells = 0;                   // battery: 0 compares the reading as sent, else per cell
  int line = 0;
  int column = 0;
};

struct Plan {
  std::string name;
  std::string file;                          // as given on the command line
  std::string text;                          // the file's content, stored with the run
  std::optional<double> expected_runtime_s;  // the runtime the plan expects, for the figure
  std::vector<PlanStep> steps;
  std::vector<PlanCriterion> criteria;
};

// "90 s", "5 min", "1 h 30 min": a duration as the plan's lines say it.
std::string DurationWords(double seconds);

}  // namespace ups_host
