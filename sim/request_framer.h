// Cuts the bytes the host sends into requests at each carriage return.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class RequestFramer {
 public:
  // No request is longer; a longer line is noise and is dropped up to the
  // next carriage return.
  static constexpr std::size_t kMaxRequest = 64;

  // The requests completed by these bytes, without their carriage returns.
  // Line feeds and NUL bytes are dropped, so "Q1" CR LF reads as one request.
  std::vector<std::string> Feed(const char* data, std::size_t length);

 private:
  std::string pending_;
  bool discarding_ = false;
};
