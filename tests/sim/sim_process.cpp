#include "sim_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One read from fd into out; false at end of file or on error.
bool ReadSome(int fd, std::string& out) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool SimProcess::Start(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  std::string program = MEGATEC_SIM_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pid_ < 0) return false;

  const Clock::time_point deadline = Clock::now() + kPatience;
  while (out_.find('\n') == std::string::npos) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, MillisLeft(deadline)) <= 0) return false;
    if (fds[1].revents != 0) ReadSome(err_fd_, err_);
    if (fds[0].revents != 0 && !ReadSome(out_fd_, out_)) return false;
  }
  first_line_ = out_.substr(0, out_.find('\n'));
  return true;
}

bool SimProcess::DrainUntilClosed(std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, MillisLeft(deadline)) <= 0) return false;
    if (fds[0].revents != 0) out_open = ReadSome(out_fd_, out_);
    if (fds[1].revents != 0) err_open = ReadSome(err_fd_, err_);
  }
  return true;
}

int SimProcess::Reap() {
  int status = 0;
  // Both pipes are closed, so the process is on its way out.
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SimProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return Wait();
}

int SimProcess::Wait() {
  if (pid_ <= 0) return -1;
  if (!DrainUntilClosed(kPatience)) return -1;
  return Reap();
}

Terminal::Terminal(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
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

std::string MakeTempDir() {
  std::string pattern = ::testing::TempDir() + "megatec_sim_XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}
