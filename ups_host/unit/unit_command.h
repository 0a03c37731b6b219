// The commands a technician may send a unit while it is benched: its battery
// tests and its beeper. They have no answer on the line; the status flags of
// the next replies show what the unit did. Shutdown commands are not offered.
//
// | command            | on the line | --test / control line        |
// |--------------------|-------------|------------------------------|
// | quick battery test | T<CR>       | quick                        |
// | test of N minutes  | T<nn><CR>   | minutes:N (N 1 to 99)        |
// | test until low     | TL<CR>      | until-low                    |
// | cancel the test    | CT<CR>      | cancel-test                  |
// | toggle the beeper  | Q<CR>       | beeper-toggle                |
#pragma once

#include <optional>
#include <string>

namespace ups_host {

struct UnitCommand {
  enum class Kind { kQuickTest, kTestMinutes, kTestUntilLow, kCancelTest, kToggleBeeper };
  Kind kind = Kind::kQuickTest;
  unsigned minutes = 0;  // kTestMinutes: 1 to 99
};

// "quick", "minutes:N", "until-low", "cancel-test", "beeper-toggle"; with
// `test_only`, only the first three. Nothing, with `error` set, for any
// other text.
std::optional<UnitCommand> ParseUnitCommand(const std::string& text, bool test_only,
                                            std::string& error);

// The bytes sent: "T\r", "T05\r", "TL\r", "CT\r", "Q\r".
std::string CommandBytes(const UnitCommand& command);

// "quick battery test", "battery test of 5 minutes", "battery test until battery low",
// "cancel the battery test", "toggle the beeper".
std::string CommandWords(const UnitCommand& command);

}  // namespace ups_host
