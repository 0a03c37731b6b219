// The eight status characters of a Q1 reply, read by the host itself: the
// record keeps only the first of them (utility fail), but a technician needs
// all eight beside it.
//
//  (230.1 229.8 230.0 017 50.0 2.27 31.5 00001001<CR>
//                                        ^bit 7 ... bit 0^
//
// | bit | flag               | JSON key           | word (0 / 1)          |
// |-----|--------------------|--------------------|-----------------------|
// |  7  | utility fail       | "on_battery"       | OL / OB               |
// |  6  | battery low        | "battery_low"      | - / LB                |
// |  5  | bypass/boost/buck  | "bypass_boost"     | - / BYPASS/BOOST      |
// |  4  | UPS failed         | "ups_failed"       | - / FAIL              |
// |  3  | standby type       | "standby"          | - / STANDBY           |
// |  2  | test in progress   | "test_in_progress" | - / TEST              |
// |  1  | shutdown active    | "shutdown_active"  | - / SHUTDOWN          |
// |  0  | beeper on          | "beeper_on"        | - / BEEPER            |
//
// The words are those the common UPS tools print, where they have one (OL,
// OB, LB, BYPASS, BOOST); the others are spelt out so that a reader needs no
// table. OL or OB always comes first, the others follow in bit order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ups_host {

struct StatusBits {
  std::string raw;  // the eight characters as received, bit 7 first
  bool on_battery = false;
  bool battery_low = false;
  bool bypass_boost = false;
  bool ups_failed = false;
  bool standby = false;
  bool test_in_progress = false;
  bool shutdown_active = false;
  bool beeper_on = false;
};

// Nothing, and `reason` set to a one-line note, unless `field` is exactly
// eight characters each 0 or 1.
std::optional<StatusBits> ParseStatusBits(std::string_view field, std::string& reason);

// The status field of a reply line as it came off the line: the eighth
// space-separated field of the text after the opening parenthesis, up to the
// carriage return (or the end). Fields are split at every single space, as
// the plug-in splits them, so a doubled space shifts the status field just as
// it shifts the record's values. Nothing, with `reason`, for a reply of fewer
// than eight fields.
std::optional<std::string_view> StatusFieldOfReply(std::string_view line, std::string& reason);

// Both steps at once: the status flags of a whole reply line.
std::optional<StatusBits> StatusOfReply(std::string_view line, std::string& reason);

// "OL STANDBY BEEPER": the words of the table above.
std::string StatusWords(const StatusBits& bits);

// JSON members for a record line, without braces and without a leading comma:
//   "status_bits":"00001001","status":{"on_battery":false,...,"beeper_on":true}
// or, when the status could not be read,
//   "status":null,"status_note":"..."
std::string StatusJsonMembers(const std::optional<StatusBits>& bits, const std::string& note);

}  // namespace ups_host
