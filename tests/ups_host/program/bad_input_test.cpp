// Bad command lines and files: one clear line on standard error, nothing on
// standard output, exit status 2, and stored records left as they were.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tests/support/programs.h"

namespace {

// Runs the host program with faulty command lines and files, and checks how it refuses them and
// that a refusal leaves the stored history alone. Each row of the table describes one fault: the
// test prepares a fresh folder from it, fills the placeholders in the arguments, runs the program
// and looks for the expected text in standard error. The rows share one simulated terminal,
// started once for the suite, while their files are separate. The last test stands apart: it first
// records good polls, then repeats bad starts on the same database and compares the rows.
struct BadInput {
  const char* name;
  std::vector<std::string> args;             // {dir} and {tty} are filled in
  std::map<std::string, std::string> files;  // written into {dir} first
  std::string message;                       // part of the one line, {dir} filled in
  std::string sql = "";                      // run on {dir}/other.db first
};

// Lets GoogleTest name the row in its messages in place of the raw bytes of the struct.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

// Opening creates the database when the file does not exist yet, so a row needs only its SQL. An
// ASSERT here returns from this helper alone, and the calling test goes on with the failure
// already recorded.
void Execute(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
}

std::string Fill(std::string text, const std::string& dir, const std::string& tty) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{dir}", dir}, {"{tty}", tty}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      // The search resumes behind the inserted text, so a value that contained its own key could
      // not loop forever. With /tmp/x for the folder, {dir}/a becomes /tmp/x/a and the search goes
      // on at index 6.
      at += value.size();
    }
  }
  return text;
}

// GoogleTest builds a new fixture object for each row, so what the rows share has to be static.
class BadInputs : public ::testing::TestWithParam<BadInput> {
 protected:
  // One silent unit for the whole table: the cases that need a working port.
  static void SetUpTestSuite() {
    // The folder comes first because the simulator is started in it.
    sim_dir_ = new TempDir;
    sim_ = new Simulator(*sim_dir_, {"--scenario", "silent"});
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the simulator goes before the folder it was given.
    delete sim_;
    delete sim_dir_;
  }
  static TempDir* sim_dir_;
  static Simulator* sim_;
};
// Static members that are not inline need a definition outside the class. They stay null until the
// suite's setup runs.
TempDir* BadInputs::sim_dir_ = nullptr;
Simulator* BadInputs::sim_ = nullptr;

TEST_P(BadInputs, OneLineAndStatusTwo) {
  const BadInput& input = GetParam();
  // A new folder for each row, so files written for one cannot be found by another.
  TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  // A second name of the one terminal, as a by-id link is of a ttyUSB node.
  [[maybe_unused]] const int linked = ::symlink(sim_->link().c_str(), (dir / "alias").c_str());
  // Written before the program starts, because several rows name these files in their arguments.
  for (const auto& [name, content] : input.files) WriteFile(dir / name, content);
  // Skipped for rows without SQL, so other.db exists only where a row asks for it.
  if (!input.sql.empty()) Execute(dir / "other.db", input.sql);
  std::vector<std::string> args;
  // The terminal's name is known only once the simulator runs, so the table holds a placeholder
  // that is replaced here.
  for (const std::string& arg : input.args) args.push_back(Fill(arg, dir.path(), sim_->link()));

  const HostRun run = RunHost(args, dir.path());
  EXPECT_EQ(run.status, 2) << run.err;
  // The streamed text is evaluated only when the check fails, and then the output has a first
  // line, so front() is never called on an empty list.
  EXPECT_TRUE(run.out.empty()) << run.out.front();
  // Has to be fatal: with an empty text the size minus one below would wrap to the largest value,
  // which equals npos, and the check for one line would pass.
  ASSERT_FALSE(run.err.empty());
  // The first line break is also the last character, which means exactly one line, properly ended.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(run.err.rfind("ups-host: ", 0), 0u) << run.err;
  // The expected text holds the same placeholders as the arguments and is filled from the same
  // values.
  const std::string message = Fill(input.message, dir.path(), sim_->link());
  // Only a part is compared, so rows can leave out wording that comes from the system or a
  // library.
  EXPECT_NE(run.err.find(message), std::string::npos)
      << "want: " << message << "\ngot: " << run.err;
}

const std::string kNotJson = "{\n  \"appSetting\": {\"b_mode\": 3,}\n}\n";

// Several rows sit just outside a limit: 0 and 100 minutes for a range of 1 to 99, and data id
// 4294967296, one above the largest 32-bit value. The longest interval, 604800 s, is 7 days of
// 86400 s. The oversized settings file is an empty object followed by 2 MiB of spaces, and the
// deep one closes all of its 2000 brackets, so both are well-formed JSON and fail by size or depth
// alone. The alias row needs the link made by the test, since its two names differ as text.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInputs,
    ::testing::Values(
        BadInput{"UnknownOption", {"--port", "{tty}", "--bogus"}, {}, "--bogus"},
        BadInput{"StrayArgument", {"--port", "{tty}", "extra"}, {}, "extra"},
        BadInput{"NoPort", {}, {}, "no port given"},
        BadInput{
            "PortAndSimulate", {"--port", "{tty}", "--simulate"}, {}, "--port excludes --simulate"},
        BadInput{"UnknownScenario", {"--simulate", "stormy"}, {}, "unknown scenario stormy"},
        BadInput{"UnknownScenarioOfMany",
                 {"--simulate", "normal,3xstormy"},
                 {},
                 "unknown scenario stormy"},
        BadInput{"DevicesAndSimulate",
                 {"--devices", "{dir}/devices.json", "--simulate"},
                 {},
                 "--devices excludes --simulate"},
        BadInput{"OneDeviceUnderTwoNames",
                 {"--port", "{tty}", "--port", "{dir}/alias"},
                 {},
                 "ports {tty} and {dir}/alias are one device, given for two units"},
        BadInput{"SamePortTwice",
                 {"--port", "{tty}", "--port", "{tty}"},
                 {},
                 "port {tty} is given for two units"},
        BadInput{"DevicesMissing",
                 {"--devices", "{dir}/none.json"},
                 {},
                 "cannot read devices file {dir}/none.json: No such file or directory"},
        BadInput{"DevicesNotAList",
                 {"--devices", "{dir}/devices.json"},
                 {{"devices.json", R"({"port": "/dev/ttyUSB0"})"}},
                 "devices file {dir}/devices.json is not a list of units"},
        BadInput{"DevicesNotJson",
                 {"--devices", "{dir}/devices.json"},
                 {{"devices.json", "[{\"port\": }]"}},
                 "devices file {dir}/devices.json is not JSON"},
        BadInput{"DevicesUnknownKey",
                 {"--devices", "{dir}/devices.json"},
                 {{"devices.json", R"([{"port": "/dev/ttyUSB0", "speed": 2400}])"}},
                 "unit 1: unknown key speed (port, data_id, settings)"},
        BadInput{"DevicesWithoutPort",
                 {"--devices", "{dir}/devices.json"},
                 {{"devices.json", R"([{"data_id": 3}])"}},
                 "unit 1 has no \"port\""},
        BadInput{"DevicesSameDataId",
                 {"--devices", "{dir}/devices.json"},
                 {{"devices.json",
                   R"([{"port": "/dev/a", "data_id": 3}, {"port": "/dev/b", "data_id": 3}])"}},
                 "two units with data id 3"},
        BadInput{"DevicesSettingsMissing",
                 {"--devices", "{dir}/devices.json"},
                 {{"devices.json", R"([{"port": "/dev/a", "settings": "none.json"}])"}},
                 "cannot read settings {dir}/none.json"},
        BadInput{"MissingPort",
                 {"--port", "{dir}/ttyNone"},
                 {},
                 "cannot open port {dir}/ttyNone: No such file or directory; "},
        BadInput{"PortIsAFolder",
                 {"--port", "{dir}/folder"},
                 {},
                 "Is a directory; it is a folder, not a terminal"},
        BadInput{"PortIsNotATerminal",
                 {"--port", "{dir}/plain"},
                 {{"plain", "text\n"}},
                 "cannot open port {dir}/plain: not a serial port; it is a regular file, not a "
                 "terminal"},
        BadInput{"IntervalZero",
                 {"--port", "{tty}", "--interval", "0"},
                 {},
                 "--interval: 0 is not a number of seconds above 0"},
        BadInput{"IntervalBeyondAWeek",
                 {"--port", "{tty}", "--interval", "1e300"},
                 {},
                 "--interval: 1e300 is not a number of seconds above 0 and at most 604800"},
        BadInput{"TimeoutNotANumber",
                 {"--port", "{tty}", "--timeout", "soon"},
                 {},
                 "--timeout: soon is not a number"},
        BadInput{"PollsNegative", {"--port", "{tty}", "--polls", "-1"}, {}, "--polls: -1 is not"},
        BadInput{"TestUnknown",
                 {"--port", "{tty}", "--test", "sometimes"},
                 {},
                 "--test: sometimes is not a test: quick, minutes:N (N 1 to 99) or until-low"},
        BadInput{"TestOf0Minutes",
                 {"--port", "{tty}", "--test", "minutes:0"},
                 {},
                 "--test: minutes:0: the minutes of a timed test are a whole number from 1 to 99"},
        BadInput{"TestOf100Minutes",
                 {"--port", "{tty}", "--test", "minutes:100"},
                 {},
                 "the minutes of a timed test are a whole number from 1 to 99"},
        BadInput{"ControlMissing",
                 {"--port", "{tty}", "--control", "{dir}/none"},
                 {},
                 "--control: cannot open {dir}/none: No such file or directory"},
        BadInput{"TestIsNoShutdown", {"--port", "{tty}", "--test", "S05"}, {}, "S05 is not a test"},
        BadInput{"DataIdTooLarge",
                 {"--port", "{tty}", "--data-id", "4294967296"},
                 {},
                 "--data-id: 4294967296 is not a whole number from 0 to 4294967295"},
        BadInput{"SettingsNotJson",
                 {"--port", "{tty}", "--settings", "{dir}/bad.json"},
                 {{"bad.json", kNotJson}},
                 "settings {dir}/bad.json is not JSON: line 2, column 30"},
        BadInput{
            "SettingsNestedTooDeep",
            {"--port", "{tty}", "--settings", "{dir}/deep.json"},
            {{"deep.json", "{\"a\": " + std::string(2000, '[') + std::string(2000, ']') + "}"}},
            "settings {dir}/deep.json nests objects and arrays deeper than the limit of 64"},
        BadInput{"SettingsTooLarge",
                 {"--port", "{tty}", "--settings", "{dir}/large.json"},
                 {{"large.json", "{}" + std::string(2 << 20, ' ')}},
                 "settings {dir}/large.json is larger than the limit of 1 MiB"},
        BadInput{"SettingsMissing",
                 {"--port", "{tty}", "--settings", "{dir}/none.json"},
                 {},
                 "cannot read settings {dir}/none.json: No such file or directory"},
        BadInput{"SettingsNotAnObject",
                 {"--port", "{tty}", "--settings", "{dir}/list.json"},
                 {{"list.json", "[1, 2]"}},
                 "is not a JSON object"},
        BadInput{"LimitNotANumber",
                 {"--port", "{tty}", "--settings", "{dir}/limits.json"},
                 {{"limits.json", R"({"limitSetting": {"input_voltage": {"low": "200"}}})"}},
                 "limitSetting.input_voltage.low is not a number"},
        BadInput{"LimitOfNoSignal",
                 {"--port", "{tty}", "--settings", "{dir}/limits.json"},
                 {{"limits.json", R"({"limitSetting": {"voltage": {"low": 200}}})"}},
                 "limitSetting.voltage: no such signal"},
        BadInput{"PluginMissing",
                 {"--port", "{tty}", "--plugin", "{dir}/none.so"},
                 {},
                 "cannot load plug-in {dir}/none.so: cannot open shared object file"},
        BadInput{"PluginNotALibrary",
                 {"--port", "{tty}", "--plugin", "{dir}/plain"},
                 {{"plain", "not a library\n"}},
                 "cannot load plug-in {dir}/plain: "},
        BadInput{"PluginWithoutEntry",
                 {"--port", "{tty}", "--plugin", NO_ENTRY_PLUGIN_PATH},
                 {},
                 "undefined symbol: get_providers"},
        BadInput{"DatabaseInMissingFolder",
                 {"--port", "{tty}", "--db", "{dir}/no/h.db"},
                 {},
                 "cannot open database {dir}/no/h.db"},
        BadInput{"DatabaseIsAFolder",
                 {"--port", "{tty}", "--db", "{dir}/folder"},
                 {},
                 "cannot open database {dir}/folder"},
        BadInput{"DatabaseIsNotOne",
                 {"--port", "{tty}", "--db", "{dir}/text.db"},
                 {{"text.db", "these are not the bytes of a database file, only some text\n"}},
                 "file is not a database"},
        BadInput{"DatabaseOfAnotherShape",
                 {"--port", "{tty}", "--db", "{dir}/other.db"},
                 {},
                 "cannot use database {dir}/other.db: no such column",
                 "CREATE TABLE history (id INTEGER PRIMARY KEY, note TEXT)"},
        BadInput{"LogInMissingFolder",
                 {"--port", "{tty}", "--log", "{dir}/no/host.log"},
                 {},
                 "cannot open log {dir}/no/host.log: No such file or directory"},
        BadInput{"HistoryWithoutDatabase",
                 {"history", "--db", "{dir}/none.db"},
                 {},
                 "no history database at {dir}/none.db"},
        BadInput{"HistoryNegativeLimit", {"history", "--limit", "-2"}, {}, "--limit: -2 is not"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadInput, LeavesStoredRecordsAsTheyWere) {
  TempDir dir;
  const std::string db = dir / "history.db";
  Simulator sim(dir, {});
  // A good run of two polls gives the database something to lose.
  const HostRun good =
      RunHost(Concat({"--port", sim.link(), "--polls", "2", "--db", db}, kQuickPolls), dir.path());
  // Fatal, because without a good first run there would be no stored rows to compare.
  ASSERT_EQ(good.status, 0) << good.err;
  const std::vector<HistoryRow> before = ReadHistory(db);
  ASSERT_EQ(before.size(), 2u);

  // An object that is never closed, so reading the settings fails.
  WriteFile(dir / "bad.json", "{");
  // Four faults that come from different places: a settings file, a plug-in, the port and an
  // option's value.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--port", sim.link(), "--settings", dir / "bad.json"},
                                             {"--port", sim.link(), "--plugin", dir / "none.so"},
                                             {"--port", dir / "ttyNone"},
                                             {"--port", sim.link(), "--interval", "-1"}}) {
    // Each bad start names the good database as well, so the program has the chance to touch it
    // before it gives up.
    const HostRun run = RunHost(Concat(args, {"--db", db}), dir.path());
    EXPECT_EQ(run.status, 2) << run.err;
  }
  const std::vector<HistoryRow> after = ReadHistory(db);
  // Checked before the loop, which indexes both lists by the same number. It also catches rows
  // added or removed by the bad starts.
  ASSERT_EQ(after.size(), before.size());
  // Compares the stored records one by one, so a row that was rewritten in place is noticed even
  // though the count stayed the same.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].record, before[i].record);
}

}  // namespace
