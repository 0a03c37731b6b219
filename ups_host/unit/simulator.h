// A megatec-sim child process for --simulate: started with its pseudo-terminal
// linked at a private temporary path, stopped (and the path removed) when
// this object goes away.
//
// The private folder ($TMPDIR or /tmp, "ups-host-sim.XXXXXX") is locked
// with flock for the host's life. A host killed outright cannot remove it, but
// the kernel drops its lock, so the next host removes every folder of this
// user that nothing holds any more.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ups_host {

class Simulator {
 public:
  // Starts `program` with `args` plus --link, and waits (bounded) for the
  // pseudo-terminal path on its first output line. Throws UsageError when
  // the program is missing or exits before it is ready.
  Simulator(const std::string& program, const std::vector<std::string>& args);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The path to open: the link, which a restarted simulator would replace.
  const std::string& port() const { return port_; }

 private:
  void Stop();
  void RemoveFolder();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int dir_fd_ = -1;  // holds the folder's lock
  std::string dir_;
  std::string link_;
  std::string port_;
};

}  // namespace ups_host
