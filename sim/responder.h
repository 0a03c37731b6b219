// The unit's side of the conversation: one request in, at most one response
// out. Status inquiries go to the scenario; the rest get what a plain unit
// answers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/response.h"
#include "sim/scenario.h"
#include "sim/unit_model.h"

class Responder {
 public:
  Responder(std::unique_ptr<Scenario> scenario, Mains mains);

  // request is one line without its carriage return.
  std::optional<Response> Answer(const std::string& request);

 private:
  std::unique_ptr<Scenario> scenario_;
  Mains mains_;
};
