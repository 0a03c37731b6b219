// The simulator's harder units: a noisy line, a unit that never answers, and
// ups-host starting the simulator itself.
#include <signal.h>

#include <filesystem>

#include "tests/support/programs.h"

namespace {

// The parameter is the simulator's seed, so that the same checks run against several different
// courses of noise.
class NoisyLine : public ::testing::TestWithParam<int> {};

// Compares three accounts of one run: the valid replies in the simulator's own log, the records on
// standard output and the rows in the database. Output must be an ordered selection from the
// replies, and the rows must equal the output one for one.
TEST_P(NoisyLine, PublishesOnlyWhatTheSimulatorSentAsAValidReply) {
  TempDir dir;
  Simulator sim(dir, {"--scenario", "noisy", "--seed", std::to_string(GetParam())});
  const std::string db = dir / "history.db";
  const HostRun run = RunHost({"--port", sim.link(), "--json", "--polls", "40", "--interval",
                               "0.02", "--timeout", "0.3", "--db", db},
                              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<ReplyFields> valid;
  for (const Simulator::Response& response : sim.Responses()) {
    // Only responses logged as "reply" count as valid. One of those that does not decode stops the
    // test, since the comparison below would rest on a wrong list.
    if (response.kind != "reply") continue;
    const auto fields = DecodeReply(response.text);
    ASSERT_TRUE(fields) << "the simulator logged a malformed reply: " << response.text;
    valid.push_back(*fields);
  }

  // Records come in the order the replies were sent, each at most once.
  std::vector<Bytes> published;
  // The first reply not yet matched; it only moves forward. With replies A, B, C and records A, C
  // it goes to 1, skips B as lost on the line, and ends at 3. A record that was never sent, or
  // came out of order, runs it to the end of the list and fails.
  std::size_t next = 0;
  for (const std::string& line : run.out) {
    const Json::Value json = ParseJsonLine(line);
    ASSERT_TRUE(json.isObject()) << line;
    // A poll may fail on such a line, but "no record" is the only event accepted.
    if (json.isMember("event")) {
      EXPECT_EQ(json["event"].asString(), "no record") << line;
      continue;
    }
    EXPECT_EQ(json["source"].asString(), "line") << line;
    const Published record = ParseRecordLine(line);
    while (next < valid.size() && !RecordMatchesReply(record.record, valid[next], 1)) ++next;
    ASSERT_LT(next, valid.size()) << "published, but never sent as a valid reply: " << line;
    ++next;
    published.push_back(record.record);
  }
  EXPECT_FALSE(published.empty()) << "a noisy unit still gets some replies through";
  // Records and events together: each of the 40 polls leaves exactly one line, whatever became of
  // it.
  EXPECT_EQ(run.out.size(), 40u) << "one line per poll";

  const std::vector<HistoryRow> rows = ReadHistory(db);
  // Equal sizes are asserted first because the loop indexes both lists by the rows' count.
  ASSERT_EQ(rows.size(), published.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].record, published[i]);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoisyLine, ::testing::Values(1, 7, 23, 99),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Seed" + std::to_string(info.param);
                         });

// A dead unit is told apart from a good one: a line per poll saying so,
// and exit status 1 with the unit named.
TEST(SilentUnit, EachPollSaysNoByteCameAndTheRunEndsWithStatusOne) {
  TempDir dir;
  Simulator sim(dir, {"--scenario", "silent"});
  // The text run and the JSON run below share one simulator and one database, so the check for an
  // empty history at the end covers both.
  const HostRun text = RunHost({"--port", sim.link(), "--polls", "3", "--interval", "0.02",
                                "--timeout", "0.1", "--data-id", "4", "--db", dir / "h.db"},
                               dir.path());
  EXPECT_EQ(text.status, 1) << text.err;
  // Compared whole, so standard error holds this one line and nothing else. The id 4 comes from
  // --data-id; the JSON run leaves that out and gets id 1.
  EXPECT_EQ(text.err, "ups-host: no record from the line of ups 4 (" + sim.link() + ")\n");
  ASSERT_EQ(text.out.size(), 3u);
  for (const std::string& line : text.out) {
    EXPECT_NE(line.find(" ups 4 (" + sim.link() +
                        "): no record: no byte within 0.1 s; no record from the line yet"),
              std::string::npos)
        << line;
  }

  const HostRun json = RunHost({"--port", sim.link(), "--json", "--polls", "2", "--interval",
                                "0.02", "--timeout", "0.1", "--db", dir / "h.db"},
                               dir.path());
  EXPECT_EQ(json.status, 1) << json.err;
  ASSERT_EQ(json.out.size(), 2u);
  for (const std::string& line : json.out) {
    const Json::Value value = ParseJsonLine(line);
    EXPECT_EQ(value["event"].asString(), "no record") << line;
    EXPECT_EQ(value["cause"].asString(), "silent") << line;
    EXPECT_EQ(value["bytes"].asInt(), 0) << line;
    // The reason is the Chinese text and "meaning" its English counterpart; both must be there.
    EXPECT_EQ(value["reason"].asString(), "数据未就绪") << line;
    EXPECT_EQ(value["meaning"].asString(), "data not ready") << line;
    EXPECT_EQ(value["data_id"].asUInt(), 1u) << line;
  }
  EXPECT_TRUE(ReadHistory(dir / "h.db").empty());
}

// ups-host makes its private link under TMPDIR; none may be left behind.
bool LeftSimulatorFolders(const std::string& dir) {
  // Looks at the folder's direct entries only. Call it once the host has ended, as a running one
  // may still have its folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("ups-host-sim.", 0) == 0) return true;
  }
  return false;
}

TEST(Simulate, PollsItsOwnSimulatorAndCleansUpAfterIt) {
  TempDir dir;
  // The first run gives no --db, so its database goes under XDG_STATE_HOME. Pointing that at the
  // test's folder keeps the run out of the user's own history and lets the test count the rows.
  const std::vector<std::string> env = {"TMPDIR=" + dir.path(), "XDG_STATE_HOME=" + dir.path()};
  const HostRun run = RunHost(Concat({"--simulate", "--sim-program", MEGATEC_SIM_PATH,
                                      "--sim-arg=--fast", "--json", "--polls", "3"},
                                     kQuickPolls),
                              dir.path(), env);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.size(), 3u);
  for (const std::string& line : run.out) ParseRecordLine(line);
  EXPECT_EQ(ReadHistory(dir / "ups-host/history.db").size(), 3u)
      << "the default database, under $XDG_STATE_HOME";
  EXPECT_FALSE(LeftSimulatorFolders(dir.path()));

  const HostRun silent =
      RunHost({"--simulate", "silent", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg", "--seed 4",
               "--polls", "1", "--timeout", "0.1", "--db", dir / "silent.db"},
              dir.path(), env);
  EXPECT_EQ(silent.status, 1) << silent.err;
  EXPECT_NE(silent.err.find("ups-host: no record from the line of ups 1 (silent)\n"),
            std::string::npos)
      << "named by its scenario, not by the simulator's terminal: " << silent.err;
  ASSERT_EQ(silent.out.size(), 1u);
  EXPECT_NE(silent.out[0].find("no record: no byte within 0.1 s"), std::string::npos)
      << silent.out[0];
}

// No --sim-program is given, so the host has to find the simulator without help. A bare --simulate
// must also mean the scenario "normal", which the output line names.
TEST(Simulate, StartsTheSimulatorBesideItselfByDefault) {
  if (kEmulated) GTEST_SKIP() << "an emulated program cannot start another one by itself";
  TempDir dir;
  const HostRun run = RunHost(
      Concat({"--simulate", "--sim-arg=--fast", "--polls", "1", "--db", dir / "h.db"}, kQuickPolls),
      dir.path(), {"TMPDIR=" + dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.size(), 1u);
  EXPECT_NE(run.out[0].find(" ups 1 (normal): [line] input "), std::string::npos) << run.out[0];
}

TEST(Simulate, StopsOnSigtermAndTakesTheSimulatorDown) {
  TempDir dir;
  // Without --polls the run has no end of its own; only the signal below stops it.
  Process host({UPS_HOST_PATH, "--simulate", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast",
                "--interval", "0.05", "--json", "--db", dir / "h.db"},
               dir.path(), {"TMPDIR=" + dir.path()});
  // Waiting for a poll's line before the signal matters: the exit status is 0 only if a record
  // came from the line.
  const auto line = ReadPollLine(host);
  ASSERT_TRUE(line) << host.err();
  EXPECT_EQ(ParseJsonLine(*line)["source"].asString(), "line") << *line;
  host.Signal(SIGTERM);
  // A host that died of the signal would give 128 + 15 = 143, so 0 shows that it caught SIGTERM
  // and ended in order, which is also what removes its folder.
  EXPECT_EQ(host.Wait(), 0) << "stopped after a record from the line\n" << host.err();
  EXPECT_FALSE(LeftSimulatorFolders(dir.path()));
}

}  // namespace
