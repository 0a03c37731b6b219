/*
 * Formats a record or a missing reply as one JSON or plain line and writes it straight to the
 * descriptor, with no buffer in between.
 */
#include "ups_host/output.h"

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>

#include "framework/ttime.h"

namespace ups_host {

void HostOutput::Record(int type_code, const Bytes& bytes) {
  WriteLine(json_ ? JsonRecordLine(type_code, bytes) : HumanRecordLine(type_code, bytes));
}

void HostOutput::NoReply(std::uint32_t data_id, const std::string& reason) {
  WriteLine(json_ ? JsonNoReplyLine(LocalTimeNow('T'), data_id, reason)
                  : HumanNoReplyLine(LocalTimeNow(), data_id, reason));
}

void HostOutput::WriteLine(std::string line) {
  if (broken_) return;
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line, so the pointer and the count move on until nothing
    // is left. An interrupted call is tried again; another error drops this line's rest and all
    // later lines.
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string LocalTimeNow(char separator) {
  return FormatTime(DecodeTime(get_ttime(boost::posix_time::second_clock::local_time())),
                    separator);
}

}  // namespace ups_host
