// Every number and time option of ups-host takes the same forms and refuses
// the same things: plain decimal digits (a point for durations), a time in
// its one form; no hex, sign, exponent, white space, empty value or empty
// list item. Then the typo and the limits a user meets first.
#include "ups_host/program/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/command_line.h"
#include "ups_host/output/usage_error.h"

namespace ups_host {
namespace {

// The message of a refused command line; "" when it was taken.
std::string Refusal(const std::vector<std::string>& args) {
  try {
    ParseArgs(args);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

struct OptionCase {
  const char* name;
  std::vector<std::string> before;  // what the command line needs besides the option
  std::string option;
  std::string good;  // a value it takes
};

struct FormCase {
  const char* name;
  std::string value;
};

const std::vector<std::string> kRun = {"--simulate"};
const std::vector<std::string> kHistory = {"history"};

const OptionCase kOptions[] = {
    {"Interval", kRun, "--interval", "0.5"},
    {"Timeout", kRun, "--timeout", "3"},
    {"Keep", kRun, "--keep", "1.5"},
    {"KeepRows", kRun, "--keep-rows", "100"},
    {"Polls", kRun, "--polls", "10"},
    {"DataId", kRun, "--data-id", "7"},
    {"Limit", kHistory, "--limit", "5"},
    {"HistoryDataId", kHistory, "--data-id", "2"},
    {"Since", kHistory, "--since", "-30m"},
    {"Until", kHistory, "--until", "2026-12-18"},
    {"Plot", kHistory, "--plot", "input_voltage,battery_voltage"},
};

const FormCase kForms[] = {
    {"Empty", ""},           {"Hex", "0x10"},           {"LeadingSpace", " 5"},
    {"TrailingSpace", "5 "}, {"PlusSign", "+5"},        {"Exponent", "1e1"},
    {"Infinity", "inf"},     {"EmptyListItem", "5,,5"}, {"TrailingComma", "5,"},
};

class OneWay : public ::testing::TestWithParam<std::tuple<OptionCase, FormCase>> {};

TEST_P(OneWay, RefusedNamingTheOption) {
  const auto& [option, form] = GetParam();
  std::vector<std::string> args = option.before;
  args.insert(args.end(), {option.option, option.good});
  EXPECT_EQ(Refusal(args), "") << option.option << " " << option.good;

  args = option.before;
  args.insert(args.end(), {option.option, form.value});
  const std::string refusal = Refusal(args);
  EXPECT_EQ(refusal.rfind(option.option + ": ", 0), 0u)
      << option.option << " '" << form.value << "': " << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Every, OneWay, ::testing::Combine(::testing::ValuesIn(kOptions), ::testing::ValuesIn(kForms)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST(OneWay, LeadingZerosAreDecimalNotOctal) {
  const CommandLine line = ParseArgs({"--simulate", "--polls", "010", "--data-id", "0010"});
  EXPECT_EQ(line.run.polls, 10);
  EXPECT_EQ(line.run.data_id, 10u);
  EXPECT_EQ(ParseArgs({"history", "--limit", "010"}).history.limit, 10);
}

TEST(OneWay, ALimitOfNoRecordsIsRefused) {
  EXPECT_EQ(Refusal({"history", "--limit", "0"}),
            "--limit: 0 is not a whole number from 1 to 9223372036854775807 "
            "(see ups-host --help)");
}

TEST(UnknownOption, NamesTheNearestKnownOne) {
  EXPECT_EQ(Refusal({"/dev/ttyUSB0", "--prot"}),
            "unknown option --prot; did you mean --port? (see ups-host --help)");
  EXPECT_EQ(Refusal({"--simulate", "--intervall=2"}),
            "unknown option --intervall; did you mean --interval? (see ups-host --help)");
  EXPECT_EQ(Refusal({"history", "--limt", "3"}),
            "unknown option --limt; did you mean --limit? (see ups-host --help)");
  EXPECT_EQ(Refusal({"--simulate", "--frobnicate"}),
            "unknown option --frobnicate (see ups-host --help)");
}

}  // namespace
}  // namespace ups_host
