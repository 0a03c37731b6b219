#include "sim/event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim/request_framer.h"

namespace {

using Clock = LineWriter::Clock;

// How long to leave a hung-up line alone before looking at it again: poll()
// reports a hang-up at once and for as long as it lasts.
constexpr std::chrono::milliseconds kHangUpRetry{100};

timespec Until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return timespec{0, 0};
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
  return timespec{static_cast<time_t>(wait.count() / 1'000'000'000),
                  static_cast<long>(wait.count() % 1'000'000'000)};
}

}  // namespace

int RunEventLoop(const PtyPort& port, Responder& responder, ResponseLog& log, LineWriter& writer,
                 int stop_fd) {
  RequestFramer framer;
  const int master = port.master();
  Clock::time_point hung_up_until{};

  for (;;) {
    Clock::time_point now = Clock::now();
    writer.Pump(master, now);

    const bool hung_up = now < hung_up_until;
    std::optional<Clock::time_point> wake = writer.NextDue();
    if (hung_up && (!wake || hung_up_until < *wake)) wake = hung_up_until;

    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {hung_up ? -1 : master, POLLIN, 0}};
    if (writer.WaitingForRoom()) fds[1].events |= POLLOUT;
    timespec timeout{};
    if (wake) timeout = Until(*wake, now);
    if (::ppoll(fds, 2, wake ? &timeout : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "megatec-sim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) return 0;

    const short events = fds[1].revents;
    if (events & POLLOUT) writer.Writable();
    if (events & POLLIN) {
      char buffer[512];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        for (const std::string& request : framer.Feed(buffer, static_cast<std::size_t>(n))) {
          std::optional<Response> response = responder.Answer(request);
          if (const std::optional<std::string> command = responder.TakeCommand()) {
            log.RecordCommand(*command);
          }
          if (!response) continue;
          // Logged before its first byte goes out; see response_log.h.
          log.Record(*response);
          writer.Enqueue(response->chunks);
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (events & (POLLHUP | POLLERR | POLLIN)) {
      // Nobody holds the line: what was on its way is lost, as on a cable
      // that was pulled; the unit keeps running.
      writer.Discard();
      hung_up_until = Clock::now() + kHangUpRetry;
    }
  }
}
