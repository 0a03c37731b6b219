// Sends responses down the line at the pace of a real serial link: one byte
// every byte_time (10 bit times at 8N1), with each chunk's quiet time before
// it. A byte_time of zero sends each chunk as soon as it is due.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "sim/response.h"

class LineWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // 2400 bit/s, 8N1: ten bits a byte.
  static constexpr std::chrono::nanoseconds kByteTime2400{1'000'000'000 / 240};

  explicit LineWriter(std::chrono::nanoseconds byte_time) : byte_time_(byte_time) {}

  void Enqueue(const std::vector<Chunk>& chunks);

  // Writes to fd whatever is due by now. A full line (EAGAIN) waits for
  // Writable(); a line nobody listens to (EIO) drops what was queued.
  void Pump(int fd, Clock::time_point now);

  // When Pump next has something to write; none while idle or while waiting
  // for the line to drain.
  std::optional<Clock::time_point> NextDue() const;
  bool WaitingForRoom() const { return blocked_; }
  void Writable() { blocked_ = false; }

  bool Idle() const { return queue_.empty(); }
  void Discard();

 private:
  std::chrono::nanoseconds byte_time_;
  std::deque<Chunk> queue_;
  std::size_t offset_ = 0;  // bytes of the front chunk already written
  bool started_ = false;    // due_ holds the front chunk's next byte time
  bool blocked_ = false;
  Clock::time_point due_{};
  Clock::time_point line_free_{};  // when the last byte written has left the line
};
