// One JSON object per line for every response the unit sends:
//   {"seq":1,"kind":"reply","bytes":"283233302e31...0d","text":"(230.1 ..."}
// "bytes" holds every byte of the response in lowercase hex, carriage return
// included; "text" is present for kind "reply" only. A command the unit was
// given (it has no answer) is a line of kind "command", its bytes those of
// the request with its carriage return:
//   {"seq":7,"kind":"command","bytes":"43540d","text":"CT"} Each line is flushed as
// the response starts to go out, so a reader that has seen the bytes on the
// line finds them in the log.
#pragma once

#include <cstdio>
#include <string>

#include "sim/response.h"

// The line for one response, without its newline.
std::string LogLine(unsigned long seq, const Response& response);

class ResponseLog {
 public:
  ResponseLog() = default;
  ResponseLog(const ResponseLog&) = delete;
  ResponseLog& operator=(const ResponseLog&) = delete;
  ~ResponseLog();

  // Truncates or creates path; false, with a reason in error, if it cannot.
  bool Open(const std::string& path, std::string& error);
  // Does nothing while no file is open.
  void Record(const Response& response);
  // `request`: the command, without its carriage return (printable ASCII).
  void RecordCommand(const std::string& request);

 private:
  std::FILE* file_ = nullptr;
  unsigned long seq_ = 0;
};
