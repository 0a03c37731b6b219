// A plan run on one unit: its steps in order, each fed the unit's polls as
// they come, each ended by what the flags show or by its own time limit.
//
// | step       | starts by          | done when                     | fails when                |
// |------------|--------------------|-------------------------------|---------------------------|
// | settle     | -                  | its duration passed           | no reading came in it     |
// | quick-test | sending T          | the flags show the test over  | no test flag within       |
// | timed-test | sending T<minutes> | the flags show the test over  | start_within; the limit   |
// |            |                    |                               | passes (CT is sent)       |
// | until-low  | sending TL         | the flags show the test over, | no test flag within       |
// |            |                    | or the limit passes (CT sent) | start_within              |
// | prompt     | asking the         | the flags show on battery or  | the limit passes          |
// |            | technician         | back on line; answered done   |                           |
// |            |                    | (or skip: skipped)            |                           |
// | recharge   | -                  | the battery is back to its    | -                         |
// |            |                    | level, or its duration passed |                           |
//
// Any step fails when the line is lost: the port lost, or no record from
// the line in kLostAfterPolls polls in a row. A failed step ends the plan,
// with its reason; the steps after it are not run.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ups_host/output/output.h"
#include "ups_host/output/reading.h"
#include "ups_host/output/status_bits.h"
#include "ups_host/plan/plan.h"
#include "ups_host/unit/unit_command.h"

namespace ups_host {

// One scheduled poll as a plan sees it. A value is there only when a
// verdict may use it: from a record of the line whose reply is in the Q1
// form, the field not suspect (PlanPollOf says which).
struct PlanPoll {
  double t = 0;            // seconds on a steady clock
  std::string time;        // local time, as the lines print it
  bool record = false;     // a record from the line came in
  bool port_lost = false;  // the port is gone
  std::optional<StatusBits> flags;
  std::optional<double> output_voltage;
  std::optional<double> input_frequency;
  std::optional<double> load;
  std::optional<double> battery_voltage;
  std::optional<double> temperature;
};

// The one place that says which values of a poll a verdict may use: those
// of a reading from the line whose reply is in the Q1 form, its flags and
// each value field that is not suspect. With no reading (the poll gave no
// record), only `port_lost` is set.
PlanPoll PlanPollOf(double t, const std::string& time, const Reading* reading, bool port_lost);

enum class StepResult { kNotRun, kDone, kFailed, kSkipped };
// "not run", "done", "failed", "skipped".
const char* StepResultName(StepResult result);

// What one step did, and the polls that came while it ran.
struct StepRecord {
  const PlanStep* step = nullptr;
  StepResult result = StepResult::kNotRun;
  std::string words;  // how it ended, e.g. "the flags showed the test over after 12 s"
  double start = 0;   // steady seconds
  double end = 0;
  std::string start_time;  // local
  std::string end_time;
  std::vector<PlanPoll> polls;
  // Battery tests: when the flags showed the test and its end, and the
  // first reply with battery low while it ran.
  std::optional<double> test_started;
  std::optional<double> test_ended;
  std::optional<double> battery_low_at;
  bool cancelled = false;  // CT was sent when its limit passed
  // Recharge: when the battery was back to its level.
  std::optional<double> level_at;
};

// What the unit's loop does after a poll.
struct PlanActions {
  std::vector<UnitCommand> commands;  // to send before the next poll
  std::vector<HostEvent> events;      // to print, in order
  bool finished = false;              // the plan is over: polling ends
};

class PlanRunner {
 public:
  // A step fails on this many polls in a row without a record from the line.
  static constexpr int kLostAfterPolls = 10;

  // `attended`: a person at a terminal may answer a prompt.
  PlanRunner(const Plan& plan, bool attended);

  // Every scheduled poll of the unit, in order; the first starts the plan.
  PlanActions Poll(const PlanPoll& poll);

  // The technician's answer to the prompt under way ("done" or "skip"),
  // from any thread; false when no prompt waits.
  bool Answer(bool skip);

  // Says, when the run ended before the plan did, why; the step under way
  // is failed with it.
  PlanActions Stop(const std::string& why, double t, const std::string& time);

  bool finished() const { return finished_; }
  // Why the plan ended before its last step; empty when it ran whole.
  const std::string& ended_early() const { return ended_early_; }
  const Plan& plan() const { return plan_; }
  const std::vector<StepRecord>& steps() const { return steps_; }

 private:
  void Begin(std::size_t index, const PlanPoll& poll, PlanActions& actions);
  void End(StepResult result, const std::string& words, const PlanPoll& poll, PlanActions& actions);
  void Step(const PlanPoll& poll, PlanActions& actions);
  std::string StepName(const StepRecord& record) const;

  const Plan& plan_;
  bool attended_;
  std::vector<StepRecord> steps_;
  std::size_t current_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::string ended_early_;
  int polls_without_record_ = 0;
  std::mutex answer_mutex_;
  bool prompt_waits_ = false;
  std::optional<bool> answer_;  // skip?
};

}  // namespace ups_host
