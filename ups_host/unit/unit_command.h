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

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ups_host {

struct UnitCommand {
  enum class Kind { kQuickTest, kTestMinutes, kTestUntilLow, kCancelTest, kToggleBeeper };
  Kind kind = Kind::kQuickTest;
  unsigned minutes = 0;  // kTestMinutes: 1 to 99

  bool operator==(const UnitCommand& other) const {
    return kind == other.kind && minutes == other.minutes;
  }
};

// The kind of a battery test as this run knows it: from the command that
// asked for it, or unknown when the flags show a test no command of this
// run asked for (one under way when the run began, or started on the unit).
struct TestKind {
  enum class Kind { kQuick, kTimed, kUntilLow, kUnknown };
  Kind kind = Kind::kUnknown;
  unsigned minutes = 0;  // kTimed
};

// The test a command asks for; nothing for a command that starts none.
std::optional<TestKind> TestKindOf(const UnitCommand& command);

// "quick", "timed 5 min", "until low", "unknown": as runs, events and
// summaries keep and say it.
std::string TestKindName(const TestKind& kind);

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

// The command as it is given: "quick", "minutes:5", "until-low",
// "cancel-test", "beeper-toggle".
std::string CommandText(const UnitCommand& command);

// The commands waiting for a unit's next pause between polls, from any
// thread. Only so many wait: a command given while the same one waits last
// is merged into it (a flood of repeats is sent once), and one given while
// the queue is full is dropped; both are told once, by Notice, so that no
// command is lost without a word and none delays a poll.
class CommandQueue {
 public:
  static constexpr std::size_t kMostWaiting = 8;

  enum class Taken { kQueued, kMerged, kDropped };
  Taken Push(const UnitCommand& command);
  std::optional<UnitCommand> Pop();
  // Empties the queue: the commands that were still waiting.
  std::deque<UnitCommand> TakeAll();

  // What was merged or dropped since the last call, in words; empty when
  // nothing was: "99 repeats of beeper-toggle merged into the one waiting;
  // 3 commands dropped (quick 2, cancel-test 1), 8 were waiting already".
  std::string Notice();

 private:
  std::mutex mutex_;
  std::deque<UnitCommand> waiting_;
  std::map<std::string, long long> merged_;
  std::map<std::string, long long> dropped_;
};

}  // namespace ups_host
