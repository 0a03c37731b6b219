/*
 * Turns a technician's text into a command, and a command into bytes for the line, words for
 * messages or its text again. ParseUnitCommand checks the range of the minutes; the functions
 * after it take the command as it stands. CommandQueue keeps commands first in, first out until
 * they are taken. One mutex guards the waiting commands and both tallies, which are keyed by
 * CommandText and grow until Notice tells and clears them.
 */
#include "ups_host/unit/unit_command.h"

#include <cstdio>

namespace ups_host {

// The match is exact, with no trimming or change of case. `error` is written only on failure, so
// success shows in the returned value.
std::optional<UnitCommand> ParseUnitCommand(const std::string& text, bool test_only,
                                            std::string& error) {
  UnitCommand command;
  const std::string minutes = "minutes:";
  if (text == "quick") {
    command.kind = UnitCommand::Kind::kQuickTest;
  } else if (text == "until-low") {
    command.kind = UnitCommand::Kind::kTestUntilLow;
  } else if (text.rfind(minutes, 0) == 0) {
    const std::string n = text.substr(minutes.size());
    // The length is tested before std::stoi, so at most two digits are converted: "100" fails by
    // its length, "00" by its value, and "05" gives 5.
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(n) < 1) {
      error = text + ": the minutes of a timed test are a whole number from 1 to 99";
      return std::nullopt;
    }
    command.kind = UnitCommand::Kind::kTestMinutes;
    command.minutes = static_cast<unsigned>(std::stoi(n));
  } else if (!test_only && text == "cancel-test") {
    command.kind = UnitCommand::Kind::kCancelTest;
  } else if (!test_only && text == "beeper-toggle") {
    command.kind = UnitCommand::Kind::kToggleBeeper;
  } else {
    // With `test_only`, "cancel-test" and "beeper-toggle" end up here too.
    error = (text.empty() ? std::string("an empty command") : text) +
            (test_only ? " is not a test: quick, minutes:N (N 1 to 99) or until-low"
                       : " is not a command: quick, minutes:N (N 1 to 99), until-low, "
                         "cancel-test or beeper-toggle");
    return std::nullopt;
  }
  return command;
}

std::string CommandBytes(const UnitCommand& command) {
  switch (command.kind) {
    case UnitCommand::Kind::kQuickTest:
      return "T\r";
    case UnitCommand::Kind::kTestMinutes: {
      char text[8];
      // The remainder holds the number to two digits for any value, so the text fits the buffer
      // and snprintf cannot cut off the closing carriage return.
      std::snprintf(text, sizeof text, "T%02u\r", command.minutes % 100);
      return text;
    }
    case UnitCommand::Kind::kTestUntilLow:
      return "TL\r";
    case UnitCommand::Kind::kCancelTest:
      return "CT\r";
    case UnitCommand::Kind::kToggleBeeper:
      return "Q\r";
  }
  return std::string();
}

std::string CommandWords(const UnitCommand& command) {
  switch (command.kind) {
    case UnitCommand::Kind::kQuickTest:
      return "quick battery test";
    case UnitCommand::Kind::kTestMinutes:
      return "battery test of " + std::to_string(command.minutes) +
             (command.minutes == 1 ? " minute" : " minutes");
    case UnitCommand::Kind::kTestUntilLow:
      return "battery test until battery low";
    case UnitCommand::Kind::kCancelTest:
      return "cancel the battery test";
    case UnitCommand::Kind::kToggleBeeper:
      return "toggle the beeper";
  }
  return std::string();
}

std::optional<TestKind> TestKindOf(const UnitCommand& command) {
  switch (command.kind) {
    case UnitCommand::Kind::kQuickTest:
      return TestKind{TestKind::Kind::kQuick, 0};
    case UnitCommand::Kind::kTestMinutes:
      return TestKind{TestKind::Kind::kTimed, command.minutes};
    case UnitCommand::Kind::kTestUntilLow:
      return TestKind{TestKind::Kind::kUntilLow, 0};
    case UnitCommand::Kind::kCancelTest:
    case UnitCommand::Kind::kToggleBeeper:
      break;
  }
  return std::nullopt;
}

std::string TestKindName(const TestKind& kind) {
  switch (kind.kind) {
    case TestKind::Kind::kQuick:
      return "quick";
    case TestKind::Kind::kTimed:
      return "timed " + std::to_string(kind.minutes) + " min";
    case TestKind::Kind::kUntilLow:
      return "until low";
    case TestKind::Kind::kUnknown:
      break;
  }
  return "unknown";
}

// Gives the form ParseUnitCommand reads, with the minutes unpadded: "minutes:05" comes back as
// "minutes:5". As the key of the queue's tallies it counts timed tests of different lengths apart.
std::string CommandText(const UnitCommand& command) {
  switch (command.kind) {
    case UnitCommand::Kind::kQuickTest:
      return "quick";
    case UnitCommand::Kind::kTestMinutes:
      return "minutes:" + std::to_string(command.minutes);
    case UnitCommand::Kind::kTestUntilLow:
      return "until-low";
    case UnitCommand::Kind::kCancelTest:
      return "cancel-test";
    case UnitCommand::Kind::kToggleBeeper:
      return "beeper-toggle";
  }
  return std::string();
}

CommandQueue::Taken CommandQueue::Push(const UnitCommand& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the newest waiting command is compared, so quick, cancel-test, quick stays three commands
  // in that order. This comes before the test for a full queue: a repeat of the last command is
  // merged even when eight wait.
  if (!waiting_.empty() && waiting_.back() == command) {
    ++merged_[CommandText(command)];
    return Taken::kMerged;
  }
  if (waiting_.size() >= kMostWaiting) {
    ++dropped_[CommandText(command)];
    return Taken::kDropped;
  }
  waiting_.push_back(command);
  return Taken::kQueued;
}

std::optional<UnitCommand> CommandQueue::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.empty()) return std::nullopt;
  const UnitCommand command = waiting_.front();
  waiting_.pop_front();
  return command;
}

std::deque<UnitCommand> CommandQueue::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<UnitCommand> all;
  // The swap leaves the queue empty but not the tallies, which wait for the next Notice.
  all.swap(waiting_);
  return all;
}

std::string CommandQueue::Notice() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string words;
  for (const auto& [text, count] : merged_) {
    words += (words.empty() ? "" : "; ") + std::to_string(count) +
             (count == 1 ? " repeat of " : " repeats of ") + text + " merged into the one waiting";
  }
  long long dropped = 0;
  std::string which;
  // Adds up the total while listing the parts: quick 2 and cancel-test 1 make 3 commands dropped.
  for (const auto& [text, count] : dropped_) {
    dropped += count;
    which += (which.empty() ? "" : ", ") + text + " " + std::to_string(count);
  }
  if (dropped > 0) {
    words += (words.empty() ? "" : "; ") + std::to_string(dropped) +
             (dropped == 1 ? " command" : " commands") + " dropped (" + which + "), " +
             std::to_string(kMostWaiting) + " were waiting already";
  }
  // Cleared under the lock they were read under, so a command merged or dropped by another thread
  // meanwhile is told by the next call.
  merged_.clear();
  dropped_.clear();
  return words;
}

}  // namespace ups_host
