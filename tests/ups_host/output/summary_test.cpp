// The end of a run: one summary per unit, after its last poll's line, in
// text and JSON, whether the polls ran out or a signal stopped the run; and
// several units on a terminal as a table updated in place, lines otherwise.
#include <signal.h>

#include <algorithm>

#include "tests/support/programs.h"
#include "tests/support/pseudo_terminal.h"

namespace {

const std::string kOnline = "(230.1 229.8 230.0 017 50.0 27.2 31.5 00001001";

struct SummaryCase {
  const char* name;
  std::vector<std::string> replay;  // the unit's answers, once each, then silence
  int polls;
  int status;
  Json::Value expected;  // members the JSON summary must hold, as they are
  std::string words;     // part of the text summary
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class Summaries : public ::testing::TestWithParam<SummaryCase> {
 protected:
  HostRun Run(bool json) {
    std::string file;
    for (const std::string& line : GetParam().replay) file += line + "\n";
    WriteFile(dir_ / "replay.txt", file);
    Simulator sim(dir_, {"--replay", dir_ / "replay.txt"});
    sim_link_ = sim.link();
    std::vector<std::string> args = {"--port",     sim.link(),
                                     "--polls",    std::to_string(GetParam().polls),
                                     "--timeout",  "0.3",
                                     "--interval", "0.05",
                                     "--db",       dir_ / (json ? "json.db" : "text.db"),
                                     "--log",      dir_ / "log",
                                     "--data-id",  "4"};
    if (json) args.push_back("--json");
    return RunHost(args, dir_.path());
  }
  TempDir dir_;
  std::string sim_link_;
};

TEST_P(Summaries, CloseEveryRunOnePerUnit) {
  const SummaryCase& c = GetParam();
  const HostRun json = Run(true);
  EXPECT_EQ(json.status, c.status) << json.err;
  ASSERT_EQ(json.summaries.size(), 1u);
  const Json::Value summary = ParseJsonLine(json.summaries[0]);
  EXPECT_EQ(summary["event"].asString(), "summary");
  EXPECT_EQ(summary["data_id"].asUInt(), 4u);
  for (const std::string& name : c.expected.getMemberNames()) {
    EXPECT_EQ(summary[name], c.expected[name]) << name << " in " << json.summaries[0];
  }
  EXPECT_EQ(summary["polls"].asInt(), c.polls) << "every scheduled poll";

  const HostRun text = Run(false);
  ASSERT_EQ(text.summaries.size(), 1u);
  EXPECT_NE(text.summaries[0].find(" ups 4 (" + sim_link_ +
                                   "): summary: " + std::to_string(c.polls) + " polls, "),
            std::string::npos)
      << text.summaries[0];
  EXPECT_NE(text.summaries[0].find(c.words), std::string::npos) << text.summaries[0];
}

Json::Value Parse(const std::string& text) { return ParseJsonLine(text); }

INSTANTIATE_TEST_SUITE_P(
    Replayed, Summaries,
    ::testing::Values(SummaryCase{"AllAnswered",
                                  {kOnline, kOnline},
                                  2,
                                  0,
                                  Parse(R"({"line_records":2,"no_record":{},"tests":[],
                              "battery_voltage":{"first":27.2,"last":27.2,"min":27.2}})"),
                                  "2 records from the line, no poll without a record"},
                      SummaryCase{
                          "EachCauseCounted",
                          {kOnline, "(NAK", "(230.1 229.8"},
                          4,
                          0,
                          Parse(R"({"line_records":1,"no_record":{"rejected":2,"silent":1}})"),
                          "3 polls without a record (rejected 2, silent 1)"},
                      SummaryCase{"NeverAnswered",
                                  {},
                                  2,
                                  1,
                                  Parse(R"({"line_records":0,"no_record":{"silent":2},
                              "battery_voltage":null})"),
                                  "0 records from the line, 2 polls without a record (silent 2)"},
                      SummaryCase{"DischargeAndTest",
                                  {kOnline, "(000.0 000.0 229.9 034 00.0 26.0 35.0 10001101",
                                   "(000.0 000.0 229.9 034 00.0 21.3 35.0 11001101",
                                   "(000.0 000.0 229.9 034 00.0 21.1 35.0 11001001",
                                   "(229.9 229.9 229.9 034 50.0 22.5 35.0 00001001"},
                                  5,
                                  0,
                                  Parse(R"({"line_records":5,
                              "battery_voltage":{"first":27.2,"last":22.5,"min":21.1},
                              "input_voltage":{"min":0}})"),
                                  "battery 26 V to 21.1 V (min 21.1 V), ended on battery low"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Summary, ComesAlsoWhenASignalStopsTheRun) {
  TempDir dir;
  Simulator sim(dir, {});
  Process host({UPS_HOST_PATH, "--port", sim.link(), "--interval", "0.05", "--json", "--db",
                dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_TRUE(ReadPollLine(host)) << host.err();
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(), 0) << host.err();
  const std::vector<std::string> lines = host.OutLines();
  ASSERT_FALSE(lines.empty());
  const Json::Value summary = ParseJsonLine(lines.back());
  EXPECT_EQ(summary["event"].asString(), "summary") << lines.back();
  EXPECT_GE(summary["line_records"].asInt(), 1) << lines.back();
}

// Everything the host writes on `terminal`, its standard output, until it
// ends; `status` is its exit status then.
std::string ReadUntilEnd(PseudoTerminal& terminal, ChildProcess& host, int& status) {
  std::string bytes;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  status = -1;
  for (;;) {
    if (terminal.ReadSome(bytes, 50ms) == PseudoTerminal::Read::kData) continue;
    // Nothing more to read: once the host ended, that is all of it.
    if (status >= 0 || std::chrono::steady_clock::now() > give_up) return bytes;
    status = host.Wait(0ms);
  }
}

// Reads on until what the host wrote since `from` holds `needle`; false
// when it did not come while the host kept the terminal.
bool ReadUntil(PseudoTerminal& terminal, std::string& bytes, std::size_t from,
               const std::string& needle) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (bytes.find(needle, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (terminal.ReadSome(bytes, 1000ms) == PseudoTerminal::Read::kClosed) return false;
  }
  return true;
}

struct TerminalCase {
  const char* name;
  int units;
  std::vector<std::string> args;
  bool table;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class Terminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(Terminal, SeveralUnitsAreATableUnlessLines) {
  const TerminalCase& c = GetParam();
  TempDir dir;
  std::vector<std::unique_ptr<Simulator>> sims;
  std::vector<std::string> args = {UPS_HOST_PATH, "--polls",    "3",     "--interval", "0.05",
                                   "--db",        dir / "h.db", "--log", dir / "log"};
  for (int i = 0; i < c.units; ++i) {
    const std::string name = "ups" + std::to_string(i);
    sims.push_back(
        std::make_unique<Simulator>(dir, std::vector<std::string>{}, name, name + ".log"));
    args.insert(args.end(), {"--port", sims.back()->link()});
  }
  args.insert(args.end(), c.args.begin(), c.args.end());
  PseudoTerminal terminal(30, 160);
  ChildProcess host(
      args, ChildOptions{dir.path(), {"XDG_STATE_HOME=" + dir.path()}, terminal.path(), "", true});
  int status = -1;
  const std::string shown = ReadUntilEnd(terminal, host, status);
  EXPECT_EQ(status, 0) << host.err();
  const bool scrolls =
      shown.find("r\x1b[") != std::string::npos &&
      shown.find("\x1b[" + std::to_string(c.units + 3) + ";30r") != std::string::npos;
  EXPECT_EQ(scrolls, c.table) << shown;
  EXPECT_EQ(shown.find("UPS UNIT "), c.table ? shown.find("UPS UNIT ") : std::string::npos);
  const bool lines = shown.find("[line] input") != std::string::npos ||
                     shown.find("{\"type\":5035,") != std::string::npos;
  EXPECT_EQ(lines, !c.table) << "records are rows of the table, or lines";
  for (std::size_t i = 0; i < sims.size(); ++i) {
    const std::string row = "\x1b[2K  " + std::to_string(i + 1) + " " + sims[i]->link() + " ";
    if (c.table) {
      EXPECT_NE(shown.find(row), std::string::npos) << row;
    }
  }
  EXPECT_NE(shown.find("summary: 3 polls"), std::string::npos) << "the summaries follow";
}

// The window resized under a run of three units: each size gets the whole
// table drawn again within its width, and the events shown before (the
// units' identity lines) drawn again below it; a screen too low for the
// three rows shows them a page at a time and says so. The terminal's
// SIGWINCH is sent as the terminal would send it to its foreground.
TEST(Terminal, AResizeDrawsEverythingAgain) {
  TempDir dir;
  std::vector<std::unique_ptr<Simulator>> sims;
  std::vector<std::string> args = {UPS_HOST_PATH, "--interval", "0.05",     "--db",
                                   dir / "h.db",  "--log",      dir / "log"};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "ups" + std::to_string(i);
    sims.push_back(
        std::make_unique<Simulator>(dir, std::vector<std::string>{}, name, name + ".log"));
    args.insert(args.end(), {"--port", sims.back()->link()});
  }
  PseudoTerminal terminal(30, 160);
  ChildProcess host(
      args, ChildOptions{dir.path(), {"XDG_STATE_HOME=" + dir.path()}, terminal.path(), "", true});
  std::string shown;
  // Drawn for 160 x 30: the heading, three rows and a blank line above the events.
  ASSERT_TRUE(ReadUntil(terminal, shown, 0, "\x1b[6;30r")) << shown;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ReadUntil(terminal, shown, 0, "ups " + std::to_string(i) + " (")) << shown;
  }
  // Each row updated in place with a record of its unit, so that the run
  // that the test stops has one from every unit.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadUntil(terminal, shown, 0,
                          "\x1b[2K  " + std::to_string(i + 1) + " " + sims[i]->link() + " OL "))
        << shown;
  }

  struct Size {
    int columns;
    int rows;
    std::string region;  // the events' lines
    std::string paged;   // the line on pages; empty: none
    std::string event;   // of the last events, drawn again below
  };
  // At 120 columns the links fit, and the identity lines are drawn again;
  // at 70 their folder gives way, each label shortened is told among the
  // events, and the last of those are what the 3 lines at 7 rows show.
  for (const Size& size : {Size{120, 12, "\x1b[6;12r", "", "identity: "},
                           Size{70, 7, "\x1b[5;7r", " of 3 units (page ",
                                "ups 3 (" + sims[2]->link() + ") is ups2"}}) {
    const std::size_t from = shown.size();
    terminal.Resize(static_cast<unsigned short>(size.rows),
                    static_cast<unsigned short>(size.columns));
    host.Signal(SIGWINCH);
    ASSERT_TRUE(ReadUntil(terminal, shown, from, "\x1b[r\x1b[H\x1b[2J")) << "drawn whole";
    const std::size_t whole = shown.find("\x1b[r\x1b[H\x1b[2J", from);
    ASSERT_TRUE(ReadUntil(terminal, shown, whole, size.region)) << shown.substr(whole, 2000);
    const std::size_t region = shown.find(size.region, whole);
    const std::string table = shown.substr(whole, region - whole);
    EXPECT_NE(table.find("UPS UNIT "), std::string::npos) << table;
    if (!size.paged.empty()) {
      EXPECT_NE(table.find(size.paged), std::string::npos) << table;
    }
    for (std::size_t at = table.find(";1H"); at != std::string::npos; at = table.find(";1H", at)) {
      at += 3;
      const std::string line = table.substr(at, table.find('\x1b', at) - at);
      const auto columns =
          std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
      EXPECT_LE(columns, size.columns) << line;
    }
    ASSERT_TRUE(ReadUntil(terminal, shown, region, size.event)) << shown.substr(region, 2000);
  }
  EXPECT_EQ(host.Stop(SIGINT), 0) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Units, Terminal,
                         ::testing::Values(TerminalCase{"TwoUnitsATable", 2, {}, true},
                                           TerminalCase{"OneUnitLines", 1, {}, false},
                                           TerminalCase{"LinesAskedFor", 2, {"--lines"}, false},
                                           TerminalCase{"JsonLines", 2, {"--json"}, false},
                                           TerminalCase{"RawLines", 2, {"--raw"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
