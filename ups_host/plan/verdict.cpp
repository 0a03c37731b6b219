/*
 * Judges a run from the polls its steps stored, and puts the outcome into words and JSON. Evaluate
 * passes each criterion to EvaluateOne, which picks the steps with StepsOf and measures them
 * through Range, LeastOfSteps or a count of its own; the results are then combined and the plan's
 * figures worked out. A fail seen in the readings stands even when other steps did not run, while
 * a pass needs each chosen step to have run. VerdictEvents and VerdictJson read the finished
 * Verdict together with the run, whose plan and records must still exist.
 */
#include "ups_host/plan/verdict.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "ups_host/output/record_format.h"

namespace ups_host {
namespace {

std::string Num(double v) { return ShortestFloat(static_cast<float>(v)); }
// One decimal, with halves rounded away from zero: 97.25 becomes 97.3. For words; limits are
// compared unrounded.
std::string Round1(double v) { return Num(std::round(v * 10) / 10); }
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A test counts as battery use even when the on-battery flag is not set. A poll without flags
// gives false, so a caller that wants "on line" must check the flags first, as Range does.
bool OnBattery(const PlanPoll& p) {
  return p.flags && (p.flags->on_battery || p.flags->test_in_progress);
}

// The steps a criterion names, every step when it names none.
std::vector<const StepRecord*> StepsOf(const PlanCriterion& c, const PlanRunner& run) {
  std::vector<const StepRecord*> steps;
  // The result follows the order of the run, not the order of names in the criterion, and points
  // into the run's own records.
  for (const StepRecord& s : run.steps()) {
    if (c.steps.empty() ||
        std::find(c.steps.begin(), c.steps.end(), s.step->name) != c.steps.end()) {
      steps.push_back(&s);
    }
  }
  return steps;
}

// Why a criterion is not measured when a step it names did not run: "step
// "recharge" not run"; empty when each ran.
std::string NotRun(const std::vector<const StepRecord*>& steps) {
  std::string names;
  for (const StepRecord* s : steps) {
    // A failed step did run, so the readings it gave are still judged; a skipped one counts as not
    // run.
    if (s->result != StepResult::kNotRun && s->result != StepResult::kSkipped) continue;
    names += (names.empty() ? "" : ", ") + Quoted(s->step->name) + " " + StepResultName(s->result);
  }
  return names.empty() ? names : "step " + names;
}

// A criterion that nothing measured failed: passed, unless `why_not` says
// why it is not measured.
void PassUnless(CriterionOutcome& out, const std::string& why_not) {
  // LeastOfSteps notes the time of its least value before it knows the result; a criterion that
  // did not fail has no crossing to show.
  out.crossed_at.clear();
  if (why_not.empty()) {
    out.result = CriterionResult::kPass;
  } else {
    out.reason = why_not;
  }
}

using Field = std::optional<double> PlanPoll::*;

// A range criterion: every usable value of the readings `in` takes within
// [low, high]. Fails at the first that is not.
void Range(CriterionOutcome& out, const std::vector<const StepRecord*>& steps,
           const std::function<bool(const PlanPoll&)>& in, Field field, std::optional<double> low,
           std::optional<double> high, const std::string& unit) {
  // Candidates are the readings that the criterion is about; usable ones also have the field. The
  // difference shows how much was lost to suspect values.
  std::size_t candidates = 0, usable = 0;
  double least = 0, most = 0;
  for (const StepRecord* s : steps) {
    for (const PlanPoll& p : s->polls) {
      // A record alone is not enough: a reply outside the Q1 form has no flags, so it cannot be
      // placed on line or on battery.
      if (!p.record || !p.flags || !in(p)) continue;
      ++candidates;
      if (!(p.*field)) continue;
      const double v = *(p.*field);
      // The first usable value sets both ends, so the starting zeros never show up as a measured
      // value.
      least = usable == 0 ? v : std::min(least, v);
      most = usable == 0 ? v : std::max(most, v);
      ++usable;
      // The first value outside is kept with its time while the loop goes on to complete the
      // spread. With 218.5 to 241.5 allowed, readings of 230, 215 and 210 report 215, and a spread
      // of 210 to 230.
      if (out.result != CriterionResult::kFail && ((low && v < *low) || (high && v > *high))) {
        out.result = CriterionResult::kFail;
        out.value = v;
        out.crossed_at = p.time;
      }
    }
  }
  if (usable > 0) {
    out.measured = Num(least) + " " + unit + " to " + Num(most) + " " + unit + " in " +
                   std::to_string(usable) + (usable == 1 ? " reading" : " readings");
  }
  // Returns before the checks below: too few values or a step not run cannot undo a value seen
  // outside the limits.
  if (out.result == CriterionResult::kFail) {
    out.measured =
        Num(*out.value) + " " + unit + " at " + out.crossed_at + " (" + out.measured + ")";
    return;
  }
  std::string why_not = NotRun(steps);
  if (why_not.empty() && usable == 0) {
    why_not = candidates == 0 ? "no reading in its steps"
                              : "no usable value in " + std::to_string(candidates) + " readings";
  } else if (why_not.empty() && usable * 2 < candidates) {
    why_not = "too few usable values: " + std::to_string(usable) + " of " +
              std::to_string(candidates) + " readings";
  }
  // One value stands for the whole spread: the least when there is a low limit alone, otherwise
  // the most.
  if (why_not.empty()) out.value = low && !high ? least : most;
  PassUnless(out, why_not);
}

// What one step gives a criterion measured once a step: its value, said as
// `measured`, from the reading at `time`; or, with no value, why not.
struct StepMeasure {
  std::optional<double> value;
  std::string measured;
  std::string time;
  // Read directly after the step's name, so it is worded to follow it, as "not run" or "showed no
  // test".
  std::string none;
};

// Such a criterion (the battery after a quick test, a runtime): the least
// value of its steps, at least `at_least`; a fail's words end with
// `crossed` of its time.
void LeastOfSteps(CriterionOutcome& out, const std::vector<const StepRecord*>& steps,
                  const std::function<StepMeasure(const StepRecord&)>& measure, double at_least,
                  const std::function<std::string(const std::string&)>& crossed) {
  // Holds the words of the last step that gave no value. One such step prevents a pass but not a
  // fail by another.
  std::string not_measured;
  for (const StepRecord* s : steps) {
    const StepMeasure m = measure(*s);
    if (!m.value) {
      not_measured = "step " + Quoted(s->step->name) + " " + m.none;
      continue;
    }
    // Strictly less, so of equal values the earliest step's is kept, with its words and time.
    if (!out.value || *m.value < *out.value) {
      out.value = m.value;
      out.measured = m.measured;
      out.crossed_at = m.time;
    }
  }
  // The least value decides for all steps: with 600 s required, runtimes of 900 s and 540 s fail
  // on the 540 s.
  if (out.value && *out.value < at_least) {
    out.result = CriterionResult::kFail;
    out.measured += crossed(out.crossed_at);
    return;
  }
  // Passes when each step gave a value. The last case is for a criterion with no steps to measure
  // at all.
  PassUnless(out, !not_measured.empty() ? not_measured
                  : out.value           ? ""
                                        : "nothing measured in its steps");
}

void Within(CriterionOutcome& out, const PlanCriterion& c,
            const std::vector<const StepRecord*>& steps, std::optional<double> rating,
            const char* rating_name, const std::string& unit,
            const std::function<bool(const PlanPoll&)>& in, Field field) {
  // A nominal in the plan goes before the rating the unit told; with neither there is nothing to
  // compare with, and the criterion stays not measured.
  const std::optional<double> nominal = c.nominal ? c.nominal : rating;
  if (!nominal) {
    out.reason =
        std::string("the unit told no ") + rating_name + " and the criterion gives no nominal";
    return;
  }
  // 230 V within 5 % gives 218.5 V to 241.5 V. The words show the limits rounded to one decimal,
  // while Range compares with the unrounded ones.
  const double low = *nominal * (1 - c.within_percent / 100);
  const double high = *nominal * (1 + c.within_percent / 100);
  out.limit = Round1(low) + " " + unit + " to " + Round1(high) + " " + unit + " (" + Num(*nominal) +
              " " + unit + " ± " + Num(c.within_percent) + " %" +
              (c.nominal ? "" : std::string(", the unit's ") + rating_name) + ")";
  out.low = low;
  out.high = high;
  Range(out, steps, in, field, low, high, unit);
}

// The runtime of a battery test step: to battery low, or at least its length.
struct Runtime {
  double seconds = 0;
  // Set when no battery low was seen, so that `seconds` is a lower bound and not the runtime
  // itself.
  bool at_least = false;
  std::optional<double> mean_load;
};

std::optional<Runtime> RuntimeOf(const StepRecord& s) {
  // The test never showed in the flags, so there is no runtime, not one of zero.
  if (!s.test_started) return std::nullopt;
  Runtime r;
  // Battery low ends the runtime even when the test went on after it; without it the test's end
  // counts, and then the step's, for a test still running at its limit. Seen at 5 s, low at 485 s
  // and over at 490 s, the runtime is 480 s.
  const double end = s.battery_low_at ? *s.battery_low_at : s.test_ended ? *s.test_ended : s.end;
  r.seconds = end - *s.test_started;
  r.at_least = !s.battery_low_at;
  double sum = 0;
  int n = 0;
  for (const PlanPoll& p : s.polls) {
    // Takes the loads between the two ends while the battery was in use. The poll that showed the
    // test over falls out here when the unit is back on line, as its load was not the battery's.
    if (p.t < *s.test_started || p.t > end || !p.load || !OnBattery(p)) continue;
    sum += *p.load;
    ++n;
  }
  // A plain mean, each reading weighing the same; left empty when no load was usable.
  if (n > 0) r.mean_load = sum / n;
  return r;
}

// The battery readings of a quick test while its flag was set.
std::vector<const PlanPoll*> TestReadings(const StepRecord& s) {
  // Pointers into the step's own polls, in time order, so front and back are the first and last
  // reading under test.
  std::vector<const PlanPoll*> readings;
  for (const PlanPoll& p : s.polls) {
    if (p.flags && p.flags->test_in_progress && p.battery_voltage) readings.push_back(&p);
  }
  return readings;
}

// Each kind sets its limit and field for display and leaves the result to one of the measures. An
// outcome with neither a pass nor a fail keeps its reason.
CriterionOutcome EvaluateOne(const PlanCriterion& c, const PlanRunner& run,
                             const UnitRatings& ratings) {
  CriterionOutcome out;
  out.criterion = &c;
  const std::vector<const StepRecord*> steps = StepsOf(c, run);
  // Takes readings on line and on battery alike; Range still leaves out polls without flags.
  const auto any = [](const PlanPoll&) { return true; };
  switch (c.kind) {
    case CriterionKind::kOutputVoltage:
      out.field = "output_voltage";
      // Keeps the readings whose supply is the one the criterion names, so one plan can judge the
      // voltage on line and on battery apart.
      Within(
          out, c, steps, ratings.voltage, "rated voltage", "V",
          [&c](const PlanPoll& p) { return OnBattery(p) == (c.on == Supply::kBattery); },
          &PlanPoll::output_voltage);
      break;
    case CriterionKind::kInputFrequency:
      out.field = "input_frequency";
      // Readings on battery or under test are left out, so a mains failure or a test in the same
      // step does not count against the frequency.
      Within(
          out, c, steps, ratings.frequency, "rated frequency", "Hz",
          [](const PlanPoll& p) { return !OnBattery(p); }, &PlanPoll::input_frequency);
      break;
    case CriterionKind::kLoad:
      out.limit = "at most " + Num(c.at_most) + " %";
      out.field = "output_load_percent";
      out.high = c.at_most;
      Range(out, steps, any, &PlanPoll::load, std::nullopt, c.at_most, "%");
      break;
    case CriterionKind::kTemperature:
      out.limit = "at most " + Num(c.at_most) + " °C";
      out.field = "temperature";
      out.high = c.at_most;
      Range(out, steps, any, &PlanPoll::temperature, std::nullopt, c.at_most, "°C");
      break;
    case CriterionKind::kBatteryAfterQuickTest: {
      // Without a cell count the reading is taken as it is, by dividing and multiplying by 1.
      const double cells = c.cells > 0 ? c.cells : 1;
      out.field = "battery_voltage";
      // The bound is scaled up to the field as the unit sends it, while the value is scaled down:
      // 2 V per cell with 12 cells gives a low of 24 V, and a reading of 25.2 V gives a value of
      // 2.1.
      out.low = c.at_least * cells;  // the reading as sent
      out.limit = "at least " + Num(c.at_least) +
                  (c.cells > 0 ? " V per cell (the reading over " + std::to_string(c.cells) +
                                 (c.cells == 1 ? " cell)" : " cells)")
                           : " V");
      // The measured words already hold the time of the reading, so the words for a crossing are
      // empty.
      LeastOfSteps(
          out, steps,
          [&c, cells](const StepRecord& s) {
            StepMeasure m;
            const auto readings = TestReadings(s);
            if (readings.empty()) {
              m.none = s.result == StepResult::kNotRun
                           ? "not run"
                           : "gave no usable battery reading while the test ran";
              return m;
            }
            // The last reading under test, when the battery has carried the load longest. Readings
            // after the flag cleared are already left out.
            const PlanPoll& last = *readings.back();
            m.value = *last.battery_voltage / cells;
            m.time = last.time;
            m.measured = Num(*m.value) + (c.cells > 0 ? " V per cell" : " V") + " at " + m.time;
            return m;
          },
          c.at_least, [](const std::string&) { return std::string(); });
      break;
    }
    case CriterionKind::kRuntime: {
      out.limit = "at least " + DurationWords(c.at_least_s);
      LeastOfSteps(
          out, steps,
          [&c](const StepRecord& s) {
            StepMeasure m;
            const auto r = RuntimeOf(s);
            if (!r) {
              m.none = s.result == StepResult::kNotRun ? "not run" : "showed no test";
            } else if (r->at_least && r->seconds < c.at_least_s) {
              m.none = "ended after " + DurationWords(r->seconds) + " without battery low";
            } else {
              m.value = r->seconds;
              m.measured =
                  (r->at_least ? "more than " : "") + DurationWords(r->seconds) +
                  (r->mean_load ? " at a mean load of " + Round1(*r->mean_load) + " %" : "");
              // The time is filled in for a test that reached battery low. A runtime that fails
              // has one, because a short lower bound was turned away above, so the words added for
              // a fail have their time.
              for (const PlanPoll& p : s.polls) {
                if (s.battery_low_at && p.t == *s.battery_low_at) m.time = p.time;
              }
            }
            return m;
          },
          c.at_least_s, [](const std::string& time) { return " (battery low at " + time + ")"; });
      break;
    }
    case CriterionKind::kNoFault: {
      out.limit = "no \"UPS fault\" flag";
      std::size_t readings = 0;
      for (const StepRecord* s : steps) {
        for (const PlanPoll& p : s->polls) {
          if (!p.flags) continue;
          ++readings;
          // Keeps the time of the first fault; later ones change nothing.
          if (p.flags->ups_failed && out.result != CriterionResult::kFail) {
            out.result = CriterionResult::kFail;
            out.crossed_at = p.time;
            out.measured = "UPS fault at " + p.time;
          }
        }
      }
      // A fault seen is a fail even when another of the steps did not run, so this comes before
      // the reasons for not measuring.
      if (out.result == CriterionResult::kFail) break;
      out.measured = "no fault in " + std::to_string(readings) + " readings";
      const std::string not_run = NotRun(steps);
      PassUnless(out, !not_run.empty() ? not_run
                      : readings == 0  ? "no reading with its flags in its steps"
                                       : "");
      break;
    }
    case CriterionKind::kLineRecords: {
      out.limit = "at least " + Num(c.at_least) + " % of polls";
      std::size_t polls = 0, records = 0;
      for (const StepRecord* s : steps) {
        for (const PlanPoll& p : s->polls) {
          ++polls;
          // Counts replies in any form, as the question is whether the line delivered and not
          // whether the values can be used.
          if (p.record) ++records;
        }
      }
      // Guards the division. 57 records in 60 polls give 95 %; with no polls the reason below says
      // so.
      if (polls > 0) {
        out.value = 100.0 * records / polls;
        out.measured = Round1(*out.value) + " % (" + std::to_string(records) + " of " +
                       std::to_string(polls) + " polls)";
        if (*out.value < c.at_least) {
          out.result = CriterionResult::kFail;
          break;
        }
      }
      const std::string not_run = NotRun(steps);
      PassUnless(out, !not_run.empty() ? not_run : polls == 0 ? "no poll in its steps" : "");
      break;
    }
  }
  // A reason belongs to a criterion that was not measured.
  if (out.result != CriterionResult::kNotMeasured) out.reason.clear();
  return out;
}

std::string Optional(const std::optional<double>& v) { return v ? Num(*v) : "null"; }

// Parts that were not measured are left out, so the result can be empty. A missing runtime is
// mentioned when the plan expected one.
std::string FigureWords(const PlanFigures& f) {
  std::string words;
  const auto add = [&words](const std::string& w) { words += (words.empty() ? "" : "; ") + w; };
  if (f.runtime_s) {
    std::string w = std::string("runtime ") + (f.runtime_at_least ? "more than " : "") +
                    DurationWords(*f.runtime_s) + (f.runtime_at_least ? "" : " to battery low");
    if (f.runtime_load) w += " at a mean load of " + Round1(*f.runtime_load) + " %";
    // The share compares with the plan's expectation and does not affect the verdict: 660 s of 720
    // s expected reads as 91.7 %.
    if (f.expected_runtime_s) {
      w += ", " + Round1(100 * *f.runtime_s / *f.expected_runtime_s) + " % of the " +
           DurationWords(*f.expected_runtime_s) + " the plan expects";
    }
    add(w);
  } else if (f.expected_runtime_s) {
    add("runtime not measured (the plan expects " + DurationWords(*f.expected_runtime_s) + ")");
  }
  // Rounded to thousandths, because subtracting two readings can leave digits that neither of them
  // had.
  if (f.quick_test_drop) {
    add("battery drop over the quick test " + Num(std::round(*f.quick_test_drop * 1000) / 1000) +
        " V");
  }
  if (f.recharge_s) add("recharge " + DurationWords(*f.recharge_s));
  return words;
}

}  // namespace

const char* CriterionResultName(CriterionResult result) {
  switch (result) {
    case CriterionResult::kPass:
      return "pass";
    case CriterionResult::kFail:
      return "fail";
    case CriterionResult::kNotMeasured:
      return "not measured";
  }
  return "?";
}

const char* VerdictResultName(VerdictResult result) {
  switch (result) {
    case VerdictResult::kPassed:
      return "passed";
    case VerdictResult::kFailed:
      return "failed";
    case VerdictResult::kIncomplete:
      return "incomplete";
  }
  return "?";
}

// A fail goes before all else. To pass, the plan must run whole, each step must be done and each
// criterion must pass; what remains is incomplete.
Verdict Evaluate(const PlanRunner& run, const UnitRatings& ratings) {
  Verdict verdict;
  verdict.ended_early = run.ended_early();
  bool failed = false, all_passed = run.ended_early().empty();
  for (const StepRecord& s : run.steps()) {
    // A skipped step prevents a pass too, even when no criterion looks at it.
    if (s.result != StepResult::kDone) all_passed = false;
  }
  for (const PlanCriterion& c : run.plan().criteria) {
    verdict.criteria.push_back(EvaluateOne(c, run, ratings));
    failed = failed || verdict.criteria.back().result == CriterionResult::kFail;
    all_passed = all_passed && verdict.criteria.back().result == CriterionResult::kPass;
  }
  verdict.result = failed       ? VerdictResult::kFailed
                   : all_passed ? VerdictResult::kPassed
                                : VerdictResult::kIncomplete;

  PlanFigures& f = verdict.figures;
  f.expected_runtime_s = run.plan().expected_runtime_s;
  for (const StepRecord& s : run.steps()) {
    if (s.step->kind == StepKind::kUntilLow || s.step->kind == StepKind::kTimedTest) {
      const auto r = RuntimeOf(s);
      // A runtime to battery low is preferred to a lower bound.
      if (r && (!f.runtime_s || (f.runtime_at_least && !r->at_least))) {
        // Otherwise the first test found is kept. A timed test giving more than 10 min gives way
        // to a later until-low test that reached battery low after 14 min, and not the other way
        // round.
        f.runtime_s = r->seconds;
        f.runtime_at_least = r->at_least;
        f.runtime_load = r->mean_load;
      }
    }
    if (s.step->kind == StepKind::kQuickTest && !f.quick_test_drop) {
      const auto readings = TestReadings(s);
      // With one reading there is no drop to tell. It is the first reading less the last, so a
      // falling voltage gives a positive figure, and the first quick test with enough readings
      // supplies it.
      if (readings.size() >= 2) {
        f.quick_test_drop = *readings.front()->battery_voltage - *readings.back()->battery_voltage;
      }
    }
    if (s.step->kind == StepKind::kRecharge && s.level_at && !f.recharge_s) {
      // Counted from the start of the step. A recharge that ran out its duration without reaching
      // the level gives no figure.
      f.recharge_s = *s.level_at - s.start;
    }
  }
  return verdict;
}

// Gives the criteria in the plan's order, then the figures if there are any, and the verdict last.
std::vector<HostEvent> VerdictEvents(const PlanRunner& run, const Verdict& verdict) {
  std::vector<HostEvent> events;
  const std::string plan = "plan " + Quoted(run.plan().name) + ": ";
  for (const CriterionOutcome& o : verdict.criteria) {
    HostEvent e;
    e.name = "criterion";
    e.message = plan + o.criterion->name + ": " + CriterionResultName(o.result);
    // A criterion not measured gives its reason in place of a value and limit, as it may have
    // neither.
    if (o.result == CriterionResult::kNotMeasured) {
      e.message += " (" + o.reason + ")";
    } else {
      e.message += ", " + o.measured + "; limit " + o.limit;
    }
    e.members = ",\"plan\":" + JsonString(run.plan().name) +
                ",\"criterion\":" + JsonString(o.criterion->name) +
                ",\"result\":" + JsonString(CriterionResultName(o.result));
    events.push_back(e);
  }
  const std::string figures = FigureWords(verdict.figures);
  if (!figures.empty()) {
    HostEvent e;
    e.name = "plan figures";
    e.message = plan + figures;
    events.push_back(e);
  }
  HostEvent e;
  e.name = "verdict";
  std::size_t failed = 0, unmeasured = 0;
  for (const CriterionOutcome& o : verdict.criteria) {
    if (o.result == CriterionResult::kFail) ++failed;
    if (o.result == CriterionResult::kNotMeasured) ++unmeasured;
  }
  e.message = plan + "verdict " + VerdictResultName(verdict.result);
  if (verdict.result == VerdictResult::kFailed) e.message += ": " + FailedCriteria(verdict);
  // Both reasons may apply and are joined. Neither does when a step was skipped and all criteria
  // passed; the message then ends at the result.
  if (verdict.result == VerdictResult::kIncomplete) {
    std::string why;
    if (!verdict.ended_early.empty()) why = "the plan ended early, " + verdict.ended_early;
    if (unmeasured > 0) {
      why += (why.empty() ? "" : "; ") + std::to_string(unmeasured) + " of " +
             std::to_string(verdict.criteria.size()) + " criteria not measured";
    }
    if (!why.empty()) e.message += ": " + why;
  }
  // The whole verdict travels in this event, built by the same function that callers can use by
  // themselves.
  e.members = ",\"verdict\":" + VerdictJson(run, verdict);
  events.push_back(e);
  return events;
}

// Names are joined in the plan's order; empty when no criterion failed.
std::string FailedCriteria(const Verdict& verdict) {
  std::string names;
  for (const CriterionOutcome& o : verdict.criteria) {
    if (o.result == CriterionResult::kFail)
      names += (names.empty() ? "" : ", ") + o.criterion->name;
  }
  return names;
}

// Builds the JSON by hand, so text must go through JsonString, and what is absent is written as
// null and not as an empty string or zero.
std::string VerdictJson(const PlanRunner& run, const Verdict& verdict) {
  std::string json =
      "{\"plan\":" + JsonString(run.plan().name) + ",\"plan_file\":" + JsonString(run.plan().file) +
      ",\"result\":" + JsonString(VerdictResultName(verdict.result)) + ",\"ended_early\":" +
      (verdict.ended_early.empty() ? "null" : JsonString(verdict.ended_early)) + ",\"steps\":[";
  bool first = true;
  for (const StepRecord& s : run.steps()) {
    // The std::string makes the first sum one of strings; two plain literals cannot be added with
    // +.
    json += (first ? "" : ",") + std::string("{\"name\":") + JsonString(s.step->name) +
            ",\"kind\":" + JsonString(StepKindName(s.step->kind)) +
            ",\"result\":" + JsonString(StepResultName(s.result)) +
            ",\"words\":" + (s.words.empty() ? "null" : JsonString(s.words)) +
            ",\"start\":" + (s.start_time.empty() ? "null" : JsonString(s.start_time)) +
            ",\"end\":" + (s.end_time.empty() ? "null" : JsonString(s.end_time)) +
            ",\"duration_s\":" + (s.result == StepResult::kNotRun ? "null" : Num(s.end - s.start)) +
            "}";
    first = false;
  }
  json += "],\"criteria\":[";
  first = true;
  for (const CriterionOutcome& o : verdict.criteria) {
    json += (first ? "" : ",") + std::string("{\"name\":") + JsonString(o.criterion->name) +
            ",\"kind\":" + JsonString(CriterionKindName(o.criterion->kind)) +
            ",\"result\":" + JsonString(CriterionResultName(o.result)) +
            ",\"limit\":" + (o.limit.empty() ? "null" : JsonString(o.limit)) +
            ",\"measured\":" + (o.measured.empty() ? "null" : JsonString(o.measured)) +
            ",\"value\":" + Optional(o.value) +
            ",\"crossed_at\":" + (o.crossed_at.empty() ? "null" : JsonString(o.crossed_at)) +
            ",\"reason\":" + (o.reason.empty() ? "null" : JsonString(o.reason)) +
            ",\"field\":" + (o.field ? JsonString(o.field) : "null") + ",\"low\":" +
            Optional(o.low) + ",\"high\":" + Optional(o.high) + ",\"steps\":[";
    bool first_step = true;
    // Worked out again with StepsOf, so a criterion that names no steps lists all those it was
    // judged on.
    for (const StepRecord* s : StepsOf(*o.criterion, run)) {
      json += (first_step ? "" : ",") + JsonString(s->step->name);
      first_step = false;
    }
    json += "]}";
    first = false;
  }
  const PlanFigures& f = verdict.figures;
  // A figure that was not measured is null. The flag beside the runtime must be read with it: true
  // means that the runtime is a lower bound.
  json += "],\"figures\":{\"runtime_s\":" + Optional(f.runtime_s) +
          ",\"runtime_at_least\":" + (f.runtime_at_least ? "true" : "false") +
          ",\"runtime_mean_load\":" + Optional(f.runtime_load) +
          ",\"expected_runtime_s\":" + Optional(f.expected_runtime_s) + ",\"quick_test_drop_v\":" +
          (f.quick_test_drop ? Num(std::round(*f.quick_test_drop * 1000) / 1000) : "null") +
          ",\"recharge_s\":" + Optional(f.recharge_s) + "}}";
  return json;
}

}  // namespace ups_host
