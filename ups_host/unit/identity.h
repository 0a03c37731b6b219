// Who the unit on a port is: its answers to the unit information ("I") and
// rating ("F") inquiries, which the host asks itself before the plug-in's
// first poll.
//
//   I<CR> -> #<maker 15> <model 10> <firmware 10><CR>
//            #VORLA           SIM-normal V1.0
//   F<CR> -> #<rated V> <rated A> <battery V> <frequency Hz><CR>
//            #230.0 004 12.00 50.0
//
// Only what the unit sent is kept. An I answer in the fixed-width form (the
// spaces between its fields where the widths put them) is read by its
// columns; an answer of any other widths is kept whole, as the unit's text,
// and never cut at the columns. An F answer is read by its columns when it
// has the fixed widths, else by its four words; each rating that is a
// number is kept, and each that is blank ("   . ") or no number is named,
// never read as 0. An answer that is not of this form at all (a refusal, an
// echo, nothing) leaves the whole part unanswered, with a note why.
//
// The text is kept as the unit sent it; it is shown through ShownText.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ups_host/output/output.h"

namespace ups_host {

struct UnitIdentity {
  // I: each field with its padding spaces removed, when the answer has the
  // fixed widths; else the whole text after '#', its outer spaces removed.
  bool info_answered = false;
  bool info_fixed_width = false;
  std::string maker;
  std::string model;
  std::string firmware;
  std::string info_text;   // only when not of the fixed widths
  std::string info_reply;  // the line as received, carriage return included
  std::string info_note;   // why there is no answer: "no byte within 1 s", ...

  // F: each rating only when the unit sent a plain number for it.
  bool ratings_answered = false;
  std::optional<float> rated_voltage;    // V
  std::optional<float> rated_current;    // A
  std::optional<float> battery_voltage;  // V, the battery's nominal voltage
  std::optional<float> rated_frequency;  // Hz
  // The ratings the answer held no number for, each with what it held:
  // {"rated current", "blank"}, {"battery voltage", "\"24,0\""}.
  std::vector<std::pair<std::string, std::string>> ratings_missing;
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
//   identity: "Online Master 1000 2.3" (unit information not in the fixed-width form,
//     shown whole); rated ? V ? A, battery 24 V, ? Hz (no number for rated voltage: blank, ...)
//   identity: the unit answered neither I nor F (I: ...; F: ...); polling it all the same
// JSON members, each with a leading comma: "maker", "model", "firmware",
// "unit_information" (the whole text of an answer not of the fixed widths),
// "info_form" ("fixed-width", "other"), "rated_voltage", "rated_current",
// "battery_voltage", "rated_frequency" (null when not answered),
// "ratings_missing" ({"rating": why} for each rating without a number), and
// "info_reply", "ratings_reply" as escaped text.
HostEvent IdentityEvent(const UnitIdentity& identity);

}  // namespace ups_host
