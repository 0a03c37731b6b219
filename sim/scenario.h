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

// weak-battery, poor-regulation, ignores-tests and never-on-battery are
// normal units with one fault each, for acceptance plans to find: a battery
// that runs down ten times as fast, an output 8 % above nominal on battery,
// test commands (T, T<n>, TL, CT) taken without effect, a utility-fail flag
// that never sets (the battery carries the load all the same).
enum class ScenarioKind {
  kNormal,
  kOutage,
  kNoisy,
  kSilent,
  kWeakBattery,
  kPoorRegulation,
  kIgnoresTests,
  kNeverOnBattery
};

// What a model scenario is given besides its kind: its mains taken away at
// status poll `fail_at` (from 0) and given back at `back_at`, when set (a
// technician's unplugging); a battery that runs down `discharge_per_s`
// volts a cell each second on the steady clock, when above 0.
struct MainsCut {
  long fail_at = -1;
  long back_at = -1;
  double discharge_per_s = 0;
};

// Mains fail after this many status polls in the outage scenario.
constexpr unsigned kPollsBeforeOutage = 10;

std::unique_ptr<Scenario> MakeScenario(ScenarioKind kind, Mains mains, std::uint32_t seed,
                                       MainsCut cut = {});

// Answers each status inquiry with the next of lines, then falls silent, or
// starts over when loop is set.
std::unique_ptr<Scenario> MakeReplay(std::vector<std::string> lines, bool loop);
