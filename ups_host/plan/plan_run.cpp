/*
 * Drives one unit through a plan as a state machine that moves on polls. Poll hands each poll to
 * Step, which judges whether the step under way is over; End records how it came out and then
 * either closes the plan or calls Begin for the next step, so one poll can end a step and start
 * another. Commands and events are collected in a PlanActions for the caller to carry out. A test
 * left running is remembered in owed_, and once the steps are over Poll turns to FollowCancel
 * until EndCancel settles it. The prompt's answer is shared with other threads under
 * answer_mutex_.
 */
#include "ups_host/plan/plan_run.h"

#include <algorithm>

#include "ups_host/output/record_format.h"

namespace ups_host {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Volts(double v) { return ShortestFloat(static_cast<float>(v)) + " V"; }

// The kinds for which Begin sends a test command, and so the ones that can leave a test to cancel.
bool IsBatteryTest(StepKind kind) {
  return kind == StepKind::kQuickTest || kind == StepKind::kTimedTest ||
         kind == StepKind::kUntilLow;
}

}  // namespace

// Filled in stages, each early return leaving the rest empty, so a missing value means "not
// usable" and is never read as zero.
PlanPoll PlanPollOf(double t, const std::string& time, const Reading* reading, bool port_lost) {
  PlanPoll poll;
  poll.t = t;
  poll.time = time;
  poll.port_lost = port_lost;
  if (reading == nullptr || !reading->decoded || !reading->from_line()) return poll;
  // Set before the form is checked: a reply in another form still shows that the line is alive, so
  // it resets the count towards kLostAfterPolls although it gives no values.
  poll.record = true;
  // A reply not in the Q1 form gives neither flags nor values.
  if (!reading->form.q1 || !reading->status) return poll;
  poll.flags = reading->status;
  const DecodedRecord& v = reading->values;
  // A suspect field is dropped alone: with a suspect temperature the voltages of the same reply
  // stay usable. The name is plain text, so nothing but care pairs it with the value beside it.
  const auto take = [reading](const char* name, float value) -> std::optional<double> {
    if (reading->IsSuspect(name)) return std::nullopt;
    return value;
  };
  poll.output_voltage = take("output_voltage", v.output_voltage);
  poll.input_frequency = take("input_frequency", v.input_frequency);
  poll.load = take("output_load_percent", v.output_load_percent);
  poll.battery_voltage = take("battery_voltage", v.battery_voltage);
  poll.temperature = take("temperature", v.temperature);
  return poll;
}

const char* StepResultName(StepResult result) {
  switch (result) {
    case StepResult::kNotRun:
      return "not run";
    case StepResult::kDone:
      return "done";
    case StepResult::kFailed:
      return "failed";
    case StepResult::kSkipped:
      return "skipped";
  }
  // Reached for a value outside the enumeration. Without a default case the compiler can warn when
  // a new result is not handled above.
  return "?";
}

// Makes one record for each step, in the plan's order. The records point into plan_.steps and
// plan_ is itself a reference, so the plan must outlive the runner and its steps must not be moved
// meanwhile.
PlanRunner::PlanRunner(const Plan& plan, bool attended) : plan_(plan), attended_(attended) {
  for (const PlanStep& step : plan_.steps) {
    StepRecord record;
    record.step = &step;
    steps_.push_back(record);
  }
}

// The number comes from the record's address, so `record` must be an element of steps_ and not a
// copy. The kind is added when the name differs from it: a third step of kind prompt named
// "unplug" gives: step 3 "unplug" (prompt).
std::string PlanRunner::StepName(const StepRecord& record) const {
  const std::size_t index = static_cast<std::size_t>(&record - steps_.data());
  std::string name = "step " + std::to_string(index + 1) + " " + Quoted(record.step->name);
  if (record.step->name != StepKindName(record.step->kind)) {
    name += std::string(" (") + StepKindName(record.step->kind) + ")";
  }
  return name;
}

// Stores the answer and nothing more; Step acts on it at the next poll, so the step still ends on
// the polling thread. A second answer before that poll replaces the first.
bool PlanRunner::Answer(bool skip) {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  if (!prompt_waits_) return false;
  answer_ = skip;
  return true;
}

// The start is taken from the poll that ended the step before, so one step's end and the next
// one's start are the same moment.
void PlanRunner::Begin(std::size_t index, const PlanPoll& poll, PlanActions& actions) {
  current_ = index;
  StepRecord& record = steps_[index];
  const PlanStep& step = *record.step;
  record.start = poll.t;
  record.start_time = poll.time;
  // Polls missed at the end of the step before do not count against this one; it gets its own full
  // kLostAfterPolls.
  polls_without_record_ = 0;
  HostEvent event;
  event.name = "plan step started";
  // A piece of JSON that begins with a comma, so text from the plan has to go through JsonString.
  event.members = ",\"plan\":" + JsonString(plan_.name) + ",\"step\":" + JsonString(step.name) +
                  ",\"kind\":" + JsonString(StepKindName(step.kind)) +
                  ",\"index\":" + std::to_string(index + 1) +
                  ",\"limit_s\":" + ShortestFloat(static_cast<float>(step.limit_s));
  std::string what;
  switch (step.kind) {
    case StepKind::kSettle:
      what = "on line for " + DurationWords(step.duration_s);
      break;
    case StepKind::kQuickTest:
      actions.commands.push_back(UnitCommand{UnitCommand::Kind::kQuickTest, 0});
      what = "quick battery test, limit " + DurationWords(step.limit_s);
      break;
    case StepKind::kTimedTest:
      actions.commands.push_back(UnitCommand{UnitCommand::Kind::kTestMinutes, step.minutes});
      what = "battery test of " + std::to_string(step.minutes) + " min, limit " +
             DurationWords(step.limit_s);
      break;
    case StepKind::kUntilLow:
      actions.commands.push_back(UnitCommand{UnitCommand::Kind::kTestUntilLow, 0});
      what = "battery test until battery low, limit " + DurationWords(step.limit_s);
      break;
    case StepKind::kPrompt: {
      // Opening the prompt and dropping the old answer happen under one lock, so an answer left
      // from an earlier prompt cannot end this one.
      std::lock_guard<std::mutex> lock(answer_mutex_);
      prompt_waits_ = true;
      answer_.reset();
      event.name = "plan prompt";
      what = step.text + "; waiting up to " + DurationWords(step.limit_s) +
             " for the flags to show " + PromptFlagsName(step.until) +
             (attended_ ? " (type done or skip)" : "");
      event.members += ",\"text\":" + JsonString(step.text) +
                       ",\"until\":" + JsonString(PromptFlagsName(step.until));
      break;
    }
    case StepKind::kRecharge:
      what = step.level_v ? "until the battery is back to " + Volts(*step.level_v) + ", at most " +
                                DurationWords(step.duration_s)
                          : "for " + DurationWords(step.duration_s);
      break;
  }
  // A prompt's message leaves out "started", so its text follows the step's name directly.
  event.message = "plan " + Quoted(plan_.name) + ": " + StepName(record) + ": " +
                  (step.kind == StepKind::kPrompt ? what : "started, " + what);
  actions.events.push_back(event);
}

// Closes the step under way. A cancel has to be owed before this is called, because owed_ decides
// below whether polling goes on, and current_ may have moved to the next step on return.
void PlanRunner::End(StepResult result, const std::string& words, const PlanPoll& poll,
                     PlanActions& actions) {
  StepRecord& record = steps_[current_];
  record.result = result;
  record.words = words;
  record.end = poll.t;
  record.end_time = poll.time;
  {
    // The block lets go of the mutex before Begin is reached, which locks it again for a prompt;
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(answer_mutex_);
    prompt_waits_ = false;
  }
  HostEvent event;
  event.name = result == StepResult::kFailed ? "plan step failed" : "plan step ended";
  event.message = "plan " + Quoted(plan_.name) + ": " + StepName(record) + " " +
                  StepResultName(result) + ": " + words;
  event.members =
      ",\"plan\":" + JsonString(plan_.name) + ",\"step\":" + JsonString(record.step->name) +
      ",\"result\":" + JsonString(StepResultName(result)) + ",\"words\":" + JsonString(words);
  actions.events.push_back(event);
  if (result == StepResult::kFailed) {
    ended_early_ = StepName(record) + " failed: " + words;
  }
  // A skipped step goes on like a done one; a failure ends the plan at once, leaving the later
  // records at "not run".
  if (result == StepResult::kFailed || current_ + 1 == steps_.size()) {
    // With a cancel owed the plan is finished but the actions are not: finished_ sends later polls
    // to FollowCancel, and EndCancel reports the end to the caller.
    finished_ = true;
    // A test left under way is cancelled before polling ends.
    actions.finished = !owed_;
    std::string not_run;
    for (std::size_t i = current_ + 1; i < steps_.size(); ++i) {
      not_run += (not_run.empty() ? "" : ", ") + Quoted(steps_[i].step->name);
    }
    HostEvent over;
    over.name = "plan ended";
    over.message = "plan " + Quoted(plan_.name) + " " +
                   (ended_early_.empty() ? std::string("ran whole")
                                         : "ended early: " + ended_early_ +
                                               (not_run.empty() ? "" : "; not run: " + not_run));
    over.members = ",\"plan\":" + JsonString(plan_.name) +
                   ",\"whole\":" + (ended_early_.empty() ? "true" : "false") +
                   ",\"reason\":" + (ended_early_.empty() ? "null" : JsonString(ended_early_));
    actions.events.push_back(over);
    return;
  }
  // The poll that ended this step is not added to the next step's polls, so no reading is counted
  // in two steps.
  Begin(current_ + 1, poll, actions);
}

PlanActions PlanRunner::Stop(const std::string& why, double t, const std::string& time) {
  PlanActions actions;
  // Before the first poll there is no step to fail, so the plan is closed without events and with
  // the reason kept in ended_early_. Once the steps are over, a stop changes nothing.
  if (finished_ || !started_) {
    if (!started_ && !finished_) {
      finished_ = true;
      ended_early_ = why + " before the plan's first step";
    }
    return actions;
  }
  // Carries the time and no flags, so OweCancel notes that no reading came before it, and the next
  // reading that still shows the test brings another CT at once.
  PlanPoll poll;
  poll.t = t;
  poll.time = time;
  const StepRecord& record = steps_[current_];
  // Asked even when the flags have not shown the test yet: its command went out in Begin, and the
  // unit may still start it.
  if (IsBatteryTest(record.step->kind) && !record.test_ended) {
    OweCancel(poll, actions);
    End(StepResult::kFailed, why + "; the test is to be cancelled (CT)", poll, actions);
  } else {
    End(StepResult::kFailed, why, poll, actions);
  }
  return actions;
}

void PlanRunner::OweCancel(const PlanPoll& poll, PlanActions& actions) {
  const StepRecord& record = steps_[current_];
  actions.commands.push_back(UnitCommand{UnitCommand::Kind::kCancelTest, 0});
  Owed owed;
  owed.step = current_;
  owed.sent = 1;
  owed.reading_before = poll.flags.has_value();
  // The wait lasts to the step's own limit, or to now when that has passed. A step begun at 100 s
  // with a limit of 600 s and stopped at 250 s is waited for until 700 s.
  owed.wait_until = std::max(poll.t, record.start + record.step->limit_s);
  owed_ = owed;
  steps_[current_].cancel = StepRecord::Cancel::kSent;
}

// Needs owed_ set. A reading without the test confirms the cancel, a reading with it may bring
// another CT, and a poll without flags can do no more than run out the wait.
void PlanRunner::FollowCancel(const PlanPoll& poll, PlanActions& actions) {
  Owed& owed = *owed_;
  // Taken from owed.step and not from current_: an until-low step that is done at its limit lets
  // later steps run while its cancel is still owed.
  const StepRecord& record = steps_[owed.step];
  ++owed.polls_since;
  // The old value is kept aside because the field is overwritten for the next poll before any of
  // the returns below.
  const bool reading_before = owed.reading_before;
  owed.reading_before = poll.flags.has_value();
  if (poll.flags && !poll.flags->test_in_progress) {
    EndCancel(StepRecord::Cancel::kConfirmed,
              record.test_started ? "the test was cancelled: the flags showed it over after CT"
                                  : "the flags showed no test after CT",
              actions);
    return;
  }
  if (poll.flags) {
    // The test still shows: CT again once it had its polls, or at once when
    // the line is back (the last one may never have reached the unit).
    if (reading_before && owed.polls_since < kCancelPolls) return;
    // With readings at each poll and the first CT already sent, the second goes at the 2nd poll
    // and the third at the 4th; at the 6th the cancel is given up.
    if (owed.sent >= kMostCancels) {
      EndCancel(StepRecord::Cancel::kNotConfirmed,
                "the test was not cancelled: the flags still showed it after " +
                    std::to_string(owed.sent) + " CT",
                actions);
      return;
    }
    actions.commands.push_back(UnitCommand{UnitCommand::Kind::kCancelTest, 0});
    ++owed.sent;
    owed.polls_since = 0;
    return;
  }
  // Both are needed: a step that ended at its limit has no time left to wait, and still gets
  // kCancelPolls polls after the last CT.
  if (poll.t >= owed.wait_until && owed.polls_since >= kCancelPolls) {
    EndCancel(StepRecord::Cancel::kNotConfirmed,
              "the cancel is not confirmed: no reading from the line by the end of the step's "
              "limit",
              actions);
  }
}

// Adds to the words of a step that has already ended and leaves its result as it was. It resets
// owed_, so a reference into it, as FollowCancel holds, is dead afterwards and the caller must
// return.
void PlanRunner::EndCancel(StepRecord::Cancel cancel, const std::string& words,
                           PlanActions& actions) {
  StepRecord& record = steps_[owed_->step];
  record.cancel = cancel;
  record.words += "; " + words;
  owed_.reset();
  HostEvent event;
  event.name =
      cancel == StepRecord::Cancel::kConfirmed ? "plan test cancelled" : "plan test not cancelled";
  event.message = "plan " + Quoted(plan_.name) + ": " + StepName(record) + ": " + words;
  event.members = ",\"plan\":" + JsonString(plan_.name) +
                  ",\"step\":" + JsonString(record.step->name) + ",\"words\":" + JsonString(words);
  actions.events.push_back(event);
  actions.finished = true;
}

// Does nothing when no cancel is owed, so it may be called without asking first.
PlanActions PlanRunner::GiveUpCancel(const std::string& why) {
  PlanActions actions;
  if (owed_)
    EndCancel(StepRecord::Cancel::kNotConfirmed, "the cancel is not confirmed: " + why, actions);
  return actions;
}

PlanActions PlanRunner::Poll(const PlanPoll& poll) {
  PlanActions actions;
  if (finished_) {
    if (owed_) FollowCancel(poll, actions);
    return actions;
  }
  if (!started_) {
    started_ = true;
    Begin(0, poll, actions);
    // The first poll is the first step's first reading too.
  }
  Step(poll, actions);
  return actions;
}

// Ends at most one step a poll: each path returns after End, since `record` and `step` would then
// still mean the old step. The references hold because steps_ does not grow after the constructor.
// The line is judged before the step's own rules.
void PlanRunner::Step(const PlanPoll& poll, PlanActions& actions) {
  StepRecord& record = steps_[current_];
  const PlanStep& step = *record.step;
  // Stored before anything is judged, so the poll that ends a step is among its readings when the
  // criteria are worked out.
  record.polls.push_back(poll);
  const double elapsed = poll.t - record.start;
  // Also false when the poll gave no flags, so the end of a test must ask for poll.flags as well.
  const bool testing = poll.flags && poll.flags->test_in_progress;
  polls_without_record_ = poll.record ? 0 : polls_without_record_ + 1;

  // A battery test step that ends before the flags showed its test over
  // leaves a cancel owed; its words say so.
  const auto cancel = [&]() -> std::string {
    // A test whose end the flags have shown needs no CT; one that was never seen to start does, as
    // its command was sent.
    if (!IsBatteryTest(step.kind) || record.test_ended) return "";
    OweCancel(poll, actions);
    return "; the test is to be cancelled (CT)";
  };
  if (poll.port_lost) {
    const std::string cancelling = cancel();
    End(StepResult::kFailed, "the line is lost (the port is gone)" + cancelling, poll, actions);
    return;
  }
  if (polls_without_record_ >= kLostAfterPolls) {
    const std::string cancelling = cancel();
    End(StepResult::kFailed,
        "the line is lost: no record from the line in " + std::to_string(kLostAfterPolls) +
            " polls in a row" + cancelling,
        poll, actions);
    return;
  }

  switch (step.kind) {
    case StepKind::kSettle: {
      // The step ends at the first poll at or after its duration, so the time in its words can be
      // a little longer than the plan's.
      if (elapsed < step.duration_s) return;
      // Said as the flags showed it.
      std::size_t readings = 0, on_battery = 0;
      for (const PlanPoll& p : record.polls) {
        if (!p.flags) continue;
        ++readings;
        // A test counts as battery use even when the on-battery flag is not set with it.
        if (p.flags->on_battery || p.flags->test_in_progress) ++on_battery;
      }
      if (readings == 0) {
        End(StepResult::kFailed,
            "no reading with its flags from the line in " + DurationWords(elapsed), poll, actions);
      } else if (on_battery == 0) {
        End(StepResult::kDone, "on line for " + DurationWords(elapsed), poll, actions);
      } else {
        End(StepResult::kDone,
            DurationWords(elapsed) + " passed; the flags showed the battery in use in " +
                std::to_string(on_battery) + " of " + std::to_string(readings) + " readings",
            poll, actions);
      }
      return;
    }
    case StepKind::kQuickTest:
    case StepKind::kTimedTest:
    case StepKind::kUntilLow: {
      if (!record.test_started) {
        // Asked before the time, so a test first seen at a poll past start_within_s still counts
        // as started.
        if (testing) {
          record.test_started = poll.t;
        } else if (elapsed >= step.start_within_s) {
          // Should it start the test late, it is cancelled all the same.
          const std::string cancelling = cancel();
          End(StepResult::kFailed,
              "the unit did not start the test: its flags showed no test within " +
                  DurationWords(step.start_within_s) + cancelling,
              poll, actions);
          return;
        }
      }
      // Comes before the check for the test's end, so a reply that shows battery low and the test
      // over together still gives the low battery.
      if (record.test_started && poll.flags && poll.flags->battery_low && !record.battery_low_at) {
        record.battery_low_at = poll.t;
      }
      if (record.test_started && poll.flags && !testing) {
        record.test_ended = poll.t;
        const double ran = poll.t - *record.test_started;
        const std::string low = record.battery_low_at ? ", with battery low" : "";
        if (step.kind != StepKind::kTimedTest) {
          End(StepResult::kDone, "the flags showed the test over after " + DurationWords(ran) + low,
              poll, actions);
          return;
        }
        // The flags are read once a poll: the test may have begun up to a
        // poll before they first showed it, and ended up to one before this
        // poll. It ended early only when even so it was shorter than asked.
        const double asked = step.minutes * 60.0;
        // The poll before this one exists: the test was first seen at an earlier poll, and this
        // one is already stored. With 600 s asked and polls 5 s apart, 596 s passes as 601 s,
        // while 590 s gives 595 s and is early.
        const double poll_gap = poll.t - record.polls[record.polls.size() - 2].t;
        const std::string of_asked = " of the " + DurationWords(asked) + " asked";
        if (ran + poll_gap >= asked) {
          End(StepResult::kDone,
              "the flags showed the test over after " + DurationWords(ran) + " (" +
                  DurationWords(asked) + " asked)" + low,
              poll, actions);
        } else if (record.battery_low_at) {
          // A battery that ran low explains the early end, so the step is done and a runtime
          // criterion can judge its length.
          End(StepResult::kDone,
              "the test ended early: the flags showed it over after " + DurationWords(ran) +
                  of_asked + low,
              poll, actions);
        } else {
          End(StepResult::kFailed,
              "the test ended early: the flags showed it over after " + DurationWords(ran) +
                  of_asked + ", without battery low",
              poll, actions);
        }
        return;
      }
      // Comes after the check for the test's end, so a test seen over at this very poll is judged
      // by its length and not by the limit.
      if (elapsed >= step.limit_s) {
        const std::string cancelling = cancel();
        // Reaching the limit is a result for an until-low test that was seen running: the runtime
        // is at least that long.
        if (step.kind == StepKind::kUntilLow && record.test_started) {
          End(StepResult::kDone,
              "the limit of " + DurationWords(step.limit_s) + " passed before battery low" +
                  cancelling,
              poll, actions);
        } else {
          End(StepResult::kFailed,
              "the test ran past its limit of " + DurationWords(step.limit_s) + cancelling, poll,
              actions);
        }
      }
      return;
    }
    case StepKind::kPrompt: {
      std::optional<bool> answer;
      {
        // The answer is copied and the lock released at once, because End takes the same mutex.
        std::lock_guard<std::mutex> lock(answer_mutex_);
        answer = answer_;
      }
      const bool shown =
          poll.flags && (step.until == PromptFlags::kOnBattery ? poll.flags->on_battery
                                                               : !poll.flags->on_battery);
      // The flags go before an answer, and an answer before the limit, so an answer given just
      // before the last poll still counts. The stored value is true for skip and false for done.
      if (shown) {
        End(StepResult::kDone,
            std::string("the flags showed ") + PromptFlagsName(step.until) + " after " +
                DurationWords(elapsed),
            poll, actions);
      } else if (answer && *answer) {
        End(StepResult::kSkipped, "skipped by the technician", poll, actions);
      } else if (answer) {
        End(StepResult::kDone,
            std::string("answered done by the technician; the flags did not show ") +
                PromptFlagsName(step.until),
            poll, actions);
      } else if (elapsed >= step.limit_s) {
        End(StepResult::kFailed,
            std::string("the flags did not show ") + PromptFlagsName(step.until) + " within " +
                DurationWords(step.limit_s),
            poll, actions);
      }
      return;
    }
    case StepKind::kRecharge:
      // Tried before the duration, so a level reached at the last poll is still recorded. A poll
      // without a usable voltage cannot meet it.
      if (step.level_v && poll.battery_voltage && *poll.battery_voltage >= *step.level_v) {
        record.level_at = poll.t;
        End(StepResult::kDone,
            "the battery was back to " + Volts(*poll.battery_voltage) + " after " +
                DurationWords(elapsed),
            poll, actions);
      } else if (elapsed >= step.duration_s) {
        // Running out of time does not fail the step; a level that was missed is told in the words
        // and leaves level_at empty.
        std::string words = DurationWords(elapsed) + " passed";
        if (step.level_v) words += "; the battery did not reach " + Volts(*step.level_v);
        End(StepResult::kDone, words, poll, actions);
      }
      return;
  }
}

}  // namespace ups_host
