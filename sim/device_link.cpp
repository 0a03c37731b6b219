/*
 * Publishes a path as a symbolic link and later withdraws it: the link is built under a
 * per-process temporary name and renamed into place, and it is removed only while it still reads
 * back as the target the caller passes.
 */
#include "sim/device_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool ReadLink(const std::string& link, std::string& target) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target short without an error, so a completely filled buffer counts as
  // failure.
  if (n < 0 || static_cast<std::size_t>(n) == sizeof buffer) return false;
  target.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

bool PointLink(const std::string& link, const std::string& target, std::string& error) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = "exists and is not a symbolic link";
    return false;
  }
  const std::string temporary = link + ".tmp." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void RemoveLinkIfOurs(const std::string& link, const std::string& target) {
  std::string current;
  if (ReadLink(link, current) && current == target) ::unlink(link.c_str());
}
