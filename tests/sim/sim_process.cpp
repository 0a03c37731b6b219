/*
 * Runs the simulator as a child and holds the host's side of the conversation with it. Start must
 * succeed first, since the line it captures is the path a Terminal is opened with; Stop and Wait
 * then collect the exit status. Both timed reads of Terminal fix one deadline up front and poll
 * for what is left of it, so a slow trickle of bytes cannot stretch the wait.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll() takes a negative timeout as "wait for ever"; at 0 it still reports
// bytes that are already there.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool SimProcess::Start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MEGATEC_SIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    process_.Start(argv);
  } catch (const std::exception&) {
    return false;
  }
  const std::optional<std::string> first = process_.ReadLine(kPatience);
  if (!first) return false;
  first_line_ = *first;
  return true;
}

int SimProcess::Stop(int signal) {
  if (!process_.Running()) return -1;
  process_.Signal(signal);
  return Wait();
}

int SimProcess::Wait() {
  const int status = process_.Wait(kPatience);
  return process_.KilledBySignal() ? -1 : status;
}

Terminal::Terminal(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  // Raw mode turns off echo and the mapping of carriage return to newline, so ReadLine sees the
  // '\r' it looks for.
  termios tio{};
  ::tcgetattr(fd_, &tio);
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B2400);
  ::tcsetattr(fd_, TCSANOW, &tio);
}

Terminal::~Terminal() {
  if (fd_ >= 0) ::close(fd_);
}

void Terminal::Send(const std::string& bytes) {
  ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string Terminal::ReadLine(std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  std::string got;
  while (got.empty() || got.back() != '\r') {
    pollfd fds{fd_, POLLIN, 0};
    if (::poll(&fds, 1, MillisLeft(deadline)) <= 0) break;
    // One byte at a time, so that whatever follows the carriage return stays queued for the next
    // read.
    char c;
    if (::read(fd_, &c, 1) != 1) break;
    got += c;
  }
  return got;
}

std::string Terminal::Read(std::size_t n, std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  std::string got;
  while (got.size() < n) {
    pollfd fds{fd_, POLLIN, 0};
    if (::poll(&fds, 1, MillisLeft(deadline)) <= 0) break;
    char buffer[4096];
    // Never asks for more than is still missing, so surplus bytes are left for StaysQuiet to
    // notice.
    const ssize_t r = ::read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
    if (r <= 0) break;
    got.append(buffer, static_cast<std::size_t>(r));
  }
  return got;
}

bool Terminal::StaysQuiet(std::chrono::milliseconds window) {
  pollfd fds{fd_, POLLIN, 0};
  return ::poll(&fds, 1, static_cast<int>(window.count())) == 0;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}
