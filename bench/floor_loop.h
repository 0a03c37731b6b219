// What poll-floor and plugin-floor share: the port opened as a poller opens
// it, the wait to the next poll, and the sleep through a normal reply before
// it is read in one piece. Header-only, so that poll-floor links nothing but
// the C library.
//
// The reply is slept through on a timer rather than watched with poll() on
// the port: a terminal in raw mode wakes a poll() on it at every byte that
// comes in, whatever VMIN says, so a reply at 2400 bit/s would cost 47
// wake-ups.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <ctime>

namespace floor_loop {

// A normal Q1 reply: the parenthesis, eight fields with their spaces, the CR.
constexpr int kNormalReply = 47;

inline long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The port in raw mode at 2400 bit/s; -1 with errno set when it is not a
// terminal that can be opened.
inline int OpenPort(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (fd < 0 || tcgetattr(fd, &tio) != 0) return -1;
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B2400);
  cfsetospeed(&tio, B2400);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

// Sleeps until `next` (CLOCK_MONOTONIC, ns), then moves it one interval on.
inline void WaitForPoll(long long& next, long long interval_ns) {
  const long long wait_ms = (next - NowNs()) / 1000000;
  if (wait_ms > 0) poll(nullptr, 0, static_cast<int>(wait_ms));
  next += interval_ns;
}

// After the inquiry: sleeps as long as a normal reply and one byte time more
// take at ten bits a byte, then reads what came. 0 when nothing came within
// 3 s, -1 when the read failed.
inline long ReadReply(int fd, unsigned char* reply, std::size_t size) {
  poll(nullptr, 0, (kNormalReply + 1) * 10 * 1000 / 2400);
  pollfd port{fd, POLLIN, 0};
  if (poll(&port, 1, 3000) <= 0) return 0;
  const ssize_t got = read(fd, reply, size);
  return got > 0 ? static_cast<long>(got) : -1;
}

}  // namespace floor_loop
