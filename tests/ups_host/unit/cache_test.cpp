// A restart with the same database: the device's cached record is published
// first, with its cached values and the time of the restore.
#include <sqlite3.h>

#include <ctime>
#include <regex>
#include <tuple>

#include "tests/support/programs.h"

namespace {

// Puts `record` in place of the one cached record. The UPDATE has no condition, so the check for
// one changed row also proves that the cache holds a single device. The host run must have ended
// before, or its lock on the database could make the step fail.
void ReplaceCachedRecord(const std::string& db, const Bytes& record) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "UPDATE cache SET record = ?1", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(stmt, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  EXPECT_EQ(sqlite3_changes(handle), 1);
  // The statement has to go first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
}

using Calendar = std::tuple<int, int, int, int, int, int>;

// Local time, as the record holds it. Tuples compare from the first member on, so with the year
// first and the seconds last, the order of two values is their order in time.
Calendar LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Calendar FromRecord(const Bytes& record) {
  const Bytes t = RecordTime(record);
  // The year takes two bytes, the low one first: 0xD1 and 0x07 give 209 + 7 * 256 = 2001. The
  // shift binds tighter than the `|`.
  return {t[0] | t[1] << 8, t[2], t[3], t[4], t[5], t[6]};
}

TEST(Cache, RestartPublishesTheCachedRecordFirstWithTheTimeOfTheRestore) {
  TempDir dir;
  const std::string db = dir / "history.db";
  Bytes last;
  {
    // The block ends this simulator before the silent one starts, while the database in `dir`
    // stays.
    Simulator sim(dir, {"--seed", "5"});
    const HostRun run =
        RunHost(Concat({"--port", sim.link(), "--json", "--polls", "3", "--db", db}, kQuickPolls),
                dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out.size(), 3u);
    last = ParseRecordLine(run.out.back()).record;
  }
  // An old time in the cache, so that the restamp shows whatever the clock does.
  Bytes aged = last;
  const std::uint8_t old_time[7] = {0xD1, 0x07, 2, 3, 4, 5, 6};  // 2001-02-03 04:05:06
  // The time fills the last seven bytes of the record, from 33 to 39, behind the values and the
  // status byte.
  std::copy(old_time, old_time + 7, aged.begin() + 33);
  ReplaceCachedRecord(db, aged);

  // A unit that never answers: all the second run can publish is the cache.
  Simulator silent(dir, {"--scenario", "silent"}, "silent", "silent.log");
  // Taken before and after the run, so that the restamped time must lie between the two, however
  // long the host takes. Both ends are included, as the times have whole seconds only.
  const Calendar before = LocalNow();
  HostRun run =
      RunHost({"--port", silent.link(), "--json", "--polls", "1", "--timeout", "0.2", "--db", db},
              dir.path());
  const Calendar after = LocalNow();
  EXPECT_EQ(run.status, 1) << "a cached record is no record from the line\n" << run.err;
  // The four lines are the origin of the cached record, the restore, the record itself and the
  // poll that brought none.
  ASSERT_EQ(run.out.size(), 4u);

  // Where the record came from: the first run, of the unit on the first port.
  const Json::Value origin = ParseJsonLine(run.out[0]);
  EXPECT_EQ(origin["event"].asString(), "cache origin") << run.out[0];
  EXPECT_EQ(origin["run"].asInt(), 1) << run.out[0];
  EXPECT_EQ(origin["run_port"].asString(), dir / "ups") << run.out[0];
  EXPECT_TRUE(origin["same_unit"].isNull()) << "the silent unit told no identity: " << run.out[0];
  // Removed once checked, so the lines below count from the restore: 0 the event, 1 the record, 2
  // the failed poll.
  run.out.erase(run.out.begin());

  const Json::Value event = ParseJsonLine(run.out[0]);
  EXPECT_EQ(event["event"].asString(), "cache restored") << run.out[0];
  EXPECT_TRUE(std::regex_match(event["cached_time"].asString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << run.out[0];
  const Published restored = ParseRecordLine(run.out[1]);
  EXPECT_EQ(restored.json["source"].asString(), "cache") << run.out[1];
  EXPECT_FALSE(restored.json.isMember("status")) << "the host saw no line of it";
  // The first 33 bytes must be as cached: 4 of device id, 28 of values and 1 of status. Only the
  // time after them may differ.
  EXPECT_EQ(Bytes(restored.record.begin(), restored.record.begin() + 33),
            Bytes(last.begin(), last.begin() + 33))
      << "cached device id, values and status byte";
  EXPECT_GE(FromRecord(restored.record), before);
  EXPECT_LE(FromRecord(restored.record), after);

  // The restore made the data ready, so the silent poll has the other reason.
  const Json::Value no_record = ParseJsonLine(run.out[2]);
  EXPECT_EQ(no_record["event"].asString(), "no record");
  EXPECT_EQ(no_record["reason"].asString(), "不支持变量");
  EXPECT_EQ(no_record["meaning"].asString(), "variable not supported");

  const std::vector<HistoryRow> rows = ReadHistory(db);
  // Three rows from the first run's polls and one from the restore. The failed poll adds none.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back().record, restored.record) << "the restore completes a stored poll round";

  // As text: the restore is told, and the record is marked as the cache's.
  HostRun text = RunHost({"--port", silent.link(), "--polls", "1", "--timeout", "0.2", "--db", db},
                         dir.path());
  EXPECT_EQ(text.status, 1) << text.err;
  ASSERT_EQ(text.out.size(), 4u);
  EXPECT_NE(text.out[0].find(" ups 1 (" + silent.link() + "): cache origin: the cached record of "),
            std::string::npos)
      << text.out[0];
  text.out.erase(text.out.begin());
  EXPECT_NE(
      text.out[0].find(" ups 1 (" + silent.link() + "): cache restored: the record stored at "),
      std::string::npos)
      << text.out[0];
  EXPECT_NE(text.out[1].find(" ups 1 (" + silent.link() + "): [cache] input "), std::string::npos)
      << text.out[1];
  EXPECT_EQ(text.out[1].find("status"), std::string::npos) << "no flags the host did not see";
}

// Both runs share one database but have different data ids. If the cache were looked up without
// the id, the second run would publish the first one's record.
TEST(Cache, EachDeviceRestoresOnlyItsOwnRecord) {
  TempDir dir;
  const std::string db = dir / "history.db";
  {
    Simulator sim(dir, {});
    const HostRun run = RunHost(
        Concat({"--port", sim.link(), "--polls", "1", "--data-id", "1", "--db", db}, kQuickPolls),
        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
  }
  Simulator silent(dir, {"--scenario", "silent"}, "silent", "silent.log");
  const HostRun run = RunHost({"--port", silent.link(), "--json", "--polls", "1", "--timeout",
                               "0.2", "--data-id", "2", "--db", db},
                              dir.path());
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.out.size(), 1u) << "no cached record for data id 2";
  // Nothing was restored, so the data never became ready and the reason is that one ("data not
  // ready"), not the "variable not supported" that follows a restore.
  EXPECT_EQ(ParseJsonLine(run.out[0])["reason"].asString(), "数据未就绪");
}

}  // namespace
