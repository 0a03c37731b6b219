// A plan run on one unit: its steps in order, each fed the unit's polls as
// they come, each ended by what the flags show or by its own time limit.
//
// | step       | starts by          | done when                     | fails when                |
// |------------|--------------------|-------------------------------|---------------------------|
// | settle     | -                  | its duration passed           | no reading came in it     |
// | quick-test | sending T          | the flags show the test over  | no test flag within       |
// | timed-test | sending T<minutes> | the flags show the test over  | start_within; the limit   |
// |            |                    |                               | passes; the test ended    |
// |            |                    |                               | early, without battery low|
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
//
// A battery test step that ends before the flags showed its test over (its
// limit passed, the line lost, the run stopped or failed) leaves the unit
// no test: CT is sent, and the plan is over only once the flags show no
// test. Until then each poll is watched: CT goes again when the flags still
// show the test kCancelPolls polls after it (kMostCancels times at most),
// or when a record comes after polls without one; without a record the
// wait lasts as long as the step could have (its limit from its start). The
// step's words end with what came of it, and a "plan test cancelled" or
// "plan test not cancelled" event says it.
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
  // The cancel of a test the step left under way (see above).
  enum class Cancel { kNone, kSent, kConfirmed, kNotConfirmed };
  Cancel cancel = Cancel::kNone;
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
  // A test not yet shown over this many polls after CT gets CT again, at
  // most kMostCancels CT in all.
  static constexpr int kCancelPolls = 2;
  static constexpr int kMostCancels = 3;

  // `attended`: a person at a terminal may answer a prompt.
  PlanRunner(const Plan& plan, bool attended);

  // Every scheduled poll of the unit, in order; the first starts the plan.
  PlanActions Poll(const PlanPoll& poll);

  // The technician's answer to the prompt under way ("done" or "skip"),
  // from any thread; false when no prompt waits.
  bool Answer(bool skip);

  // Says, when the run ended before the plan did, why; the step under way
  // is failed with it, and a test it left under way is to be cancelled
  // (the CT is in the actions; owes_cancel() tells whether polls are
  // still wanted for it).
  PlanActions Stop(const std::string& why, double t, const std::string& time);
  // When no more polls come while a cancel is owed: the test is said not
  // cancelled, with why.
  PlanActions GiveUpCancel(const std::string& why);

  // The plan is over and nothing is owed to the unit.
  bool finished() const { return finished_ && !owed_; }
  bool owes_cancel() const { return owed_.has_value(); }
  // Why the plan ended before its last step; empty when it ran whole.
  const std::string& ended_early() const { return ended_early_; }
  const Plan& plan() const { return plan_; }
  const std::vector<StepRecord>& steps() const { return steps_; }

 private:
  void Begin(std::size_t index, const PlanPoll& poll, PlanActions& actions);
  void End(StepResult result, const std::string& words, const PlanPoll& poll, PlanActions& actions);
  void Step(const PlanPoll& poll, PlanActions& actions);
  // The test of the step under way is to be cancelled: CT now.
  void OweCancel(const PlanPoll& poll, PlanActions& actions);
  // A poll after the plan ended while a cancel is owed.
  void FollowCancel(const PlanPoll& poll, PlanActions& actions);
  void EndCancel(StepRecord::Cancel cancel, const std::string& words, PlanActions& actions);
  std::string StepName(const StepRecord& record) const;

  const Plan& plan_;
  bool attended_;
  std::vector<StepRecord> steps_;
  std::size_t current_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::string ended_early_;
  int polls_without_record_ = 0;
  // A cancel owed: the step, the CT sent, the polls since the last one;
  // until when a line without readings is waited for.
  struct Owed {
    std::size_t step = 0;
    int sent = 0;
    int polls_since = 0;
    bool reading_before = false;  // the poll before this one gave the flags
    double wait_until = 0;
  };
  std::optional<Owed> owed_;
  std::mutex answer_mutex_;
  bool prompt_waits_ = false;
  std::optional<bool> answer_;  // skip?
};

}  // namespace ups_host
