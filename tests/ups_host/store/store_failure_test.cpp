// The store in the event stream. A history write that fails while the host
// runs ends the run: a "store failed" event, one line on standard error
// naming the cause, exit status 1, and every record printed before it
// stored. A pruned history is an event too.
#include <sqlite3.h>

#include <algorithm>

#include "tests/support/programs.h"

namespace {

TEST(StoreFailure, EndsTheRunWithStatusOneAndEveryPrintedRecordStored) {
  TempDir dir;
  const std::string db = dir / "h.db";
  Simulator sim(dir, {});
  Process host({UPS_HOST_PATH, "--port", sim.link(), "--json", "--interval", "0.05", "--db", db,
                "--log", dir / "host.log"},
               dir.path());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ReadPollLine(host)) << host.err();

  // Another program holds the database's write lock past the host's patience.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  // The host may be committing at the moment: the lock is free once it is done.
  sqlite3_busy_timeout(holder, 30000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const int status = host.Wait();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  EXPECT_EQ(status, 1) << host.err();
  EXPECT_EQ(std::count(host.err().begin(), host.err().end(), '\n'), 1) << host.err();
  EXPECT_NE(host.err().find("database is locked"), std::string::npos) << host.err();
  const std::vector<std::string> out = SplitRun(status, host.OutLines(), host.err()).out;
  ASSERT_FALSE(out.empty());
  const Json::Value last = ParseJsonLine(out.back());
  EXPECT_EQ(last["event"].asString(), "store failed") << out.back();
  EXPECT_NE(last["cause"].asString().find("database is locked"), std::string::npos);

  std::vector<Bytes> printed;
  for (const std::string& line : out) {
    if (ParseJsonLine(line).isMember("record")) printed.push_back(ParseRecordLine(line).record);
  }
  EXPECT_GE(printed.size(), 2u);
  EXPECT_EQ(HistoryThroughReader(db), printed)
      << "printed means stored, and nothing stored goes unprinted";

  // The next run adds its own two records (the restored cache and one poll).
  const HostRun next =
      RunHost(Concat({"--port", sim.link(), "--polls", "1", "--db", db, "--log", dir / "host.log"},
                     kQuickPolls),
              dir.path());
  ASSERT_EQ(next.status, 0) << next.err;
  std::vector<Bytes> stored;
  for (const HistoryRow& row : ReadHistory(db)) stored.push_back(row.record);
  ASSERT_EQ(stored.size(), printed.size() + 2);
  stored.resize(printed.size());
  EXPECT_EQ(stored, printed) << "in the file";
}

// Retention is told in the stream: which unit's write pruned how many rows.
TEST(StoreRetention, APrunedHistoryIsAnEventAfterTheRecordThatPrunedIt) {
  TempDir dir;
  const std::string db = dir / "h.db";
  Simulator sim(dir, {});
  const HostRun first = RunHost(
      Concat({"--port", sim.link(), "--polls", "4", "--db", db, "--log", dir / "log"}, kQuickPolls),
      dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  // The restored cache and one poll make two records more; retention keeps two.
  const HostRun run = RunHost(Concat({"--port", sim.link(), "--polls", "1", "--json", "--keep-rows",
                                      "2", "--db", db, "--log", dir / "log"},
                                     kQuickPolls),
                              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  int pruned = 0;
  int printed = 4;
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    const Json::Value json = ParseJsonLine(run.out[i]);
    printed += json.isMember("record") ? 1 : 0;
    if (json["event"] != "history pruned") continue;
    ASSERT_GT(i, 0u);
    EXPECT_TRUE(ParseJsonLine(run.out[i - 1]).isMember("record")) << "after its record";
    EXPECT_EQ(json["data_id"].asUInt(), 1u);
    pruned += json["rows"].asInt();
  }
  EXPECT_EQ(printed, 6);
  EXPECT_GT(pruned, 0);
  EXPECT_EQ(static_cast<int>(ReadHistory(db).size()), printed - pruned)
      << "every stored row is still there or was told pruned";
}

}  // namespace
