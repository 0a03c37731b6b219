// `ups-host history` over two bench runs of one data id: a replayed unit
// with a field that is no number and a mains failure, then another unit
// whose run opens with the first one's cached record. Every output says
// where a row came from; --source, --run and --runs select and list; the
// charts leave restored records out unless asked; --report writes the page
// of a run.
#include <regex>

#include "tests/support/programs.h"

namespace {

// The two host runs are made once for the suite and their results kept in static members. Tests
// may read the history and write new files beside it, but must not change db_, or the fixed row
// and run numbers of the others no longer hold.
class HistoryRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    db_ = *dir_ / "h.db";
    // Given to the first run alone. It is what puts a limit line across the input voltage in that
    // run's report.
    WriteFile(*dir_ / "limits.json", R"({"limitSetting":{"input_voltage":{"low":200}}})");
    // One reply per poll: on mains with no temperature, then on battery, then on battery with the
    // battery low. The expected suspect field, shaded bands and battery figures all come from
    // these three lines, so changing one changes several tests.
    WriteFile(*dir_ / "replay.txt",
              "(230.1 229.8 230.0 017 50.0 27.2 --.- 00001001\n"
              "(000.0 000.0 229.9 034 00.0 26.0 35.0 10001001\n"
              "(000.0 000.0 229.9 034 00.0 21.5 35.0 11001001\n");
    {
      // The inner block ends the first simulator before the second one starts. Both runs write to
      // the same history, but through ports of different names, by which the text output tells the
      // units apart.
      Simulator first(*dir_, {"--replay", *dir_ / "replay.txt"}, "first", "first.log");
      first_ = RunHost(Concat({"--port", first.link(), "--polls", "3", "--db", db_, "--settings",
                               *dir_ / "limits.json"},
                              kQuickPolls),
                       dir_->path());
    }
    Simulator second(*dir_, {"--scenario", "outage"}, "second", "second.log");
    // The database already holds a record of data id 1, so this run opens by restoring it: that is
    // row 4, and the two polls become rows 5 and 6.
    second_ = RunHost(Concat({"--port", second.link(), "--polls", "2", "--db", db_}, kQuickPolls),
                      dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }

  // A fatal failure here skips the test's body, so a host run that went wrong shows its own error
  // output and not a string of missing rows.
  void SetUp() override {
    ASSERT_EQ(first_.status, 0) << first_.err;
    ASSERT_EQ(second_.status, 0) << second_.err;
  }

  // Runs the real program on the shared history and hands back its exit status, its output lines
  // and its error text. The options of a test come after --db.
  static HostRun History(std::vector<std::string> args) {
    return RunHost(Concat({"history", "--db", db_}, args), dir_->path());
  }

  static TempDir* dir_;
  static std::string db_;
  static HostRun first_;
  static HostRun second_;
};

// A pointer, so that the directory lives from the suite's set-up to its tear-down and not until
// the program ends. A suite derived from this one runs the same set-up again and gets a new
// directory.
TempDir* HistoryRuns::dir_ = nullptr;
std::string HistoryRuns::db_;
HostRun HistoryRuns::first_;
HostRun HistoryRuns::second_;

// The runs' rows in order: three from the first unit's line, the restored
// one, two from the second unit's line.
TEST_F(HistoryRuns, EveryOutputSaysWhereARowCameFrom) {
  const HostRun json = History({"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(json.out.size(), 6u);
  // Indexed as the rows are: rows 1 to 3 are run 1, rows 4 to 6 run 2, and the cached record
  // counts to the run that restored it, not to the one that measured it.
  const char* sources[] = {"line", "line", "line", "cache", "line", "line"};
  const int runs[] = {1, 1, 1, 2, 2, 2};
  for (std::size_t i = 0; i < 6; ++i) {
    const Json::Value row = ParseJsonLine(json.out[i]);
    EXPECT_EQ(row["source"].asString(), sources[i]) << json.out[i];
    EXPECT_EQ(row["run"].asInt(), runs[i]) << json.out[i];
    EXPECT_EQ(row["status_bits"].isNull(), i == 3) << "the restore saw no line: " << json.out[i];
  }
  // The first reply's "--.-" is kept as the unit sent it, under the name of its field.
  const Json::Value suspect = ParseJsonLine(json.out[0])["suspect"];
  ASSERT_EQ(suspect.size(), 1u) << json.out[0];
  EXPECT_EQ(suspect[0]["field"].asString(), "temperature");
  EXPECT_EQ(suspect[0]["text"].asString(), "--.-");
  // An empty list means a reply was checked and nothing was wrong with it; null, as for the
  // restored row below, means there was no reply to check.
  EXPECT_TRUE(ParseJsonLine(json.out[1])["suspect"].isArray());
  EXPECT_TRUE(ParseJsonLine(json.out[1])["suspect"].empty());
  EXPECT_TRUE(ParseJsonLine(json.out[3])["suspect"].isNull()) << "no reply, nothing checked";

  const HostRun text = History({});
  ASSERT_EQ(text.out.size(), 6u);
  // Each row names its unit as the run's lines did: by the run's port.
  const std::string first = " ups 1 (" + *dir_ / "first" + "): ";
  const std::string second = " ups 1 (" + *dir_ / "second" + "): ";
  EXPECT_NE(text.out[0].find(first + "[line] input 230.1 V"), std::string::npos) << text.out[0];
  EXPECT_NE(text.out[0].find("battery 27.2 V, temperature \"--.-\" (not a number), mains ok; "
                             "status 00001001 OL STANDBY BEEPER"),
            std::string::npos)
      << text.out[0];
  EXPECT_NE(text.out[3].find(second + "[cache] input "), std::string::npos) << text.out[3];
  EXPECT_NE(text.out[5].find(second + "[line] input "), std::string::npos) << text.out[5];
  EXPECT_EQ(text.out[3].find("status"), std::string::npos) << text.out[3];

  const HostRun csv = History({"--csv"});
  // A header and six rows.
  ASSERT_EQ(csv.out.size(), 7u);
  // Cuts the header from its record column to the end, so the comparison fixes the last columns
  // and that nothing follows them.
  EXPECT_EQ(csv.out[0].substr(csv.out[0].rfind(",record,")), ",record,source,run,status_bits,note");
  // The note is JSON inside a CSV cell, so the cell is quoted and each quote within it doubled.
  EXPECT_TRUE(std::regex_search(csv.out[1], std::regex(R"(,line,1,00001001,"\[\{""field"":)")))
      << csv.out[1];
  EXPECT_NE(csv.out[1].find(",27.2,,48,"), std::string::npos)
      << "no number, an empty cell: " << csv.out[1];
  // The restored row ends with its run and two empty cells, for the status bits and the note.
  EXPECT_TRUE(std::regex_search(csv.out[4], std::regex(R"(,cache,2,,$)"))) << csv.out[4];
}

// Rows are named by their number in the file: 1 to 3 from the first run, 4 restored, 5 and 6 from
// the second run's line.
struct Selection {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<int> rows;  // "row" of each line, in order
  std::string err;        // part of standard error
};

void PrintTo(const Selection& c, std::ostream* os) { *os << c.name; }

// HistoryRuns takes no parameters, so they come in through the interface class. Being a suite of
// its own, this one makes its two host runs anew.
class HistorySelection : public HistoryRuns, public ::testing::WithParamInterface<Selection> {};

TEST_P(HistorySelection, ChoosesRowsBySourceAndRun) {
  const Selection& c = GetParam();
  const HostRun run = History(Concat({"--json"}, c.args));
  EXPECT_EQ(run.status, c.status) << run.err;
  std::vector<int> rows;
  for (const std::string& line : run.out) rows.push_back(ParseJsonLine(line)["row"].asInt());
  // A refused selection must print no row at all, so its expected list is empty beside exit status
  // 2.
  EXPECT_EQ(rows, c.rows);
  EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
}

// With no option all six rows come out, but --data-id alone narrows to that unit's last run, hence
// 4 to 6; --run all brings the earlier run back. A run number and a data id that disagree are
// refused, not answered with an empty list.
INSTANTIATE_TEST_SUITE_P(
    Options, HistorySelection,
    ::testing::Values(
        Selection{"All", {}, 0, {1, 2, 3, 4, 5, 6}, ""},
        Selection{"FromTheLine", {"--source", "line"}, 0, {1, 2, 3, 5, 6}, ""},
        Selection{"Restored", {"--source", "cache"}, 0, {4}, ""},
        Selection{"FirstRun", {"--run", "1"}, 0, {1, 2, 3}, ""},
        Selection{"LastRun", {"--run", "last"}, 0, {4, 5, 6}, ""},
        Selection{"UnitBenchedAgain", {"--data-id", "1"}, 0, {4, 5, 6}, ""},
        Selection{"EveryRunOfIt", {"--data-id", "1", "--run", "all"}, 0, {1, 2, 3, 4, 5, 6}, ""},
        Selection{"RunAndSource", {"--run", "2", "--source", "line"}, 0, {5, 6}, ""},
        Selection{"NoSuchRun", {"--run", "9"}, 2, {}, "--run 9: no such run in "},
        Selection{
            "NotARun", {"--run", "first"}, 2, {}, "--run first: not a run number, last or all"},
        Selection{"RunOfAnotherUnit",
                  {"--run", "1", "--data-id", "2"},
                  2,
                  {},
                  "--run 1 is of ups 1, not of ups 2"},
        Selection{"BadSource", {"--source", "both"}, 2, {}, "--source"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryRuns, RunsAreListedWithTheirUnitAndSummary) {
  const HostRun text = History({"--runs"});
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_EQ(text.out.size(), 2u);
  // Anchored at both ends, so the line must close after the records from the line: a run that
  // restored nothing says nothing of a cache.
  EXPECT_TRUE(std::regex_search(
      text.out[0], std::regex(R"(^run 1: ups 1 on \S+/first, \S+ \S+ to \S+ \S+; VORLA )"
                              R"(SIM-replay, firmware V1.0; rated 230 V 4 A, battery 12 V, )"
                              R"(50 Hz; 3 polls, 3 records from the line$)")))
      << text.out[0];
  EXPECT_NE(text.out[1].find("run 2: ups 1 on "), std::string::npos) << text.out[1];
  EXPECT_NE(text.out[1].find("SIM-outage"), std::string::npos) << text.out[1];

  const HostRun json = History({"--runs", "--json"});
  ASSERT_EQ(json.out.size(), 2u);
  const Json::Value run = ParseJsonLine(json.out[1]);
  EXPECT_EQ(run["run"].asInt(), 2);
  EXPECT_EQ(run["model"].asString(), "SIM-outage");
  // The summary agrees with the rows: row 4 from the cache, rows 5 and 6 from the line.
  EXPECT_EQ(run["summary"]["cache_records"].asInt(), 1);
  EXPECT_EQ(run["summary"]["line_records"].asInt(), 2);
}

// The chart of the second run: its two records from the line, and the
// restored one only when asked for.
TEST_F(HistoryRuns, ChartsLeaveRestoredRecordsOutUnlessAsked) {
  for (const bool with_cache : {false, true}) {
    const std::string svg = *dir_ / (with_cache ? "with.svg" : "without.svg");
    std::vector<std::string> args = {"--run", "2", "--plot", "battery_voltage", "--svg", svg};
    if (with_cache) args.push_back("--with-cache");
    const HostRun run = History(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string drawn = ReadFile(svg);
    // The footer's count tells which rows were drawn: 2 from the line, or 3 with the restored one.
    EXPECT_NE(drawn.find(with_cache ? "3 records of ups 1" : "2 records of ups 1"),
              std::string::npos)
        << drawn.substr(drawn.rfind("<text"));
  }
}

// The first run went on battery, then battery low: its chart shades both.
TEST_F(HistoryRuns, ChartsShadeOnBatteryAndBatteryLowTime) {
  const std::string svg = *dir_ / "bands.svg";
  const HostRun run = History({"--run", "1", "--plot", "battery_voltage", "--svg", svg});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string drawn = ReadFile(svg);
  EXPECT_NE(drawn.find("<rect class=\"band on-battery\""), std::string::npos);
  EXPECT_NE(drawn.find("<rect class=\"band battery-low\""), std::string::npos);
  // Writes over the same file, so what is read next is the second run's chart alone.
  const HostRun second = History({"--run", "2", "--plot", "battery_voltage", "--svg", svg});
  ASSERT_EQ(second.status, 0) << second.err;
  // The quote is left open so that a band of either class would match.
  EXPECT_EQ(ReadFile(svg).find("class=\"band"), std::string::npos)
      << "the outage unit stayed on mains";
}

// --check reads the whole file and says whether it passes; a copy with a
// scribbled page fails it, on standard error, with exit status 1.
TEST_F(HistoryRuns, CheckReadsTheWholeFile) {
  const HostRun sound = History({"--check"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out, std::vector<std::string>{db_ + ": passes SQLite's quick_check"});
  std::string bytes = ReadFile(db_);
  // The part overwritten next must lie within the file, or the copy would be changed in some other
  // way than meant.
  ASSERT_GT(bytes.size(), 3 * 4096u);
  // Pages are taken as 4096 bytes. Bytes 8200 to 8799 lie in the third page, just after its first
  // 8 bytes; as many bytes go in as come out, so the length stays the same and the contents alone
  // are wrong.
  bytes.replace(2 * 4096 + 8, 600, std::string(600, 'Z'));
  const std::string copy = *dir_ / "scribbled.db";
  WriteFile(copy, bytes);
  // Called directly, as History would name the shared file. The damage is done to a copy because
  // the other tests still need db_.
  const HostRun damaged = RunHost({"history", "--db", copy, "--check"}, dir_->path());
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.out.empty());
  EXPECT_NE(damaged.err.find("the file is corrupt"), std::string::npos) << damaged.err;
}

// The first run's first reply had no temperature: its charts leave that
// point out, say so, and take neither minimum nor maximum from it.
TEST_F(HistoryRuns, ChartsLeaveOutWhatWasNoNumberAndSaySo) {
  const HostRun text = History({"--run", "1", "--plot", "temperature"});
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_FALSE(text.out.empty());
  // Minimum and maximum are both 35, from the second and third replies. Had the stored number of
  // the first reply been taken, one of them would differ.
  EXPECT_TRUE(std::regex_search(text.out[0],
                                std::regex("^temperature \\(°C\\)  min 35 at .*  max 35 at .*  "
                                           "\\(not a number in 1 of 3 readings, left out\\)$")))
      << text.out[0];
  const std::string svg = *dir_ / "temperature.svg";
  const HostRun drawn = History({"--run", "1", "--plot", "temperature", "--svg", svg});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  // The drawn chart must say it in the same words as the terminal's.
  EXPECT_NE(ReadFile(svg).find("(not a number in 1 of 3 readings, left out)"), std::string::npos);
}

TEST_F(HistoryRuns, ReportOfARunHoldsItsFigures) {
  // Without --run the report is of the last run, so the first case expects run 2 and its restored
  // point. Its 3 readings are the two from the line and the cached one. The second case takes run
  // 1, where the third reply's 21.5 V is both the last and the lowest battery voltage.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> holds;
  } cases[] = {
      {{},
       {"<h1>VORLA SIM-outage", "<p class=\"unit\">rated ", "<th>run</th><td>2</td>", "Every field was a number in all 3 readings",
        "<th>model</th><td>SIM-outage</td>", "<th>records from the cache</th><td>1</td>",
        "<td>cache of another unit</td>", "<circle class=\"restored\""}},
      {{"--run", "1"},
       {"<th>run</th><td>1</td>", "<th>model</th><td>SIM-replay</td>", "<th>polls</th><td>3</td>",
        "<th>battery voltage</th><td>27.2 V first, 21.5 V last, "
        "21.5 V min</td>",
        "<li>temperature: not a number in 1 of 3 readings</li>", "<td>on battery</td>",
        "<td>battery low</td>", "<rect class=\"band on-battery\"",
        "<rect class=\"band battery-low\"", "<path class=\"limit\" data-field=\"input_voltage\""}},
  };
  for (const auto& c : cases) {
    const std::string page = *dir_ / "report.html";
    const HostRun run = History(Concat({"--report", page}, c.args));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string html = ReadFile(page);
    for (const std::string& needle : c.holds) {
      EXPECT_NE(html.find(needle), std::string::npos) << needle;
    }
    // The page must hold no script, whichever run it shows.
    EXPECT_EQ(html.find("<script"), std::string::npos);
  }
  const HostRun none = History({"--report", *dir_ / "no.html", "--data-id", "5"});
  EXPECT_EQ(none.status, 2);
  // No --run was given, yet the message names --run last, since that is the default a report falls
  // back on. Data id 5 has no run in this history, so there is nothing to report and the exit
  // status is 2.
  EXPECT_NE(none.err.find("--run last: " + db_ + " holds no bench run of ups 5"), std::string::npos)
      << none.err;
}

}  // namespace
