/*
 * Both the port and the links are resolved to real paths and compared as text; every way out
 * without a match hands the caller's path back unchanged.
 */
#include "ups_host/line/port_name.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

namespace ups_host {
namespace {

// Empty when the path cannot be resolved, so a dead link never equals the device, which was
// checked to be non-empty.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

std::string StablePortName(const std::string& path, const std::string& by_id) {
  const std::string device = RealPath(path);
  if (device.empty() || path.rfind(by_id + "/", 0) == 0) return path;
  DIR* dir = ::opendir(by_id.c_str());
  if (dir == nullptr) return path;
  // In name order, so that two links of one device give the same answer.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string link = by_id + "/" + name;
    if (RealPath(link) == device) return link;
  }
  return path;
}

}  // namespace ups_host
