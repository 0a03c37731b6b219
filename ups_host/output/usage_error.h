// Bad input from the user: the host prints the message on one line and
// exits with status 2.
#pragma once

#include <stdexcept>

namespace ups_host {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ups_host
