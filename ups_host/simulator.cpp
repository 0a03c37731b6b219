/*
 * Runs a simulator program as a child process and finds the port it offers. The constructor makes
 * a temporary folder, starts the child with a --link path inside it, and waits for the first line
 * on its standard output. Stop ends the child and removes the link and the folder; the destructor
 * and a failed start both go through it. A constructor that throws gets no destructor call, so
 * each earlier failure cleans up by itself.
 */
#include "ups_host/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ups_host/usage_error.h"

namespace ups_host {
namespace {

// Generous: on a loaded machine a fresh process may take a while to start.
constexpr int kReadyTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 5000;

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ups-host-sim.XXXXXX";
  // mkdtemp replaces the X's in the string itself, so the pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw UsageError("cannot make a temporary directory: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

// Waits for the child to end, up to `ms`; true once it has been reaped.
bool Reap(pid_t pid, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace

Simulator::Simulator(const std::string& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) {
    throw UsageError("cannot start the simulator " + program + ": " + std::strerror(errno));
  }
  dir_ = TempDir();
  link_ = dir_ + "/ups";

  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back("--link");
  words.push_back(link_);
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must stay unchanged until execv.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::rmdir(dir_.c_str());
    throw UsageError("cannot start the simulator: " + std::string(std::strerror(errno)));
  }
  // Taken before the fork so that the child can compare it with its own parent.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    ::rmdir(dir_.c_str());
    throw UsageError("cannot start the simulator: " + std::string(std::strerror(errno)));
  }
  if (pid_ == 0) {
    // Its own process group keeps a Ctrl-C at the terminal from reaching it
    // before the host is done with the port; the host stops it instead, or
    // the kernel does should the host die.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would come.
    if (::getppid() != parent) ::_exit(1);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  stdout_fd_ = out[0];

  // The first line is the pseudo-terminal's path.
  std::string line;
  // One deadline covers the whole wait; a signal or a partial line does not start it again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd p{stdout_fd_, POLLIN, 0};
    const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    char buffer[256];
    const ssize_t got = n > 0 ? ::read(stdout_fd_, buffer, sizeof buffer) : 0;
    if (got < 0 && errno == EINTR) continue;
    // End of file lands here with n above 0, also when execv failed and the child left with 127; a
    // timeout lands here with n at 0.
    if (got <= 0) {
      Stop();
      throw UsageError(n > 0 ? "the simulator " + program + " exited before it was ready"
                             : "the simulator " + program + " did not start in time");
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  line.resize(line.find('\n'));
  struct stat st;
  // lstat looks at the link itself, not its target. A program that made no link is reached by the
  // path it printed.
  port_ = ::lstat(link_.c_str(), &st) == 0 ? link_ : line;
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!Reap(pid_, kStopTimeoutMs)) {
      ::kill(pid_, SIGKILL);
      Reap(pid_, kStopTimeoutMs);
    }
    // Clearing the pid keeps a second Stop from signalling a process that has since been given the
    // same number.
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  if (!link_.empty()) ::unlink(link_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace ups_host
