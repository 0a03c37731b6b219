// Programs the soak starts and stops: started with their standard streams
// pointed at files or a pipe, stopped by signal and always reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running, so that no run leaves one behind.
  ~ChildProcess();

  // Starts argv[0] with stdin from /dev/null, stderr to err_path and stdout to
  // out_path, or into a pipe whose read end output_fd() gives when out_path
  // is empty. Throws std::runtime_error when the program cannot be started.
  void Start(const std::vector<std::string>& argv, const std::string& out_path,
             const std::string& err_path);

  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int output_fd() const { return out_fd_; }
  void CloseOutput();

  void Signal(int signal) const;
  // Reaps the child if it has ended (or waits for it when block is set);
  // true once it has. The wait status is in status().
  bool Reap(bool block);
  int status() const { return status_; }
  // "exit 0", "signal 15", ...
  std::string Describe() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = 0;
};
