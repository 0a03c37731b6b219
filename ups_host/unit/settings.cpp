#include "ups_host/unit/settings.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

#include "ups_host/output/usage_error.h"

namespace ups_host {
namespace {

// The reader reports "* Line 3, Column 7\n  Syntax error: ...\n"; the host
// gives the first error on one line.
std::string OneLine(const std::string& errors) {
  static const std::regex kFirst(R"(Line (\d+), Column (\d+)\s*\n\s*([^\n]*))");
  std::smatch m;
  if (std::regex_search(errors, m, kFirst)) {
    return "line " + m[1].str() + ", column " + m[2].str() + ": " + m[3].str();
  }
  std::string flat;
  for (char c : errors) flat.push_back(c == '\n' ? ' ' : c);
  return flat;
}

// Reads at most `most` + 1 bytes, enough to tell that a file is too large
// without reading all of it (or for ever, from a device).
bool ReadFile(const std::string& path, std::size_t most, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, most + 1 - out.size());
    const ssize_t n = want > 0 ? ::read(fd, buffer, want) : 0;
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      return true;
    } else if (errno != EINTR) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
  }
}

// The deepest nesting of objects and arrays, brackets inside strings not
// counted. Text that is not JSON may give any number; the reader then says
// what is wrong with it.
unsigned NestingDepth(const std::string& json) {
  unsigned depth = 0;
  unsigned deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json::Value ReadJsonFile(const std::string& path, const std::string& what) {
  std::string json;
  if (!ReadFile(path, kMostSettingsBytes, json)) {
    throw UsageError("cannot read " + what + " " + path + ": " + std::strerror(errno));
  }
  if (json.size() > kMostSettingsBytes) {
    throw UsageError(what + " " + path + " is larger than the limit of 1 MiB (" +
                     std::to_string(kMostSettingsBytes) + " bytes)");
  }
  // The reader recurses once per level and throws past its stack limit, so
  // the depth is checked here first and every file it would refuse for its
  // depth is refused with the limit named.
  if (NestingDepth(json) > kMostSettingsDepth) {
    throw UsageError(what + " " + path + " nests objects and arrays deeper than the limit of " +
                     std::to_string(kMostSettingsDepth) + " levels");
  }

  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(json.data(), json.data() + json.size(), &root, &errors);
  } catch (const Json::Exception& e) {
    errors = e.what();
  }
  if (!parsed) throw UsageError(what + " " + path + " is not JSON: " + OneLine(errors));
  return root;
}

Json::Value ReadSettings(const std::string& path) {
  if (path.empty()) return Json::Value(Json::objectValue);
  Json::Value root = ReadJsonFile(path, "settings");
  if (!root.isObject()) throw UsageError("settings " + path + " is not a JSON object");
  return root;
}

}  // namespace ups_host
