// The verdict of a plan on one unit: each criterion passed, failed (with the
// value measured, the limit and when it was crossed) or not measured (why),
// never passed by default; and the figures a technician expects.
//
// A reading is on battery when its flags show utility fail or a battery
// test, on line otherwise. A criterion takes only the values a verdict may
// use (PlanPollOf): it is not measured when none of the readings in its
// steps has one, or fewer than half of them do. A step it names that was not
// run (or was skipped) leaves it not measured, unless what was measured
// already failed it.
//
// The unit passes only when every criterion passed and every step ran;
// it failed when a criterion failed; otherwise its verdict is incomplete.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ups_host/plan/plan_run.h"

namespace ups_host {

enum class CriterionResult { kPass, kFail, kNotMeasured };
// "pass", "fail", "not measured".
const char* CriterionResultName(CriterionResult result);

struct CriterionOutcome {
  const PlanCriterion* criterion = nullptr;
  CriterionResult result = CriterionResult::kNotMeasured;
  std::string limit;     // "218.5 V to 241.5 V (230 V ± 5 %)"
  std::string measured;  // "219.2 V to 231.0 V in 40 readings"; on a fail the value that crossed
  std::string reason;    // not measured: why
  std::optional<double> value;  // the value that decided it (the first that crossed on a fail)
  std::string crossed_at;       // fail: local time of the reading that crossed the limit
  // The limits as numbers on the record field they bound ("output_voltage",
  // as the readings give it), for the report's charts; nothing for a
  // criterion of no such field (runtime, no-fault, line-records).
  const char* field = nullptr;
  std::optional<double> low;
  std::optional<double> high;
};

struct PlanFigures {
  std::optional<double> runtime_s;        // test start to battery low
  std::optional<double> runtime_load;     // the mean load (%) while it ran
  bool runtime_at_least = false;          // the test ended without battery low: a lower bound
  std::optional<double> quick_test_drop;  // battery V, first to last reading of the quick test
  std::optional<double> recharge_s;       // until the battery was back to its level
  std::optional<double> expected_runtime_s;
};

enum class VerdictResult { kPassed, kFailed, kIncomplete };
// "passed", "failed", "incomplete".
const char* VerdictResultName(VerdictResult result);

// The unit's ratings as it told them (the F answer).
struct UnitRatings {
  std::optional<double> voltage;
  std::optional<double> frequency;
};

struct Verdict {
  VerdictResult result = VerdictResult::kIncomplete;
  std::vector<CriterionOutcome> criteria;
  PlanFigures figures;
  std::string ended_early;  // the reason the plan did not run whole
};

Verdict Evaluate(const PlanRunner& run, const UnitRatings& ratings);

// The lines the run prints at its end: one per criterion, the figures, and
// the verdict; each an event of the unit.
std::vector<HostEvent> VerdictEvents(const PlanRunner& run, const Verdict& verdict);

// The verdict as one JSON object: plan, verdict, steps, criteria, figures.
std::string VerdictJson(const PlanRunner& run, const Verdict& verdict);

// "output-voltage on battery, runtime": the criteria that failed.
std::string FailedCriteria(const Verdict& verdict);

}  // namespace ups_host
