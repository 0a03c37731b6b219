#include "ups_host/poll_loop.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ups_host {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Milliseconds to wait for `until`, rounded up so that a wait never ends
// just short of its deadline and spins.
int WaitMs(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Waits for a stop signal until `until`; false when a stop was asked for.
bool Idle(const StopSignal& stop, Clock::time_point until) {
  for (;;) {
    const int ms = WaitMs(until);
    pollfd p{stop.fd(), POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return false;
    if (ms == 0 || (n == 0 && Clock::now() >= until)) return true;
  }
}

// The reason the device gives for having no value right now.
std::string NoValueReason(const QRXSPDevice& device) {
  try {
    device.Get_Value(0, std::string());
  } catch (const std::out_of_range& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "value available";
}

}  // namespace

void PollLoop::Run(const PollSchedule& schedule) {
  long long sent = 0;
  auto next = Clock::now();
  while (schedule.polls < 0 || sent < schedule.polls) {
    if (!Idle(stop_, next)) return;
    const auto started = Clock::now();
    // A poll that overran its interval is followed at once, not in a burst.
    next = started + Seconds(schedule.interval_s);
    if (!port_.IsOpen() && !Reopen()) continue;

    const Outcome outcome = PollOnce(schedule.timeout_s);
    if (outcome == Outcome::kStopped) return;
    if (outcome == Outcome::kPortLost) continue;
    ++sent;
    // Told only once an exchange went through, so a device node that opens
    // but fails at once does not flap between lost and back.
    if (loss_reported_) {
      errors_ << "ups-host: port " << path_ << " is back, polling resumes" << std::endl;
      loss_reported_ = false;
    }
    if (output_.broken()) return;
  }
}

PollLoop::Outcome PollLoop::PollOnce(double timeout_s) {
  backend_.BeginPoll();
  device_.RefreshStatus();
  if (backend_.port_error() != 0) {
    PortLost(backend_.port_error());
    return Outcome::kPortLost;
  }

  const auto deadline = Clock::now() + Seconds(timeout_s);
  unsigned char chunk[QRXSPDevice::kRxBufferSize];
  for (;;) {
    const int ms = WaitMs(deadline);
    pollfd fds[2] = {{port_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + strerror(errno));
    if (n > 0 && (fds[1].revents & POLLIN) != 0) return Outcome::kStopped;

    if (n > 0 && fds[0].revents != 0) {
      if ((fds[0].revents & POLLNVAL) != 0) {
        PortLost(EBADF);
        return Outcome::kPortLost;
      }
      int error = 0;
      const long got = port_.Read(chunk, sizeof chunk, error);
      if (got < 0) {
        PortLost(error);
        return Outcome::kPortLost;
      }
      if (got > 0) {
        device_.process(chunk, static_cast<unsigned int>(got));
        if (backend_.published()) return Outcome::kPublished;
      } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        PortLost(EIO);
        return Outcome::kPortLost;
      }
      continue;
    }

    if (ms == 0 || Clock::now() >= deadline) break;
  }

  // Whatever half reply is held must not be glued to the next one.
  device_.Reset();
  output_.NoReply(device_.DataId(), NoValueReason(device_));
  return Outcome::kNoReply;
}

bool PollLoop::Reopen() {
  std::string error;
  return port_.Open(path_, device_.baud_rate_, error);
}

void PollLoop::PortLost(int error) {
  port_.Close();
  device_.Reset();
  if (!loss_reported_) {
    errors_ << "ups-host: lost port " << path_ << " (" << std::strerror(error)
            << "), reopening it every interval" << std::endl;
    loss_reported_ = true;
  }
}

}  // namespace ups_host
