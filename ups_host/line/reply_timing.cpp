#include "ups_host/line/reply_timing.h"

#include <algorithm>

namespace ups_host {
namespace {

// Rest times this close are one unit's timing, seen through the jitter of
// the wake-ups that measured them.
constexpr int kAgreeByteTimes = 2;
// How far late replies may move a unit's time before it is learned anew.
constexpr int kMoveByteTimes = 4;

ReplyTiming::Duration Apart(ReplyTiming::Duration a, ReplyTiming::Duration b) {
  return a > b ? a - b : b - a;
}

}  // namespace

std::optional<ReplyTiming::Duration> ReplyTiming::Sleep() const {
  if (!reply_in_ || sleeps_left_ <= 0) return std::nullopt;
  return *reply_in_;
}

void ReplyTiming::Observe(const Poll& poll, Duration byte_time) {
  byte_time_ = byte_time;
  if (!poll.record) {
    Forget();
    return;
  }
  if (poll.slept) {
    --sleeps_left_;
    if (poll.reads == 1) {
      late_in_a_row_ = 0;
      return;
    }
    // Late: its reply needed one more wait. Once is a busy moment; twice in
    // a row, the unit's reply comes later than it did: its time moves to the
    // later of the two, measured as a watched poll's, unless that is far off.
    const std::optional<Duration> measured = Measured(poll);
    if (late_in_a_row_ == 0) {
      late_ = measured;
    } else if (late_ && measured) {
      late_ = std::max(*late_, *measured);
    } else {
      late_.reset();
    }
    if (++late_in_a_row_ < 2) return;
    if (late_ && *late_ <= *reply_in_ + byte_time_ * kMoveByteTimes) {
      reply_in_ = *late_;
      late_in_a_row_ = 0;
      return;
    }
    Forget();
    return;
  }
  const std::optional<Duration> measured = Measured(poll);
  if (!measured) {
    Forget();
    return;
  }
  if (reply_in_) {
    // A check poll: the timing still holds, or it is learned anew.
    if (Apart(*measured, *reply_in_) <= byte_time_ * kAgreeByteTimes) {
      reply_in_ = *measured;
      check_every_ = std::min(check_every_ * 2, kLastCheck);
      sleeps_left_ = check_every_;
      return;
    }
    Forget();
  }
  Learn(*measured);
}

std::optional<ReplyTiming::Duration> ReplyTiming::Measured(const Poll& poll) {
  const bool clean = poll.record && poll.line_began > 0 && poll.reads == poll.line_began + 1 &&
                     poll.rest_due && poll.next_read_on_time;
  return clean ? poll.rest_due : std::nullopt;
}

void ReplyTiming::Learn(Duration rest_due) {
  for (std::size_t i = 0; i < seen_count_; ++i) {
    if (Apart(seen_[i], rest_due) > byte_time_ * kAgreeByteTimes) {
      seen_count_ = 0;
      break;
    }
  }
  seen_[seen_count_++] = rest_due;
  if (seen_count_ < kLearnPolls) return;
  reply_in_ = *std::max_element(seen_, seen_ + seen_count_);
  seen_count_ = 0;
  check_every_ = kFirstCheck;
  sleeps_left_ = check_every_;
  late_in_a_row_ = 0;
}

void ReplyTiming::Forget() {
  reply_in_.reset();
  seen_count_ = 0;
  check_every_ = kFirstCheck;
  sleeps_left_ = 0;
  late_in_a_row_ = 0;
  late_.reset();
}

}  // namespace ups_host
