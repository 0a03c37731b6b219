// The device's settings file: one JSON object, handed to the device whole.
#pragma once

#include <json/value.h>

#include <string>

namespace ups_host {

// An empty path gives an empty object. Throws UsageError for a file that
// cannot be read, is not JSON (with line and column) or is not an object.
Json::Value ReadSettings(const std::string& path);

}  // namespace ups_host
