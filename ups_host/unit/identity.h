// Who the unit on a port is: its answers to the unit information ("I") and
// rating ("F") inquiries, which the host asks itself before the plug-in's
// first poll.
//
//   I<CR> -> #<maker 15> <model 10> <firmware 10><CR>
//            #VORLA           SIM-normal V1.0
//   F<CR> -> #<rated V> <rated A> <battery V> <frequency Hz><CR>
//            #230.0 004 12.00 50.0
//
// Only what the unit sent is kept: a rating that is not a plain number is
// left out, never read as 0; an answer that is not of this form (a refusal,
// an echo, nothing) leaves the whole part unanswered, with a note why.
#pragma once

#include <optional>
#include <string>

#include "ups_host/output/output.h"

namespace ups_host {

struct UnitIdentity {
  // I: each field with its padding spaces removed.
  bool info_answered = false;
  std::string maker;
  std::string model;
  std::string firmware;
  std::string info_reply;  // the line as received, carriage return included
  std::string info_note;   // why there is no answer: "no byte within 1 s", ...

  // F: each rating only when the unit sent a plain number for it.
  bool ratings_answered = false;
  std::optional<float> rated_voltage;    // V
  std::optional<float> rated_current;    // A
  std::optional<float> battery_voltage;  // V, the battery's nominal voltage
  std::optional<float> rated_frequency;  // Hz
  std::string ratings_reply;
  std::string ratings_note;

  bool answered() const { return info_answered || ratings_answered; }
};

// Fill the I or F part of `identity` from a line as received (carriage
// return included or not). False, with the part's note set, for a line that
// is not an answer of that form.
bool ReadInfoReply(const std::string& line, UnitIdentity& identity);
bool ReadRatingReply(const std::string& line, UnitIdentity& identity);

// The unit's start line and its JSON members:
//   identity: VORLA SIM-normal, firmware V1.0; rated 230 V 4 A, battery 12 V, 50 Hz
//   identity: the unit answered neither I nor F (I: ...; F: ...); polling it all the same
// JSON members, each with a leading comma: "maker", "model", "firmware",
// "rated_voltage", "rated_current", "battery_voltage", "rated_frequency"
// (null when not answered), and "info_reply", "ratings_reply" as escaped text.
HostEvent IdentityEvent(const UnitIdentity& identity);

}  // namespace ups_host
