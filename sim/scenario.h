// How the unit answers the status inquiry. A scenario owns the unit model (if
// it has one), so the commands that change the unit's state go to it too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/response.h"
#include "sim/rng.h"
#include "sim/unit_model.h"

class Scenario {
 public:
  virtual ~Scenario() = default;
  // The response to one status inquiry, or none when the unit stays silent.
  virtual std::optional<Response> AnswerStatus() = 0;
  virtual void Apply(UnitCommand /*command*/, unsigned /*minutes*/) {}
  // A unit that is dead to the line answers nothing at all.
  virtual bool Silent() const { return false; }
};

enum class ScenarioKind { kNormal, kOutage, kNoisy, kSilent };

// Mains fail after this many status polls in the outage scenario.
constexpr unsigned kPollsBeforeOutage = 10;

std::unique_ptr<Scenario> MakeScenario(ScenarioKind kind, Mains mains, std::uint32_t seed);

// Answers each status inquiry with the next of lines, then falls silent, or
// starts over when loop is set.
std::unique_ptr<Scenario> MakeReplay(std::vector<std::string> lines, bool loop);
