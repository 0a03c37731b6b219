#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int MsUntil(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

std::runtime_error Failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// The inherited environment with `extra` laid over it, entry by name.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return name_of(x) == name_of(entry);
    });
    if (!replaced) entries.push_back(entry);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

int OpenForOutput(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot open " + path, errno);
  return fd;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Tells the parent why the child could not become the program, then ends.
[[noreturn]] void ChildFails(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  Start(argv, options);
}

ChildProcess::~ChildProcess() {
  Kill();
  CloseFds();
}

void ChildProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  Kill();
  CloseFds();
  pid_ = -1;
  reaped_ = false;
  raw_status_ = 0;
  out_.clear();
  out_read_ = 0;
  err_.clear();
  keep_output_ = options.keep_output;

  // Everything the child needs is made here: between fork and exec it may
  // only make system calls, as the test program may have other threads.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<std::string> env_entries = Environment(options.env);
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* const cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  // [0] read end, [1] write end; out, err, and the exec report.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  try {
    if (::pipe2(report, O_CLOEXEC) != 0) throw Failure("pipe", errno);
    if (options.out_file.empty()) {
      if (::pipe2(out, O_CLOEXEC) != 0) throw Failure("pipe", errno);
    } else {
      out[1] = OpenForOutput(options.out_file);
    }
    if (options.err_file.empty()) {
      if (::pipe2(err, O_CLOEXEC) != 0) throw Failure("pipe", errno);
    } else {
      err[1] = OpenForOutput(options.err_file);
    }
  } catch (...) {
    close_all();
    throw;
  }
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    close_all();
    throw Failure("fork", error);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
        ::dup2(err[1], STDERR_FILENO) < 0) {
      ChildFails(report[1], errno);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) ChildFails(report[1], errno);
    ::execve(args[0], args.data(), envp.data());
    ChildFails(report[1], errno);
  }
  // Also from here, so that a kill of the group right after start finds it.
  ::setpgid(pid, pid);
  pid_ = pid;
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(report[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];

  // The report pipe closes at exec; an errno in it says why there was none.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (got == sizeof error) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    raw_status_ = raw;
    CloseFds();
    throw Failure("cannot start " + argv[0], error);
  }
}

void ChildProcess::Kill() {
  if (!Running()) return;
  ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // should it not have reached its own group yet
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  raw_status_ = raw;
}

void ChildProcess::Reaped(int raw_status) {
  reaped_ = true;
  raw_status_ = raw_status;
  // A group's number stays taken while any member lives, so right after the
  // reap this reaches only what the program left behind (or, with none left,
  // nothing).
  ::killpg(pid_, SIGKILL);
}

void ChildProcess::CloseFds() {
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

ChildProcess::Pumped ChildProcess::Pump(Clock::time_point until) {
  if (out_fd_ < 0 && err_fd_ < 0) return Pumped::kClosed;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, MsUntil(until));
  if (n <= 0) return Pumped::kQuiet;
  int* fd[2] = {&out_fd_, &err_fd_};
  std::string* sink[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(*fd[i], buffer, sizeof buffer);
    if (got > 0) {
      sink[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseFd(*fd[i]);
    }
  }
  return Pumped::kRead;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  bool pumped = false;
  for (;;) {
    const auto end = out_.find('\n', out_read_);
    if (end != std::string::npos) {
      std::string line = out_.substr(out_read_, end - out_read_);
      out_read_ = end + 1;
      if (!keep_output_ && out_read_ > 65536) {
        out_.erase(0, out_read_);
        out_read_ = 0;
      }
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    // With no patience left the pipes are still read once.
    if (pumped && Clock::now() >= until) return std::nullopt;
    Pump(until);
    pumped = true;
  }
}

std::optional<std::string> ChildProcess::ReadLineMatching(const std::regex& pattern,
                                                          std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::optional<std::string> line = ReadLine(std::max(left, 0ms));
    if (!line || std::regex_search(*line, pattern)) return line;
  }
}

bool ChildProcess::WaitFor(const std::string& needle, const std::string& text,
                           std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  bool pumped = false;
  while (text.find(needle) == std::string::npos) {
    if (pumped && Clock::now() >= until) return false;
    if (Pump(until) == Pumped::kClosed) return false;
    pumped = true;
  }
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds patience) {
  return WaitFor(needle, out_, patience);
}

bool ChildProcess::WaitForError(const std::string& needle, std::chrono::milliseconds patience) {
  return WaitFor(needle, err_, patience);
}

void ChildProcess::Signal(int signal) const {
  if (Running()) ::kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds patience) {
  if (pid_ <= 0) return -1;
  const auto until = Clock::now() + patience;
  while (!reaped_) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      Reaped(raw);
      break;
    }
    if (got < 0 && errno != EINTR) {
      Reaped(0);  // not ours to wait for any more; nothing to tell
      break;
    }
    if (Clock::now() >= until) return -1;
    // Short slices: the pipes may stay open in a grandchild after the exit,
    // or there may be no pipe to wait on at all.
    const auto slice = std::min(until, Clock::now() + 20ms);
    if (Pump(slice) == Pumped::kClosed) ::poll(nullptr, 0, MsUntil(slice));
  }
  // What the program wrote before it ended is in the pipes already.
  while (Pump(Clock::now()) == Pumped::kRead) {
  }
  return WIFEXITED(raw_status_) ? WEXITSTATUS(raw_status_) : 128 + WTERMSIG(raw_status_);
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds patience) {
  Signal(signal);
  return Wait(patience);
}

bool ChildProcess::KilledBySignal() const { return reaped_ && WIFSIGNALED(raw_status_); }

std::string ChildProcess::Describe() const {
  if (!reaped_) return pid_ > 0 ? "running" : "not started";
  if (WIFEXITED(raw_status_)) return "exit " + std::to_string(WEXITSTATUS(raw_status_));
  if (WIFSIGNALED(raw_status_)) return "signal " + std::to_string(WTERMSIG(raw_status_));
  return "status " + std::to_string(raw_status_);
}

std::vector<std::string> ChildProcess::OutLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
