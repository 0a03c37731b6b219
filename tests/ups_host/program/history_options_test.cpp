// The history command's options as a user types them: what is taken, and
// what is refused with a message naming the option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/command_line.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/program/cli.h"

namespace ups_host {
namespace {

TEST(HistoryOptions, SelectionAndChartAreTaken) {
  // Both times fall on the same day, yet the range is valid because a bare day given to --until
  // runs to its last second: 12:00:00 to 23:59:59. Read as midnight, it would lie before --since,
  // an order that is refused.
  const CommandLine line =
      ParseArgs({"history", "--db", "h.db", "--since", "2026-12-18T12:00", "--until", "2026-12-18",
             "--data-id", "4", "--plot", "battery_voltage,input_voltage", "--svg", "c.svg"});
  ASSERT_EQ(line.command, CommandLine::Command::kHistory);
  EXPECT_EQ(line.history.db, "h.db");
  EXPECT_FALSE(line.history.db_default);
  EXPECT_EQ(line.history.since, "2026-12-18 12:00:00");
  EXPECT_EQ(line.history.until, "2026-12-18 23:59:59");
  EXPECT_EQ(line.history.data_id, 4u);
  // The plotted fields keep the order in which they were typed.
  EXPECT_EQ(line.history.plot, (std::vector<std::string>{"battery_voltage", "input_voltage"}));
  EXPECT_EQ(line.history.svg, "c.svg");
}

TEST(HistoryOptions, ARelativeTimeIsAValueNotAnOption) {
  const CommandLine line = ParseArgs({"history", "--since", "-2h", "--until", "-30m"});
  // 19 is the length of the "2026-12-18 12:00:00" form, so the offset has already been turned into
  // a full time. With fixed-width fields, largest unit first, comparing the strings as text on the
  // next line compares the times.
  EXPECT_EQ(line.history.since.size(), 19u) << line.history.since;
  EXPECT_LT(line.history.since, line.history.until);
}

TEST(HistoryOptions, TheDefaultDatabaseIsTheMainCommands) {
  ::setenv("XDG_STATE_HOME", "/var/tmp/state-of-test", 1);
  // Both command lines have to be parsed while XDG_STATE_HOME is set, because the default path is
  // built from it during parsing. The variable is removed before the checks, so a failing one
  // cannot leave it set for later tests in this process.
  const CommandLine history = ParseArgs({"history"});
  const CommandLine run = ParseArgs({"--simulate"});
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(history.history.db, "/var/tmp/state-of-test/ups-host/history.db");
  EXPECT_TRUE(history.history.db_default);
  EXPECT_EQ(run.run.db, history.history.db);
  EXPECT_FALSE(history.history.data_id) << "all units";
}

// One command line that must be refused. `message` is only a part of the expected text and may
// stand anywhere in it, so a row can give just the words that matter to it.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class HistoryRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(HistoryRefusals, NameTheOption) {
  try {
    ParseArgs(GetParam().args);
    // Reached only when ParseArgs returns, that is, when the arguments were accepted. An exception
    // of another type is not caught here, and GoogleTest reports it as a failure.
    ADD_FAILURE() << "taken";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// 2026-02-30 has the right form but names no real day, so the form alone is not enough. The two
// --keep rows use the run command line, not history.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryRefusals,
    ::testing::Values(
        Refusal{"SinceNoTime", {"history", "--since", "yesterday"}, "--since: yesterday is not"},
        Refusal{"UntilNoDay", {"history", "--until", "2026-02-30"}, "--until: 2026-02-30 is not"},
        Refusal{"SinceAfterUntil",
                {"history", "--since", "2026-12-18T13:00", "--until", "2026-12-18T12:00"},
                "--since 2026-12-18T13:00 is after --until 2026-12-18T12:00"},
        Refusal{"CsvAndJson", {"history", "--csv", "--json"}, "excludes"},
        Refusal{"PlotAndCsv", {"history", "--plot", "temperature", "--csv"}, "excludes"},
        Refusal{"SvgWithoutPlot", {"history", "--svg", "c.svg"}, "--svg requires --plot"},
        Refusal{"DataIdNotANumber", {"history", "--data-id", "two"}, "two is not a whole number"},
        Refusal{"KeepZeroDays", {"--simulate", "--keep", "0"}, "--keep: 0 is not a number of days"},
        Refusal{"KeepRowsNone", {"--simulate", "--keep-rows", "0"}, "0 is not a whole number"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ups_host
