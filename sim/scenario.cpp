/*
 * Holds two sources of status answers behind the Scenario interface. One polls a simulated unit,
 * formats the reading and may alter the reading or the reply to suit its scenario kind; its mains
 * failures are timed by counting status inquiries, not by the clock. The other hands out a given
 * list of lines in order.
 */
#include "sim/scenario.h"

#include <chrono>
#include <utility>

#include "sim/noise.h"
#include "sim/reply_format.h"

namespace {

class ModelScenario : public Scenario {
 public:
  ModelScenario(ScenarioKind kind, Mains mains, std::uint32_t seed, MainsCut cut)
      : kind_(kind), rng_(seed), model_(mains, rng_), cut_(cut) {
    if (kind_ == ScenarioKind::kWeakBattery) model_.SetDischargeScale(10);
    if (kind_ == ScenarioKind::kPoorRegulation) model_.SetBatteryOutputError(0.08);
    model_.SetDischargeRate(cut_.discharge_per_s);
  }

  std::optional<Response> AnswerStatus() override {
    if (kind_ == ScenarioKind::kSilent) return std::nullopt;
    if (kind_ == ScenarioKind::kOutage && polls_ == kPollsBeforeOutage) model_.FailMains();
    // polls_ still counts only the earlier inquiries here, so fail_at 0 cuts the mains before the
    // first reading and 3 before the fourth; a negative value means no cut.
    if (cut_.fail_at >= 0 && polls_ == static_cast<unsigned long>(cut_.fail_at)) model_.FailMains();
    if (cut_.back_at >= 0 && polls_ == static_cast<unsigned long>(cut_.back_at)) {
      model_.RestoreMains();
    }
    ++polls_;
    if (cut_.discharge_per_s > 0) {
      const auto now = std::chrono::steady_clock::now();
      // polls_ is already raised, so 1 marks the first inquiry, which has no earlier time to
      // measure from and counts as 0 seconds.
      model_.Elapse(polls_ == 1 ? 0 : std::chrono::duration<double>(now - last_poll_).count());
      last_poll_ = now;
    }
    Reading reading = model_.Poll();
    // Cleared in this copy of the reading only, after the poll, so the other fields still show
    // what the model reported.
    if (kind_ == ScenarioKind::kNeverOnBattery) reading.status.utility_fail = false;
    const std::string reply = FormatStatusReply(reading);
    if (kind_ == ScenarioKind::kNoisy) return NoisyResponse(reply, rng_);
    return StatusReply(reply);
  }

  void Apply(UnitCommand command, unsigned minutes) override {
    const bool test = command == UnitCommand::kQuickTest ||
                      command == UnitCommand::kTestForMinutes ||
                      command == UnitCommand::kTestUntilLow || command == UnitCommand::kCancelTest;
    if (kind_ == ScenarioKind::kIgnoresTests && test) return;
    model_.Apply(command, minutes);
  }
  bool Silent() const override { return kind_ == ScenarioKind::kSilent; }

 private:
  ScenarioKind kind_;
  // Must stay declared before model_: members are built in declaration order, and the constructor
  // of model_ is passed rng_.
  SimRng rng_;
  UnitModel model_;
  MainsCut cut_;
  unsigned long polls_ = 0;
  std::chrono::steady_clock::time_point last_poll_{};
};

class ReplayScenario : public Scenario {
 public:
  ReplayScenario(std::vector<std::string> lines, bool loop)
      : lines_(std::move(lines)), loop_(loop) {}

  std::optional<Response> AnswerStatus() override {
    // Wrapping comes before the end check, so an empty list gives no answer even with loop_ set,
    // instead of an index past the end.
    if (next_ == lines_.size() && loop_) next_ = 0;
    if (next_ == lines_.size()) return std::nullopt;
    const std::string& line = lines_[next_++];
    // Captured lines are logged as replies only when they have the exact form.
    if (IsStatusReply(line)) return StatusReply(line);
    return WholeLine(ResponseKind::kOther, line);
  }

 private:
  std::vector<std::string> lines_;
  bool loop_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Scenario> MakeScenario(ScenarioKind kind, Mains mains, std::uint32_t seed,
                                       MainsCut cut) {
  return std::make_unique<ModelScenario>(kind, mains, seed, cut);
}

std::unique_ptr<Scenario> MakeReplay(std::vector<std::string> lines, bool loop) {
  return std::make_unique<ReplayScenario>(std::move(lines), loop);
}
