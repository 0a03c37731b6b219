/*
 * Reads a file whole into memory and hands it out either as separate lines or as one answer kept
 * byte for byte. Both loaders share ReadAll and build their error text from the errno it leaves
 * behind.
 */
#include "sim/replay_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace {

// The whole file, or false with errno set; a directory fails at the read.
bool ReadAll(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      return true;
    } else if (errno != EINTR) {
      const int saved = errno;
      ::close(fd);
      // close may overwrite errno, and the callers turn it into a message only after this returns.
      errno = saved;
      return false;
    }
  }
}

}  // namespace

bool LoadReplayLines(const std::string& path, std::vector<std::string>& lines, std::string& error) {
  std::string content;
  if (!ReadAll(path, content)) {
    error = std::strerror(errno);
    return false;
  }
  lines.clear();
  std::istringstream stream(content);
  std::string line;
  while (std::getline(stream, line)) {
    // One carriage return goes at most, and an empty line stays in the list as an empty entry.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

bool LoadAnswerFile(const std::string& path, std::string& answer, std::string& error) {
  std::string content;
  if (!ReadAll(path, content)) {
    error = std::strerror(errno);
    return false;
  }
  if (!content.empty() && content.back() == '\n') content.pop_back();
  answer = content;
  return true;
}
