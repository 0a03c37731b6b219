#include "sim/scenario.h"

#include <utility>

#include "sim/noise.h"
#include "sim/reply_format.h"

namespace {

class ModelScenario : public Scenario {
 public:
  ModelScenario(ScenarioKind kind, Mains mains, std::uint32_t seed)
      : kind_(kind), rng_(seed), model_(mains, rng_) {}

  std::optional<Response> AnswerStatus() override {
    if (kind_ == ScenarioKind::kSilent) return std::nullopt;
    if (kind_ == ScenarioKind::kOutage && polls_ == kPollsBeforeOutage) model_.FailMains();
    ++polls_;
    const std::string reply = FormatStatusReply(model_.Poll());
    if (kind_ == ScenarioKind::kNoisy) return NoisyResponse(reply, rng_);
    return StatusReply(reply);
  }

  void Apply(UnitCommand command, unsigned minutes) override { model_.Apply(command, minutes); }
  bool Silent() const override { return kind_ == ScenarioKind::kSilent; }

 private:
  ScenarioKind kind_;
  SimRng rng_;
  UnitModel model_;
  unsigned polls_ = 0;
};

class ReplayScenario : public Scenario {
 public:
  ReplayScenario(std::vector<std::string> lines, bool loop)
      : lines_(std::move(lines)), loop_(loop) {}

  std::optional<Response> AnswerStatus() override {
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

std::unique_ptr<Scenario> MakeScenario(ScenarioKind kind, Mains mains, std::uint32_t seed) {
  return std::make_unique<ModelScenario>(kind, mains, seed);
}

std::unique_ptr<Scenario> MakeReplay(std::vector<std::string> lines, bool loop) {
  return std::make_unique<ReplayScenario>(std::move(lines), loop);
}
