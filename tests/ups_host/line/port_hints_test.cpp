// Hints for a port that cannot be opened: how facts are worded, and which
// facts are read off a path. Permissions come from an injected environment,
// so the cases hold whoever runs them, root included.
#include "ups_host/line/port_hints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using ups_host::PortFacts;
using Kind = PortFacts::Kind;

// Each object owns one fresh directory and deletes it with all its contents when it goes out of
// scope, so tests leave nothing behind and cannot see each other's files. Paths taken from it are
// valid only while the object lives.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern is
    // a mutable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ups-host-hints.XXXXXX").string();
    // Throwing here ends construction, so the destructor does not run and no removal is tried for
    // a directory that was never made.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports trouble through it; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Plain text joining, so a name may hold several levels, such as "by-id/usb-b-port0", and
  // nothing needs to exist there yet.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The flags pick the wording: group_may_use false names the owner instead; with it true, in_group
// false gives "you are not in", or "log in again" when listed is also true; in_group true gives no
// hint. The owner is fixed as root because only the first of these wordings shows it.
PortFacts Denied(std::string group, bool group_may_use, bool in_group, bool listed) {
  PortFacts facts;
  facts.kind = Kind::kCharDevice;
  facts.denied = true;
  facts.group = std::move(group);
  facts.owner = "root";
  facts.group_may_use = group_may_use;
  facts.in_group = in_group;
  facts.listed_in_group = listed;
  return facts;
}

// Each pair is a link's name and its raw target. `exists` is kept apart from the list because a
// folder that is absent and one that is empty are worded differently.
PortFacts Missing(bool exists, std::vector<std::pair<std::string, std::string>> links) {
  PortFacts facts;
  facts.kind = Kind::kMissing;
  facts.by_id_exists = exists;
  facts.by_id = std::move(links);
  return facts;
}

// For kinds whose wording needs no further facts; the other fields keep their defaults, so a
// device made here is not denied.
PortFacts Of(Kind kind) {
  PortFacts facts;
  facts.kind = kind;
  return facts;
}

struct HintCase {
  const char* name;
  PortFacts facts;
  std::string hint;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in
// failures, rather than the raw bytes of the struct.
void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class Wording : public ::testing::TestWithParam<HintCase> {};

TEST_P(Wording, OneLineForTheFacts) {
  EXPECT_EQ(ups_host::FormatPortHint(GetParam().facts), GetParam().hint);
}

// One more than the six names a hint spells out, so the table expects "a, b, c, d, e, f and 1
// more". The empty targets also show that no parentheses follow a name without one.
const std::vector<std::pair<std::string, std::string>> kSeven = {
    {"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}, {"f", ""}, {"g", ""}};

INSTANTIATE_TEST_SUITE_P(
    Table, Wording,
    ::testing::Values(
        HintCase{"NotInTheGroup", Denied("dialout", true, false, false),
                 "it belongs to group dialout, which you are not in (sudo usermod -aG dialout "
                 "$USER, then log in again)"},
        HintCase{"AddedButNotLoggedInAgain", Denied("uucp", true, false, true),
                 "it belongs to group uucp, which you were added to, but this login does not "
                 "hold it yet (log in again, or run newgrp uucp)"},
        HintCase{"GroupMayNotUseIt", Denied("root", false, false, false),
                 "only its owner root may open it, its group root may not (run as root, or give "
                 "the port a group with a udev rule)"},
        // In the group and still refused: not a matter of groups, so no hint.
        HintCase{"InTheGroupAlready", Denied("dialout", true, true, true), ""},
        HintCase{"OpenableDevice", Of(Kind::kCharDevice), ""},
        HintCase{"NoStableNamesFolder", Missing(false, {}),
                 "there is no /dev/serial/by-id/ either, so no USB serial adapter is known to the "
                 "system (check the cable and dmesg)"},
        HintCase{"StableNamesFolderEmpty", Missing(true, {}),
                 "/dev/serial/by-id/ is empty, so no USB serial adapter is known to the system "
                 "(check the cable and dmesg)"},
        HintCase{"StableNamesListed",
                 Missing(true, {{"usb-FTDI_FT232R_A50285BI-if00-port0", "../../ttyUSB1"},
                                {"usb-Prolific_2303-if00-port0", "../../ttyUSB0"}}),
                 "the adapters plugged in are, under /dev/serial/by-id/: "
                 "usb-FTDI_FT232R_A50285BI-if00-port0 (ttyUSB1), usb-Prolific_2303-if00-port0 "
                 "(ttyUSB0); those names stay the same when the adapter is plugged in again"},
        HintCase{"ManyNamesShortened", Missing(true, kSeven),
                 "the adapters plugged in are, under /dev/serial/by-id/: a, b, c, d, e, f and 1 "
                 "more; those names stay the same when the adapter is plugged in again"},
        HintCase{"OddBytesInANameEscaped", Missing(true, {{"usb-\x1b[2J\n", "../../ttyACM0"}}),
                 "the adapters plugged in are, under /dev/serial/by-id/: usb-\\x1b[2J\\n "
                 "(ttyACM0); those names stay the same when the adapter is plugged in again"},
        HintCase{"RegularFile", Of(Kind::kRegularFile), "it is a regular file, not a terminal"},
        HintCase{"Folder", Of(Kind::kDirectory), "it is a folder, not a terminal"},
        HintCase{"Fifo", Of(Kind::kOther),
                 "it is not a terminal (a serial port is a character device such as "
                 "/dev/ttyUSB0)"},
        HintCase{"CannotLook", Of(Kind::kUnknown), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An environment where the port's group is "dialout" and the user "tech".
ups_host::PortEnvironment Bench(const std::string& by_id, bool may_open, bool holds, bool listed) {
  struct stat st;
  // The real group id of /dev/null is used, so the injected lookup below matches the device on
  // systems that give it different groups.
  const gid_t port_gid = ::stat("/dev/null", &st) == 0 ? st.st_gid : 0;
  ups_host::PortEnvironment env;
  env.by_id_dir = by_id;
  env.may_open = [may_open](const std::string&) { return may_open; };
  // Answers for the port's own group only; a lookup with another gid fails, and the expected
  // "dialout" would then not appear.
  env.group = [port_gid, listed](gid_t gid, std::string& name, std::vector<std::string>& members) {
    if (gid != port_gid) return false;
    name = "dialout";
    // This is the group's member list, while process_groups below is what the running login holds.
    // They are set separately because a user just added is listed but does not hold the group
    // until the next login.
    members = listed ? std::vector<std::string>{"other", "tech"} : std::vector<std::string>{};
    return true;
  };
  env.user_name = [](uid_t) { return std::string("root"); };
  env.process_groups = [port_gid, holds] {
    return holds ? std::vector<gid_t>{1000, port_gid} : std::vector<gid_t>{1000};
  };
  env.login = "tech";
  return env;
}

TEST(Facts, MissingPortListsTheStableNamesSorted) {
  ScratchDir dir;
  ::mkdir((dir / "by-id").c_str(), 0755);
  // The links are made in reverse name order and point at nothing, so the test covers both the
  // sorting and the reading of targets as text.
  ASSERT_EQ(::symlink("../../ttyUSB1", (dir / "by-id/usb-b-port0").c_str()), 0);
  ASSERT_EQ(::symlink("../../ttyUSB0", (dir / "by-id/usb-a-port0").c_str()), 0);
  const PortFacts facts =
      ups_host::GatherPortFacts(dir / "ttyUSB9", Bench(dir / "by-id", true, false, false));
  EXPECT_EQ(facts.kind, Kind::kMissing);
  EXPECT_TRUE(facts.by_id_exists);
  using Links = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(facts.by_id,
            (Links{{"usb-a-port0", "../../ttyUSB0"}, {"usb-b-port0", "../../ttyUSB1"}}));
}

TEST(Facts, MissingPortWithoutStableNames) {
  ScratchDir dir;
  ::mkdir((dir / "empty").c_str(), 0755);
  const PortFacts none =
      ups_host::GatherPortFacts(dir / "ttyUSB0", Bench(dir / "none", true, false, false));
  EXPECT_EQ(none.kind, Kind::kMissing);
  EXPECT_FALSE(none.by_id_exists);
  // Here the parent folder "no" is missing as well, and the by-id folder exists but holds nothing,
  // so by_id_exists must be true with an empty list.
  const PortFacts empty =
      ups_host::GatherPortFacts(dir / "no/ttyUSB0", Bench(dir / "empty", true, false, false));
  EXPECT_EQ(empty.kind, Kind::kMissing) << "a folder on the way that is missing";
  EXPECT_TRUE(empty.by_id_exists);
  EXPECT_TRUE(empty.by_id.empty());
}

TEST(Facts, ADanglingStableNameIsMissing) {
  ScratchDir dir;
  // The link itself exists but its target does not; the kind has to come from following it.
  ASSERT_EQ(::symlink("../../ttyUSB7", (dir / "usb-gone-port0").c_str()), 0);
  EXPECT_EQ(
      ups_host::GatherPortFacts(dir / "usb-gone-port0", Bench(dir / "x", true, false, false)).kind,
      Kind::kMissing);
}

TEST(Facts, WhatThePathIsWhenNotATerminal) {
  ScratchDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // examined.
  std::ofstream(dir / "plain") << "text\n";
  ::mkdir((dir / "folder").c_str(), 0755);
  // A blocking open of a FIFO for reading waits for a writer, so a hang in this test would point
  // to the path being opened.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto env = Bench(dir / "x", true, false, false);
  EXPECT_EQ(ups_host::GatherPortFacts(dir / "plain", env).kind, Kind::kRegularFile);
  EXPECT_EQ(ups_host::GatherPortFacts(dir / "folder", env).kind, Kind::kDirectory);
  EXPECT_EQ(ups_host::GatherPortFacts(dir / "fifo", env).kind, Kind::kOther);
}

struct GroupCase {
  const char* name;
  bool may_open;
  bool holds;
  bool listed;
  std::string hint_start;  // empty: no hint
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class DeniedDevice : public ::testing::TestWithParam<GroupCase> {};

// /dev/null stands in for the port: a character device whose mode lets its
// group read and write, so the injected refusal decides.
TEST_P(DeniedDevice, GroupFactsOfTheDevice) {
  const GroupCase& c = GetParam();
  const PortFacts facts =
      ups_host::GatherPortFacts("/dev/null", Bench("/nonexistent", c.may_open, c.holds, c.listed));
  // Stops the case here if the path is not seen as a device, since the group facts checked next
  // would mean nothing.
  ASSERT_EQ(facts.kind, Kind::kCharDevice);
  EXPECT_EQ(facts.denied, !c.may_open);
  const std::string hint = ups_host::FormatPortHint(facts);
  // An empty prefix matches any text, so the no-hint cases need an exact comparison.
  if (c.hint_start.empty()) {
    EXPECT_EQ(hint, "");
  } else {
    // rfind with position 0 can match only at the start, so 0 means the hint begins with the
    // expected text and npos that it does not.
    EXPECT_EQ(hint.rfind(c.hint_start, 0), 0u) << hint;
  }
}

// HeldAlready is refused and still expects no hint, which sets it apart from Openable, where
// nothing was denied.
INSTANTIATE_TEST_SUITE_P(
    Table, DeniedDevice,
    ::testing::Values(GroupCase{"Openable", true, false, false, ""},
                      GroupCase{"NotInGroup", false, false, false,
                                "it belongs to group dialout, which you are not in"},
                      GroupCase{"ListedNotHeld", false, false, true,
                                "it belongs to group dialout, which you were added to"},
                      GroupCase{"HeldAlready", false, true, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// PortHint takes no injected environment, so this test runs with the real permissions of the
// process. The leading "; " lets a caller append the result to an error message, and an empty
// result adds nothing.
TEST(PortHint, StartsWithASeparatorOrIsEmpty) {
  ScratchDir dir;
  std::ofstream(dir / "plain") << "text\n";
  EXPECT_EQ(ups_host::PortHint(dir / "plain"), "; it is a regular file, not a terminal");
  EXPECT_EQ(ups_host::PortHint("/dev/null"), "") << "a device this process may open";
}

}  // namespace
