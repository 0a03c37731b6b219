// A history write that fails while the host runs ends the run: a "store
// failed" event, one line on standard error naming the cause, exit status 1,
// and every record printed before it stored, in the file, intact.
#include <sqlite3.h>

#include <algorithm>

#include "tests/e2e/e2e_support.h"

namespace {

TEST(StoreFailure, EndsTheRunWithStatusOneAndEveryPrintedRecordStored) {
  TempDir dir;
  const std::string db = dir / "h.db";
  Simulator sim(dir, {});
  Process host({UPS_HOST_PATH, "--port", sim.link(), "--json", "--interval", "0.05", "--db", db,
                "--log", dir / "host.log"},
               dir.path());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.ReadLine()) << host.err();

  // Another program holds the database's write lock past the host's patience.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const int status = host.Wait();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  EXPECT_EQ(status, 1) << host.err();
  EXPECT_EQ(std::count(host.err().begin(), host.err().end(), '\n'), 1) << host.err();
  EXPECT_NE(host.err().find("database is locked"), std::string::npos) << host.err();
  const std::vector<std::string> out = host.OutLines();
  ASSERT_FALSE(out.empty());
  const Json::Value last = ParseJsonLine(out.back());
  EXPECT_EQ(last["event"].asString(), "store failed") << out.back();
  EXPECT_NE(last["cause"].asString().find("database is locked"), std::string::npos);

  std::vector<Bytes> printed;
  for (const std::string& line : out) {
    if (ParseJsonLine(line).isMember("record")) printed.push_back(ParseRecordLine(line).record);
  }
  std::vector<Bytes> stored;
  for (const HistoryRow& row : ReadHistory(db)) stored.push_back(row.record);
  EXPECT_GE(printed.size(), 2u);
  EXPECT_EQ(stored, printed) << "printed means stored, and nothing stored goes unprinted";
}

}  // namespace
