/*
 * Gathers text written to a stream and passes it to a file descriptor in blocks, or at every flush
 * when gathering is off. Inserted text goes through xsputn into held_, and xsputn, sync or Flush
 * empties it through WriteOutLocked. One mutex guards the held text and its age.
 */
#include "ups_host/unit/log_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace ups_host {

LogBuffer::LogBuffer(int fd, bool gather) : fd_(fd), gather_(gather) {
  if (gather_) held_.reserve(kBlock);
}

LogBuffer::~LogBuffer() { Flush(); }

void LogBuffer::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteOutLocked();
}

LogBuffer::int_type LogBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize LogBuffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.empty()) oldest_ = now_();
  held_.append(s, static_cast<std::size_t>(n));
  if (held_.size() >= kBlock) WriteOutLocked();
  return n;
}

int LogBuffer::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With gathering on, a flush 4.9 s after the oldest held text arrived writes nothing; one at 5 s
  // writes it all.
  if (!gather_ || held_.size() >= kBlock || (!held_.empty() && now_() - oldest_ >= kMaxAge)) {
    WriteOutLocked();
  }
  return 0;
}

void LogBuffer::WriteOutLocked() {
  std::size_t done = 0;
  while (done < held_.size()) {
    const ssize_t n = ::write(fd_, held_.data() + done, held_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A log that cannot be written loses its lines, as a full disk would
    // have lost them written one by one; the run itself goes on.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  held_.clear();
}

LogRedirect::LogRedirect(int fd) : buffer_(fd, ::isatty(fd) != 1) {
  std::cout.flush();
  previous_ = std::cout.rdbuf(&buffer_);
}

LogRedirect::~LogRedirect() {
  std::cout.flush();
  // The stream's own flush only reaches sync, which may keep text back, so this call has to follow
  // it.
  buffer_.Flush();
  std::cout.rdbuf(previous_);
}

}  // namespace ups_host
