/*
 * Turns the path of a settings file into a JSON object, or into a UsageError that says why not.
 * ReadSettings loads the file through ReadFile, parses it strictly and then checks the root's
 * type. ReadFile reports its cause through errno, and OneLine shortens the parser's report to its
 * first error.
 */
#include "ups_host/settings.h"

#include <fcntl.h>
#include <json/reader.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

#include "ups_host/usage_error.h"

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

bool ReadFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      return true;
    } else if (errno != EINTR) {
      // close may change errno, and the caller builds its message from it.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
  }
}

}  // namespace

Json::Value ReadSettings(const std::string& path) {
  if (path.empty()) return Json::Value(Json::objectValue);

  std::string json;
  if (!ReadFile(path, json)) {
    throw UsageError("cannot read settings " + path + ": " + std::strerror(errno));
  }

  Json::CharReaderBuilder builder;
  // Strict mode rejects comments, duplicate keys and text after the root value.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
    throw UsageError("settings " + path + " is not JSON: " + OneLine(errors));
  }
  if (!root.isObject()) throw UsageError("settings " + path + " is not a JSON object");
  return root;
}

}  // namespace ups_host
