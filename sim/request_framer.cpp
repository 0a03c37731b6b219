/*
 * Splits a byte stream into requests; an unfinished line and the discarding state carry over
 * between calls, so a request may arrive in pieces.
 */
#include "sim/request_framer.h"

std::vector<std::string> RequestFramer::Feed(const char* data, std::size_t length) {
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = data[i];
    if (c == '\r') {
      if (!discarding_) requests.push_back(pending_);
      pending_.clear();
      discarding_ = false;
    } else if (c == '\n' || c == '\0' || discarding_) {
      continue;
    } else if (pending_.size() == kMaxRequest) {
      // A 65th byte drops the whole line, not just its tail.
      pending_.clear();
      discarding_ = true;
    } else {
      pending_ += c;
    }
  }
  return requests;
}
