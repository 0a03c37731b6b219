// The unit's end of a pseudo-terminal. The host opens the slave by its path;
// the simulator reads and writes the master.
#pragma once

#include <string>

class PtyPort {
 public:
  PtyPort() = default;
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;
  ~PtyPort();

  // False, with a reason in error, if no pseudo-terminal can be had.
  bool Open(std::string& error);

  int master() const { return master_; }  // non-blocking
  const std::string& slave_path() const { return slave_path_; }

 private:
  int master_ = -1;
  // Held open for the whole run: with no slave open the master reads EIO and
  // polls as hung up, so a host that closes and reopens the port would
  // otherwise hang up the line under itself.
  int slave_ = -1;
  std::string slave_path_;
};
