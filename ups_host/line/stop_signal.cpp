#include "ups_host/line/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ups_host {
namespace {

int pipe_fds[2] = {-1, -1};

void OnStop(int) {
  const int saved = errno;
  const char byte = 's';
  // Never drained, so a full pipe only means the stop is already visible.
  [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignal::StopSignal() {
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  // A hang-up (the terminal closed, an ssh session dropped) ends the run
  // as a stop does: summary, the run's end stored, the log flushed.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
}

StopSignal::~StopSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  pipe_fds[0] = pipe_fds[1] = -1;
}

void StopSignal::Raise() { OnStop(0); }

int StopSignal::count() const {
  // Each stop is one byte in the pipe, which nobody reads.
  int bytes = 0;
  if (::ioctl(pipe_fds[0], FIONREAD, &bytes) != 0) return 0;
  return bytes;
}

int StopSignal::fd() const { return pipe_fds[0]; }

bool StopSignal::raised() const {
  pollfd p{pipe_fds[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace ups_host
