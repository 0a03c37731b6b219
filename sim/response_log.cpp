/*
 * Turns responses and commands into JSON lines and appends them to a file. Both record methods
 * draw on the same counter, so the numbers follow the order of the calls, and both flush after
 * each line. Until a file is open they return before counting.
 */
#include "sim/response_log.h"

#include <cerrno>
#include <cstring>

namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Taken as unsigned char, so a byte of 0x80 or more cannot give a negative index; 0x0d becomes
  // "0d".
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0f];
  }
  return hex;
}

}  // namespace

std::string LogLine(unsigned long seq, const Response& response) {
  // A well-formed reply holds only digits, points, spaces and a parenthesis,
  // so its text needs no escaping.
  std::string line = "{\"seq\":" + std::to_string(seq) + ",\"kind\":\"" + KindName(response.kind) +
                     "\",\"bytes\":\"" + Hex(response.Bytes()) + "\"";
  // Other kinds may hold quotes or control bytes, so they appear in hex only.
  if (response.kind == ResponseKind::kReply) line += ",\"text\":\"" + response.text + "\"";
  return line + "}";
}

ResponseLog::~ResponseLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ResponseLog::Open(const std::string& path, std::string& error) {
  // Appended: a log given twice, or through a link, keeps what it held.
  file_ = std::fopen(path.c_str(), "ae");
  if (file_ == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void ResponseLog::Record(const Response& response) {
  if (file_ == nullptr) return;
  const std::string line = LogLine(++seq_, response) + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void ResponseLog::RecordCommand(const std::string& request) {
  if (file_ == nullptr) return;
  // The request goes into the text as it is, so it must hold no quote or backslash.
  const std::string line = "{\"seq\":" + std::to_string(++seq_) +
                           ",\"kind\":\"command\",\"bytes\":\"" + Hex(request + "\r") +
                           "\",\"text\":\"" + request + "\"}\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}
