/*
 * Carries out one request and answer on the serial line and puts the result into words. AskUnit
 * drops stale input, writes the request, then waits on the port and the stop descriptor together
 * until a carriage return, a stop, a port error or the deadline. The fields of LineAnswer tell
 * these endings apart, and NoAnswerWords relies on them.
 */
#include "ups_host/line/inquiry.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ups_host/output/output.h"

namespace ups_host {
namespace {

using Clock = std::chrono::steady_clock;

// An answer longer than this is no answer to I or F; the rest is dropped
// with the next inquiry.
constexpr std::size_t kMostKept = 512;

}  // namespace

LineAnswer AskUnit(SerialPort& port, int stop_fd, const std::string& request,
                   std::chrono::duration<double> timeout) {
  LineAnswer answer;
  answer.waited_s = timeout.count();
  if (const int error = port.DropInput(); SerialPort::IsLoss(error)) {
    answer.port_error = error;
    return answer;
  }
  if (const int error =
          port.Write(reinterpret_cast<const unsigned char*>(request.data()), request.size());
      error != 0) {
    answer.port_error = error;
    return answer;
  }
  // The clock starts once the write has returned, and the remaining time is recomputed on every
  // pass, so interruptions and partial answers never extend the wait.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return answer;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // 1.5 s left becomes 1 second and 500000000 nanoseconds.
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd fds[2] = {{port.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::ppoll(fds, 2, &wait, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      answer.port_error = errno;
      return answer;
    }
    if (n == 0) continue;
    // Checked before the port, so a stop wins over bytes that arrived with it.
    if ((fds[1].revents & POLLIN) != 0) {
      answer.stopped = true;
      return answer;
    }
    unsigned char chunk[256];
    int error = 0;
    const long got = port.Read(chunk, sizeof chunk, error);
    if (got < 0) {
      answer.port_error = error != 0 ? error : EIO;
      return answer;
    }
    if (got == 0) {
      // No bytes together with a hang-up means the port is gone; without one, the wait simply goes
      // on.
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        answer.port_error = EIO;
        return answer;
      }
      continue;
    }
    for (long i = 0; i < got; ++i) {
      // Bytes past the limit are still searched for the carriage return: 600 bytes and then a
      // return give a completed line of 512 bytes without it.
      if (answer.line.size() < kMostKept) answer.line.push_back(static_cast<char>(chunk[i]));
      if (chunk[i] == '\r') {
        answer.completed = true;
        return answer;
      }
    }
  }
}

std::string NoAnswerWords(const LineAnswer& answer) {
  if (answer.port_error != 0)
    return std::string("the port failed: ") + std::strerror(answer.port_error);
  char seconds[32];
  // %g prints 1.0 as "1" and 0.3 as "0.3".
  std::snprintf(seconds, sizeof seconds, "%g", answer.waited_s);
  if (answer.line.empty()) return std::string("no byte within ") + seconds + " s";
  return std::to_string(answer.line.size()) + (answer.line.size() == 1 ? " byte" : " bytes") +
         " but no carriage return within " + seconds + " s: \"" + EscapeBytes(answer.line) + "\"";
}

}  // namespace ups_host
