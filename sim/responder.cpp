#include "sim/responder.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "sim/reply_format.h"

namespace {

// The range is [from, to) and an empty one fails, which is what rejects "SR5" and "S5R".
bool AllDigits(const std::string& text, std::size_t from, std::size_t to) {
  return from < to && to <= text.size() &&
         std::all_of(text.begin() + from, text.begin() + to,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// S<n> or S<n>R<m>: n is one or two digits, or a point and one digit (".5" is
// half a minute); m is one to four digits.
bool IsShutdown(const std::string& r) {
  if (r.size() < 2 || r[0] != 'S') return false;
  const std::size_t restore = r.find('R');
  const std::size_t delay_end = restore == std::string::npos ? r.size() : restore;
  // "S.5" ends at 3 and passes the first form, "S10" also ends at 3 and passes the second, and
  // "S100" ends at 4 and fails both.
  const bool delay_ok = (delay_end == 3 && r[1] == '.' && AllDigits(r, 2, 3)) ||
                        (delay_end <= 3 && AllDigits(r, 1, delay_end));
  if (!delay_ok) return false;
  return restore == std::string::npos ||
         (r.size() - restore - 1 <= 4 && AllDigits(r, restore + 1, r.size()));
}

bool IsPrintable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

Responder::Responder(std::unique_ptr<Scenario> scenario, Mains mains)
    : Responder(std::move(scenario), mains,
                IdentityAnswers{FormatInfoReply(), FormatRatingReply(mains)}) {}

Responder::Responder(std::unique_ptr<Scenario> scenario, Mains, IdentityAnswers identity)
    : scenario_(std::move(scenario)), identity_(std::move(identity)) {}

std::optional<Response> Responder::Answer(const std::string& r) {
  // Checked before anything else, so a silent unit neither applies nor remembers a command.
  if (scenario_->Silent()) return std::nullopt;
  if (r == "Q1") return scenario_->AnswerStatus();
  if (r == "I") {
    if (!identity_.info) return std::nullopt;
    return WholeLine(ResponseKind::kOther, *identity_.info);
  }
  if (r == "F") {
    if (!identity_.ratings) return std::nullopt;
    return WholeLine(ResponseKind::kOther, *identity_.ratings);
  }

  // Commands a plain unit carries out without a word.
  command_ = r;
  // command_ is set before the match and reset in the last two branches, so an echoed or ignored
  // line is not kept as a command.
  if (r == "T") {
    scenario_->Apply(UnitCommand::kQuickTest, 0);
  } else if (r == "TL") {
    scenario_->Apply(UnitCommand::kTestUntilLow, 0);
  } else if (r.size() >= 2 && r.size() <= 3 && r[0] == 'T' && AllDigits(r, 1, r.size())) {
    // The size limit leaves one or two digits, so "T05" gives 5 and atoi cannot overflow.
    scenario_->Apply(UnitCommand::kTestForMinutes, static_cast<unsigned>(std::atoi(r.c_str() + 1)));
  } else if (r == "CT") {
    scenario_->Apply(UnitCommand::kCancelTest, 0);
  } else if (r == "C") {
    scenario_->Apply(UnitCommand::kCancelShutdown, 0);
  } else if (r == "Q") {
    scenario_->Apply(UnitCommand::kToggleBeeper, 0);
  } else if (IsShutdown(r)) {
    scenario_->Apply(UnitCommand::kShutdown, 0);
  } else if (!r.empty() && IsPrintable(r)) {
    // An unknown command comes back as it was sent.
    command_.reset();
    return WholeLine(ResponseKind::kOther, r);
  } else {
    command_.reset();
  }
  // Commands, empty lines and noise get no answer.
  return std::nullopt;
}
