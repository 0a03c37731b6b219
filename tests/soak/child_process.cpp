/*
 * Starts a program with its standard streams redirected and sees it through to its exit. A
 * positive pid_ marks a child not yet reaped: Start sets it, Reap clears it, and Signal does
 * nothing without it. Describe reads the status Reap stored, so it means something only after Reap
 * has returned true.
 */
#include "tests/soak/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

ChildProcess::~ChildProcess() {
  if (Running()) {
    // SIGKILL cannot be caught or ignored, so the blocking Reap is not left waiting on a child
    // that refuses to stop.
    Signal(SIGKILL);
    Reap(true);
  }
  CloseOutput();
}

void ChildProcess::Start(const std::vector<std::string>& argv, const std::string& out_path,
                         const std::string& err_path) {
  int pipe_fds[2] = {-1, -1};
  if (out_path.empty() && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_path.empty()) {
    // Both pipe ends close on exec, but the copy made by dup2 does not, so the child keeps only
    // its standard output.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or a reader would never see end of file after the child
  // exits.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  // posix_spawn() returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  status_ = 0;
  out_fd_ = pipe_fds[0];
}

void ChildProcess::CloseOutput() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

void ChildProcess::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

bool ChildProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return true;
    }
    if (got == 0) return false;
    // An interrupted wait is tried again; after any other error there is no child left to wait
    // for.
    if (errno != EINTR) {
      pid_ = -1;
      return true;
    }
  }
}

std::string ChildProcess::Describe() const {
  if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "status " + std::to_string(status_);
}
