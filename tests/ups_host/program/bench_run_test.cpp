// Every run of a unit is a bench run in the store: its port, scenario,
// start and end, identity and ratings and summary; its rows say where they
// came from (the line or the cache restore), with the reply's flags and
// the fields that were not numbers; its events are kept. When a unit is
// benched after another on the same data id, the restore says which run
// and unit the cached record came from, and warns when they differ.
#include <signal.h>
#include <sqlite3.h>

#include <cstring>

#include "tests/support/programs.h"

namespace {

struct Rebench {
  const char* name;
  std::vector<std::string> first;   // the first unit's simulator arguments
  std::vector<std::string> second;  // the unit benched after it
  const char* same_unit;            // "true", "false", "null": as the origin says
  bool warned;                      // a "cache of another unit" line
};

void PrintTo(const Rebench& c, std::ostream* os) { *os << c.name; }

class CacheOrigin : public ::testing::TestWithParam<Rebench> {};

TEST_P(CacheOrigin, NamesTheRunAndUnitOfTheRecord) {
  const Rebench& c = GetParam();
  TempDir dir;
  const std::string db = dir / "h.db";
  {
    Simulator first(dir, c.first, "first", "first.log");
    const HostRun run = RunHost(
        Concat({"--port", first.link(), "--polls", "2", "--db", db}, kQuickPolls), dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
  }
  Simulator second(dir, c.second, "second", "second.log");
  const HostRun run =
      RunHost(Concat({"--port", second.link(), "--polls", "1", "--json", "--db", db}, kQuickPolls),
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_GE(run.out.size(), 3u);
  const Json::Value origin = ParseJsonLine(run.out[0]);
  EXPECT_EQ(origin["event"].asString(), "cache origin") << run.out[0];
  EXPECT_EQ(origin["run"].asInt(), 1);
  EXPECT_EQ(origin["run_port"].asString(), dir / "first");
  EXPECT_EQ(origin["same_unit"].toStyledString(), std::string(c.same_unit) + "\n") << run.out[0];
  const Json::Value next = ParseJsonLine(run.out[1]);
  EXPECT_EQ(next["event"].asString() == "cache of another unit", c.warned) << run.out[1];
  // The restore is done as before, whatever the unit.
  EXPECT_EQ(ParseJsonLine(run.out[c.warned ? 2 : 1])["event"].asString(), "cache restored");
  EXPECT_EQ(Sql(db, "SELECT source, run_id FROM history WHERE source = 'cache'"), "cache|2");
}

INSTANTIATE_TEST_SUITE_P(
    Units, CacheOrigin,
    ::testing::Values(
        Rebench{"SameUnit", {}, {}, "true", false},
        Rebench{"AnotherModel", {"--scenario", "outage"}, {}, "false", true},
        Rebench{"OtherRatings", {}, {"--ratings", "#120.0 008 12.00 60.0"}, "false", true},
        Rebench{"NowTellsNothing", {}, {"--info", "none", "--ratings", "none"}, "null", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BenchRun, IsKeptWithItsIdentityRowsEventsAndSummary) {
  TempDir dir;
  const std::string db = dir / "h.db";
  WriteFile(dir / "replay.txt",
            "(230.1 229.8 230.0 017 50.0 27.2 --.- 00001001\n"
            "(NAK\n"
            "(000.0 000.0 229.9 034 00.0 26,0 35.0 10001001\n"
            "(000.0 000.0 229.9 034 00.0 26.0 35.0 10001001\n");
  Simulator sim(dir, {"--replay", dir / "replay.txt"});
  const HostRun run = RunHost(
      Concat({"--port", sim.link(), "--polls", "4", "--data-id", "7", "--db", db}, kQuickPolls),
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(Sql(db,
                "SELECT id, device_id, port, scenario, maker, model, firmware, "
                "rated_voltage, rated_battery_voltage, end_time IS NOT NULL FROM runs"),
            "1|7|" + sim.link() + "|NULL|VORLA|SIM-replay|V1.0|230.0|12.0|1");
  EXPECT_EQ(Sql(db,
                "SELECT json_extract(summary, '$.polls'), "
                "json_extract(summary, '$.no_record.rejected') FROM runs"),
            "4|1");
  EXPECT_EQ(Sql(db,
                "SELECT group_concat(source || ' ' || run_id || ' ' || ifnull(status_bits, '-'), "
                "', ') FROM history"),
            "line 1 00001001, line 1 -, line 1 10001001");
  EXPECT_EQ(Sql(db,
                "SELECT json_extract(note, '$[0].field') || ' ' || "
                "json_extract(note, '$[0].text') FROM history WHERE id = 1"),
            "temperature --.-");
  // A reply not in the Q1 form: every value field in the note, with why.
  EXPECT_EQ(Sql(db,
                "SELECT json_array_length(note) || ' ' || json_extract(note, '$[5].text') || "
                "' ' || json_extract(note, '$[5].shape') FROM history WHERE id = 2"),
            "7 26,0 reply not in the Q1 form: field 6 (battery_voltage) \"26,0\" is not of the "
            "form d.dd or dd.d");
  EXPECT_EQ(Sql(db,
                "SELECT group_concat(kind || ':' || ifnull(detail, ''), ', ') FROM "
                "(SELECT kind, detail FROM events WHERE kind IN ('no record', 'on battery') "
                "ORDER BY id)"),
            "no record:rejected, on battery:" +
                Sql(db, "SELECT detail FROM events WHERE kind = 'on battery'"));
}

class StopSignals : public ::testing::TestWithParam<int> {};

// A stop, a hang-up (the terminal closed) alike: the summary line, the run's
// end and summary stored, the plug-in's log lines flushed, status 0.
TEST_P(StopSignals, EndTheRunWithItsSummaryAndItsEndStored) {
  TempDir dir;
  const std::string db = dir / "h.db";
  Simulator sim(dir, {});
  Process host(
      Concat({UPS_HOST_PATH, "--port", sim.link(), "--json", "--db", db, "--log", dir / "host.log"},
             kQuickPolls),
      dir.path());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ReadPollLine(host)) << host.err();
  EXPECT_EQ(host.Stop(GetParam()), 0) << host.err();
  bool summary = false;
  for (const std::string& line : host.OutLines()) {
    summary = summary || line.find("\"event\":\"summary\"") != std::string::npos;
  }
  EXPECT_TRUE(summary) << "no summary line";
  EXPECT_EQ(Sql(db, "SELECT end_time IS NOT NULL, json_extract(summary, '$.polls') >= 2 FROM runs"),
            "1|1");
  EXPECT_FALSE(ReadFile(dir / "host.log").empty()) << "the plug-in's log lines";
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
