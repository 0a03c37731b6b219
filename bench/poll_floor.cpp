// The least a program polling a Megatec unit does per poll, and nothing else:
// wait for the interval, drop stale input, send Q1, sleep until a normal
// reply's bytes are all in, read them, print one line. No plug-in, no store,
// no checks. bench/host_bench.py measures it beside ups-host, as the floor
// this machine sets for any poller's CPU per poll: two wake-ups of a process
// idle for most of a second, and seven system calls.
//
// usage: poll-floor PORT INTERVAL_S
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/floor_loop.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: poll-floor PORT INTERVAL_S\n");
    return 2;
  }
  const long long interval_ns = static_cast<long long>(std::atof(argv[2]) * 1e9);
  const int fd = floor_loop::OpenPort(argv[1]);
  if (fd < 0 || interval_ns <= 0) {
    std::fprintf(stderr, "poll-floor: cannot use %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }

  long long next = floor_loop::NowNs();
  unsigned char reply[512];
  for (;;) {
    floor_loop::WaitForPoll(next, interval_ns);
    tcflush(fd, TCIFLUSH);
    if (write(fd, "Q1\r", 3) != 3) return 1;
    const long got = floor_loop::ReadReply(fd, reply, sizeof reply);
    if (got < 0) return 1;
    if (got == 0) continue;
    char line[600];
    const int length = std::snprintf(line, sizeof line, "%.*s\n", static_cast<int>(got - 1),
                                     reinterpret_cast<const char*>(reply));
    if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) return 1;
  }
}
