// Where the plug-in's diagnostic lines go: the stream buffer behind the
// host's std::cout while a run lasts.
//
// A device writes its line and flushes, once or more every poll. To a
// terminal each flush is written at once, as a person watching expects. To a
// file or a pipe the lines are gathered and written together: when the
// buffer holds `kBlock` bytes, when a flush comes `kMaxAge` or more after the
// oldest line still held, and at Flush (the end of a run). A poll then costs
// no write of its own for the log, and the file lags the devices by at most
// `kMaxAge` or one poll interval, whichever is longer. A line is always
// written whole, so lines that devices on several threads write never mix.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <streambuf>
#include <string>

namespace ups_host {

class LogBuffer : public std::streambuf {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBlock = 8192;
  static constexpr Clock::duration kMaxAge = std::chrono::seconds(5);

  // Writes to `fd`, which it does not own; `gather` false writes every flush
  // at once (a terminal).
  LogBuffer(int fd, bool gather);
  ~LogBuffer() override;
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Writes out whatever is held.
  void Flush();

  // For tests: the time the buffer takes as now.
  void SetClock(Clock::time_point (*now)()) { now_ = now; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void WriteOutLocked();

  const int fd_;
  const bool gather_;
  Clock::time_point (*now_)() = &Clock::now;
  std::mutex mutex_;
  std::string held_;
  Clock::time_point oldest_{};
};

// Points std::cout at a LogBuffer on `fd` for the life of this object, and
// gives back std::cout's own buffer, flushed first, at its end.
class LogRedirect {
 public:
  explicit LogRedirect(int fd);
  ~LogRedirect();
  LogRedirect(const LogRedirect&) = delete;
  LogRedirect& operator=(const LogRedirect&) = delete;

  void Flush() { buffer_.Flush(); }

 private:
  LogBuffer buffer_;
  std::streambuf* previous_;
};

}  // namespace ups_host
