// When a unit's polls sleep through its reply: given the polls it saw, in
// byte times at 2400 bit/s, whether the next poll sleeps, and how long.
#include "ups_host/line/reply_timing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ups_host::ReplyTiming;
using Duration = ReplyTiming::Duration;

const Duration kByte = std::chrono::duration_cast<Duration>(std::chrono::microseconds(4167));

Duration Bytes(double n) { return std::chrono::duration_cast<Duration>(kByte * n); }

// A watched poll whose reply began with its first read and was whole at the
// next, once its rest was due, `rest` byte times after the inquiry.
ReplyTiming::Poll Clean(double rest) {
  ReplyTiming::Poll poll;
  poll.record = true;
  poll.reads = 2;
  poll.line_began = 1;
  poll.rest_due = Bytes(rest);
  poll.next_read_on_time = true;
  return poll;
}

// The same after an echo of the inquiry, read on its own.
ReplyTiming::Poll CleanAfterEcho(double rest) {
  ReplyTiming::Poll poll = Clean(rest);
  poll.reads = 3;
  poll.line_began = 2;
  return poll;
}

// Whole at the first read of a watched poll: a line faster than its speed.
ReplyTiming::Poll WholeAtOnce() {
  ReplyTiming::Poll poll;
  poll.record = true;
  poll.reads = 1;
  return poll;
}

// The second read came at the timeout, before the rest was due.
ReplyTiming::Poll CutShort(double rest) {
  ReplyTiming::Poll poll = Clean(rest);
  poll.next_read_on_time = false;
  return poll;
}

// The reply needed a third read: its carriage return came after the rest.
ReplyTiming::Poll ThreeReads(double rest) {
  ReplyTiming::Poll poll = Clean(rest);
  poll.reads = 3;
  return poll;
}

ReplyTiming::Poll Slept(int reads) {
  ReplyTiming::Poll poll;
  poll.slept = true;
  poll.record = true;
  poll.reads = reads;
  return poll;
}

// A slept poll whose reply was not whole at its read, and was at the next.
ReplyTiming::Poll SleptLate(double rest) {
  ReplyTiming::Poll poll = Clean(rest);
  poll.slept = true;
  return poll;
}

ReplyTiming::Poll NoRecord(bool slept) {
  ReplyTiming::Poll poll;
  poll.slept = slept;
  poll.reads = 1;
  return poll;
}

using Polls = std::vector<ReplyTiming::Poll>;

Polls Times(long n, const ReplyTiming::Poll& poll) {
  return Polls(static_cast<std::size_t>(n), poll);
}

Polls Then(Polls first, const Polls& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const Polls kLearned = {Clean(46.3), Clean(46.5), Clean(46.2)};

struct Case {
  const char* name;
  Polls polls;
  std::optional<double> sleep;  // in byte times; none: the next poll watches the port
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Timing : public ::testing::TestWithParam<Case> {};

TEST_P(Timing, FollowsThePollsSeen) {
  ReplyTiming timing;
  // Slept polls are what they are only when the timing said to sleep.
  for (const ReplyTiming::Poll& poll : GetParam().polls) {
    ASSERT_EQ(poll.slept, timing.Sleep().has_value()) << "a poll that could not have been";
    timing.Observe(poll, kByte);
  }
  const std::optional<Duration> sleep = timing.Sleep();
  ASSERT_EQ(sleep.has_value(), GetParam().sleep.has_value());
  if (sleep) {
    EXPECT_EQ(*sleep, Bytes(*GetParam().sleep));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Polls, Timing,
    ::testing::Values(
        Case{"NothingSeen", {}, std::nullopt},
        Case{"TwoCleanPolls", {Clean(46.3), Clean(46.5)}, std::nullopt},
        Case{"ThreeCleanPollsSleepToTheLatest", kLearned, 46.5},
        Case{"ASpreadOverTwoByteTimesStartsAgain",
             {Clean(46.3), Clean(48.4), Clean(48), Clean(48.2)},
             48.4},
        Case{"AReplyWholeAtOnceIsNoLineSpeed",
             {Clean(46.3), Clean(46.5), WholeAtOnce(), Clean(46.2), Clean(46.2)},
             std::nullopt},
        Case{"ASecondReadAtTheTimeoutIsNoMeasure",
             {Clean(46.3), Clean(46.5), CutShort(46.2)},
             std::nullopt},
        Case{"AThirdReadIsNoMeasure", {Clean(46.3), Clean(46.5), ThreeReads(46.2)}, std::nullopt},
        Case{"AnEchoBeforeTheReplyIsNoMatter",
             {CleanAfterEcho(47), CleanAfterEcho(47.3), CleanAfterEcho(47.1)},
             47.3},
        Case{"APollWithoutARecordStartsAgain",
             {Clean(46.3), NoRecord(false), Clean(46.5), Clean(46.2)},
             std::nullopt},
        Case{"SleptPollsWholeAtOnceKeepSleeping", Then(kLearned, Times(63, Slept(1))), 46.5},
        Case{"ASleptPollWithoutARecordWatchesAgain", Then(kLearned, {Slept(1), NoRecord(true)}),
             std::nullopt},
        Case{"OneLateReplyIsForgiven",
             Then(kLearned, {SleptLate(48), Slept(1), SleptLate(48.4), Slept(1), Slept(3)}), 46.5},
        Case{"TwoLateRepliesInARowMoveTheTime",
             Then(kLearned, {Slept(1), SleptLate(48.4), SleptLate(48)}), 48.4},
        Case{"TwoFarLateRepliesWatchAgain", Then(kLearned, {SleptLate(48.4), SleptLate(50.6)}),
             std::nullopt},
        Case{"TwoLateRepliesNotMeasuredWatchAgain", Then(kLearned, {SleptLate(48.4), Slept(3)}),
             std::nullopt},
        Case{"AfterFirstSleptPollsOneWatches",
             Then(kLearned, Times(ReplyTiming::kFirstCheck, Slept(1))), std::nullopt},
        Case{"AnAgreeingCheckTakesItsTime",
             Then(Then(kLearned, Times(ReplyTiming::kFirstCheck, Slept(1))), {Clean(47.9)}), 47.9},
        Case{"AnAgreeingCheckDoublesTheSleptPolls",
             Then(Then(kLearned, Times(ReplyTiming::kFirstCheck, Slept(1))),
                  Then({Clean(46.4)}, Times(2 * ReplyTiming::kFirstCheck - 1, Slept(1)))),
             46.4},
        Case{"TheNextCheckComesAfterTwiceAsMany",
             Then(Then(kLearned, Times(ReplyTiming::kFirstCheck, Slept(1))),
                  Then({Clean(46.4)}, Times(2 * ReplyTiming::kFirstCheck, Slept(1)))),
             std::nullopt},
        Case{"DisagreeingCheckLearnsAgain",
             Then(Then(kLearned, Times(ReplyTiming::kFirstCheck, Slept(1))),
                  {Clean(60), Clean(60.5)}),
             std::nullopt},
        Case{"ADisagreeingCheckIsTheFirstOfThree",
             Then(Then(kLearned, Times(ReplyTiming::kFirstCheck, Slept(1))),
                  {Clean(60), Clean(60.5), Clean(60.2)}),
             60.5},
        Case{"ACheckWholeAtOnceWatchesOn",
             Then(Then(kLearned, Times(ReplyTiming::kFirstCheck, Slept(1))),
                  {WholeAtOnce(), Clean(46.2), Clean(46.2)}),
             std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyTiming, ForgetWatchesTheNextPoll) {
  ReplyTiming timing;
  for (const ReplyTiming::Poll& poll : kLearned) timing.Observe(poll, kByte);
  ASSERT_TRUE(timing.Sleep());
  timing.Forget();
  EXPECT_FALSE(timing.Sleep());
}

// The checks thin out, but never below one in kLastCheck + 1 polls.
TEST(ReplyTiming, ChecksComeAtLeastEveryLastCheckPolls) {
  ReplyTiming timing;
  for (const ReplyTiming::Poll& poll : kLearned) timing.Observe(poll, kByte);
  long slept_in_a_row = 0;
  long longest = 0;
  for (int i = 0; i < 20000; ++i) {
    if (timing.Sleep()) {
      timing.Observe(Slept(1), kByte);
      longest = std::max(longest, ++slept_in_a_row);
    } else {
      timing.Observe(Clean(46.4), kByte);
      slept_in_a_row = 0;
    }
  }
  EXPECT_EQ(longest, ReplyTiming::kLastCheck);
}

}  // namespace
