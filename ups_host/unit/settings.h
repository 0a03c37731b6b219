// The JSON files the host reads, above all a device's settings: one object,
// handed to the device whole.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace ups_host {

// Far beyond any device's settings, and small enough that a wrong file (a
// log, a disk image, /dev/zero) is refused at once instead of being read.
constexpr std::size_t kMostSettingsBytes = 1024 * 1024;
// Objects and arrays within one another, the outermost object counted. The
// deepest settings a device takes are three levels deep.
constexpr unsigned kMostSettingsDepth = 64;

// Any JSON file the host reads (settings, a devices list), within the limits
// above. Throws UsageError, the message starting "<what> <path>" (or "cannot
// read <what> <path>"), for a file that cannot be read, is too large or too
// deep, or is not JSON (with line and column).
Json::Value ReadJsonFile(const std::string& path, const std::string& what);

// An empty path gives an empty object. Throws UsageError for a file that
// cannot be read, is larger than kMostSettingsBytes, nests deeper than
// kMostSettingsDepth, is not JSON (with line and column) or is not an object.
Json::Value ReadSettings(const std::string& path);

}  // namespace ups_host
