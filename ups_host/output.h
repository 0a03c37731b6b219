// The host's standard output: published records and "no reply" lines only,
// one per line, so that the stream stays machine-readable.
#pragma once

#include <cstdint>
#include <string>

#include "ups_host/record_format.h"

namespace ups_host {

class HostOutput {
 public:
  HostOutput(int fd, bool json) : fd_(fd), json_(json) {}

  void Record(int type_code, const Bytes& bytes);
  void NoReply(std::uint32_t data_id, const std::string& reason);

  // The reader went away (a closed pipe); the host then stops, as a filter would.
  bool broken() const { return broken_; }

 private:
  void WriteLine(std::string line);

  int fd_;
  bool json_;
  bool broken_ = false;
};

// The current local time as the host prints it.
std::string LocalTimeNow(char separator = ' ');

}  // namespace ups_host
