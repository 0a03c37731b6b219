// The least a program polling a Megatec unit does per poll, and nothing else:
// wait for the interval, drop stale input, send Q1, sleep until a normal
// reply's bytes are all in, read them, print one line. No plug-in, no store,
// no checks. bench/host_bench.py measures it beside ups-host and the peer, as
// the floor this machine sets for any poller's CPU per poll: two wake-ups of
// a process idle for most of a second, and six system calls.
//
// It sleeps through the reply on a timer rather than in poll() on the port:
// a terminal in raw mode wakes a poll() on it at every byte that comes in,
// whatever VMIN says, so a reply at 2400 bit/s would cost 47 wake-ups.
//
// usage: poll-floor PORT INTERVAL_S
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A normal Q1 reply: the parenthesis, eight fields with their spaces, the CR.
constexpr int kNormalReply = 47;

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: poll-floor PORT INTERVAL_S\n");
    return 2;
  }
  const long long interval_ns = static_cast<long long>(std::atof(argv[2]) * 1e9);
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (fd < 0 || tcgetattr(fd, &tio) != 0 || interval_ns <= 0) {
    std::fprintf(stderr, "poll-floor: cannot use %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B2400);
  cfsetospeed(&tio, B2400);
  tcsetattr(fd, TCSANOW, &tio);

  long long next = NowNs();
  char reply[512];
  for (;;) {
    const long long wait_ms = (next - NowNs()) / 1000000;
    if (wait_ms > 0) poll(nullptr, 0, static_cast<int>(wait_ms));
    next += interval_ns;
    tcflush(fd, TCIFLUSH);
    if (write(fd, "Q1\r", 3) != 3) return 1;
    // A normal reply and one byte time more, at ten bits a byte.
    poll(nullptr, 0, (kNormalReply + 1) * 10 * 1000 / 2400);
    pollfd port{fd, POLLIN, 0};
    if (poll(&port, 1, 3000) <= 0) continue;
    const ssize_t got = read(fd, reply, sizeof reply - 1);
    if (got <= 0) return 1;
    reply[got] = '\0';
    char line[600];
    const int length = std::snprintf(line, sizeof line, "%.*s\n", static_cast<int>(got - 1), reply);
    if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) return 1;
  }
}
