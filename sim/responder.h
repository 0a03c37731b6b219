// The unit's side of the conversation: one request in, at most one response
// out. Status inquiries go to the scenario; the rest get what a plain unit
// answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sim/response.h"
#include "sim/scenario.h"
#include "sim/unit_model.h"

// What the unit answers to I and F, without the carriage return; nothing:
// it stays silent.
struct IdentityAnswers {
  std::optional<std::string> info;
  std::optional<std::string> ratings;
};

class Responder {
 public:
  // A plain unit's answers to I and F: model SIM-1000, rated for `mains`.
  Responder(std::unique_ptr<Scenario> scenario, Mains mains);
  Responder(std::unique_ptr<Scenario> scenario, Mains mains, IdentityAnswers identity);

  // request is one line without its carriage return.
  std::optional<Response> Answer(const std::string& request);

  // The command (T, T<n>, TL, CT, C, S<n>..., Q) the last request was, once:
  // the log keeps what the unit was told, whether or not it obeyed.
  std::optional<std::string> TakeCommand() { return std::exchange(command_, std::nullopt); }

 private:
  std::unique_ptr<Scenario> scenario_;
  IdentityAnswers identity_;
  std::optional<std::string> command_;
};
