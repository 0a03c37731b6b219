// The settings file at its limits: size and nesting are refused as bad
// input naming the limit, just below them the file is taken.
#include "ups_host/unit/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ups_host/output/usage_error.h"

namespace {

using ups_host::kMostSettingsBytes;
using ups_host::kMostSettingsDepth;

// Depth 64 gives the object and 63 arrays inside it. The depth must be at least 1: at 0 the
// unsigned subtraction wraps round and asks for billions of brackets.
std::string Nested(unsigned depth) {
  // {"a": [[...]]}: the object counts as the first level.
  return "{\"a\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// An object of exactly `size` bytes.
std::string OfSize(std::size_t size) {
  // These are 29 bytes, and spaces after the object fill the rest, which JSON allows. A size below
  // 29 would wrap round in the subtraction.
  const std::string object = "{\"appSetting\": {\"b_mode\": 3}}";
  return object + std::string(size - object.size(), ' ');
}

struct SettingsCase {
  const char* name;
  std::string content;
  std::string refusal;  // part of the message; empty: taken
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<SettingsCase> {
 protected:
  // mkstemp writes the chosen name into the pattern itself and creates the file. The descriptor is
  // not needed, as the test opens the file again by its path.
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ups-host-settings.XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_P(Limits, RefusedNamingTheLimit) {
  const SettingsCase& c = GetParam();
  // The stream is a temporary, closed at the end of this statement, so the content is in the file
  // before ReadSettings opens it.
  std::ofstream(path_, std::ios::binary) << c.content;
  if (c.refusal.empty()) {
    EXPECT_NO_THROW(ups_host::ReadSettings(path_));
    return;
  }
  try {
    ups_host::ReadSettings(path_);
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test as well.
    ADD_FAILURE() << "taken";
  } catch (const ups_host::UsageError& e) {
    const std::string message = e.what();
    // The message must start with the file's path and stay on one line.
    EXPECT_EQ(message.rfind("settings " + path_ + " ", 0), 0u) << message;
    EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// Each limit is tried at its exact value and one step past it. The messages spell out 1048576 and
// 64, so a change of either constant needs a change here. In the string case, a count that took
// the escaped quote for the string's end would go on to meet 100 braces. In the syntax case,
// column 10 is the closing bracket after the comma.
INSTANTIATE_TEST_SUITE_P(
    Table, Limits,
    ::testing::Values(
        SettingsCase{"AtTheSizeLimit", OfSize(kMostSettingsBytes), ""},
        SettingsCase{"OneByteOver", OfSize(kMostSettingsBytes + 1),
                     "is larger than the limit of 1 MiB (1048576 bytes)"},
        SettingsCase{"ManyMegabytes", OfSize(8 * kMostSettingsBytes), "larger than the limit"},
        SettingsCase{"AtTheDepthLimit", Nested(kMostSettingsDepth), ""},
        SettingsCase{"OneLevelDeeper", Nested(kMostSettingsDepth + 1),
                     "nests objects and arrays deeper than the limit of 64 levels"},
        // Deeper than the JSON reader's own stack limit, which would throw.
        SettingsCase{"FarDeeper", Nested(5000), "deeper than the limit of 64 levels"},
        SettingsCase{"UnclosedDeep", "{\"a\": " + std::string(100, '['),
                     "deeper than the limit of 64 levels"},
        SettingsCase{"BracketsInAStringDoNotCount",
                     "{\"a\": \"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"}",
                     ""},
        SettingsCase{"SyntaxStillNamed", "{\"a\": [1,]}", "is not JSON: line 1, column 10"}),
    [](const auto& info) { return std::string(info.param.name); });

// /dev/zero never ends and reports no useful size, so the limit has to apply to the bytes as they
// are read; reading to the end first would never return.
TEST(Settings, AnEndlessDeviceIsRefusedForItsSize) {
  try {
    ups_host::ReadSettings("/dev/zero");
    ADD_FAILURE() << "taken";
  } catch (const ups_host::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the limit of 1 MiB"), std::string::npos)
        << e.what();
  }
}

}  // namespace
