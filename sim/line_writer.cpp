/*
 * Queues chunks and writes them to a descriptor against the time the caller passes in. Pump works
 * on the front chunk and keeps its place in offset_ and due_ between calls, while NextDue tells
 * the caller when to come back. After a full line nothing moves until Writable() clears blocked_.
 */
#include "sim/line_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

void LineWriter::Enqueue(const std::vector<Chunk>& chunks) {
  for (const Chunk& chunk : chunks) {
    if (!chunk.bytes.empty()) queue_.push_back(chunk);
  }
}

void LineWriter::Discard() {
  queue_.clear();
  offset_ = 0;
  started_ = false;
  blocked_ = false;
}

std::optional<LineWriter::Clock::time_point> LineWriter::NextDue() const {
  if (queue_.empty() || blocked_) return std::nullopt;
  if (!started_) return Clock::time_point::min();
  return due_;
}

void LineWriter::Pump(int fd, Clock::time_point now) {
  while (!queue_.empty() && !blocked_) {
    const Chunk& chunk = queue_.front();
    if (!started_) {
      due_ = std::max(now, line_free_) + chunk.gap_before;
      started_ = true;
    }
    if (due_ > now) return;

    std::size_t count = chunk.bytes.size() - offset_;
    if (byte_time_.count() > 0) {
      // Every byte whose time has come, so a late wake-up keeps the average
      // rate instead of stretching the reply.
      const auto late = static_cast<std::size_t>((now - due_) / byte_time_);
      // With 1 ms a byte and a wake-up 3.5 ms late, late is 3 and up to four bytes go: the one due
      // and three overdue.
      count = std::min(count, late + 1);
    }
    const ssize_t written = ::write(fd, chunk.bytes.data() + offset_, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked_ = true;
      } else {
        Discard();
      }
      return;
    }
    offset_ += static_cast<std::size_t>(written);
    if (byte_time_.count() > 0) {
      due_ += byte_time_ * written;
      line_free_ = due_;
    } else {
      line_free_ = now;
    }
    if (offset_ == chunk.bytes.size()) {
      queue_.pop_front();
      offset_ = 0;
      started_ = false;
    }
  }
}
