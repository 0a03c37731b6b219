#include "ups_host/reply_timing.h"

#include <algorithm>

namespace ups_host {
namespace {

// Rest times this close are one unit's timing, seen through the jitter of
// the wake-ups that measured them.
constexpr int kAgreeByteTimes = 2;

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
    // One late reply is forgiven (a busy machine); a second in a row means
    // the unit's timing moved.
    late_in_a_row_ = poll.reads == 1 ? 0 : late_in_a_row_ + 1;
    if (late_in_a_row_ >= 2) {
      Forget();
      return;
    }
    --sleeps_left_;
    return;
  }
  const bool clean = poll.line_began > 0 && poll.reads == poll.line_began + 1 && poll.rest_due &&
                     poll.next_read_on_time;
  if (!clean) {
    Forget();
    return;
  }
  if (reply_in_) {
    // A check poll: the timing still holds, or it is learned anew.
    const Duration gap =
        *poll.rest_due > *reply_in_ ? *poll.rest_due - *reply_in_ : *reply_in_ - *poll.rest_due;
    if (gap <= byte_time_ * kAgreeByteTimes) {
      reply_in_ = *poll.rest_due;
      check_every_ = std::min(check_every_ * 2, kLastCheck);
      sleeps_left_ = check_every_;
      return;
    }
    Forget();
  }
  Learn(*poll.rest_due);
}

void ReplyTiming::Learn(Duration rest_due) {
  for (std::size_t i = 0; i < seen_count_; ++i) {
    const Duration gap = seen_[i] > rest_due ? seen_[i] - rest_due : rest_due - seen_[i];
    if (gap > byte_time_ * kAgreeByteTimes) {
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
}

}  // namespace ups_host
