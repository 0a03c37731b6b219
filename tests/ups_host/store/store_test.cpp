// The history store on its own: what it refuses at open, how it brings a
// file and the spools of an earlier version up to date, how a failing write
// leaves the file, what retention removes, many threads at once, and what a
// selection returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/ups_host/store/store_support.h"
#include "ups_host/store/history_store.h"
#include "ups_host/store/old_spool.h"

namespace ups_host {
namespace {

std::string Message(const std::string& path,
                    HistoryStore::Mode mode = HistoryStore::Mode::kReadWrite,
                    const StoreOptions& options = {}) {
  try {
    HistoryStore store(path, mode, options);
  } catch (const StoreError& e) {
    return e.what();
  }
  return "(opened)";
}

// A store file with three rows, closed again.
void ThreeRows(const std::string& path) {
  HistoryStore store(path, HistoryStore::Mode::kReadWrite);
  for (std::uint8_t i = 1; i <= 3; ++i)
    store.Save(Row(1, "2026-12-18 12:00:0" + std::to_string(i), i));
}

// ThreeRows, then a fourth row in the log as a killed writer leaves it:
// the file and its log copied while the writer still has them open.
void ThreeRowsAndALogLeftOver(const std::string& path) {
  const std::string live = path + ".live";
  ThreeRows(live);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO history_rows (device_id, time, record)"
                         " VALUES (1, '2026-12-18 12:00:04', zeroblob(40))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  WriteBytes(path, FileBytes(live));
  WriteBytes(path + "-wal", FileBytes(live + "-wal"));
  sqlite3_close(db);
  for (const char* end : {"", "-wal", "-shm"}) std::remove((live + end).c_str());
  ASSERT_GT(FileBytes(path + "-wal").size(), 0u);
}

// Scribbles over the history table's page, not the header.
void Scribble(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(2 * 4096 + 8);
  const std::string junk(600, '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

struct Refusal {
  const char* name;
  const char* file;  // in the test's folder
  // Prepares the file (or leaves it absent); the store is then opened there.
  void (*prepare)(const std::string& path);
  const char* cause;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// ...and leaving the file as it was.
TEST_P(Refused, AtOpenNamingFileAndCause) {
  TempDir dir;
  const std::string path = dir / GetParam().file;
  GetParam().prepare(path);
  const std::string before = FileBytes(path);
  const std::vector<std::string> spools = SpoolFiles(path);
  const std::string message = Message(path, HistoryStore::Mode::kReadWrite);
  EXPECT_NE(message.find(path), std::string::npos) << message;
  std::string cause = GetParam().cause;
  for (auto at = cause.find("{dir}"); at != std::string::npos; at = cause.find("{dir}"))
    cause.replace(at, 5, dir.path());
  EXPECT_NE(message.find(cause), std::string::npos) << message;
  EXPECT_TRUE(FileBytes(path) == before) << "the file changed";
  EXPECT_EQ(SpoolFiles(path), spools) << "a spool was left or taken";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(Refusal{"NewerSchema", "h.db",
                              [](const std::string& p) {
                                ThreeRows(p);
                                Sql(p, "PRAGMA user_version = 99");
                              },
                              "schema version 99 is newer than this program's (8)"},
                      Refusal{"CorruptWithALogLeftOver", "h.db",
                              [](const std::string& p) {
                                ThreeRowsAndALogLeftOver(p);
                                Scribble(p);
                              },
                              "is corrupt"},
                      Refusal{"NotADatabase", "h.db",
                              [](const std::string& p) {
                                std::ofstream(p)
                                    << "not the bytes of a database, only some text, long enough"
                                       " to look like it might be one page of something\n";
                              },
                              "file is not a database"},
                      Refusal{
                          "AnotherProgramsTables", "h.db",
                          [](const std::string& p) { Sql(p, "CREATE TABLE orders (id INTEGER)"); },
                          "it holds tables of another program"},
                      Refusal{"MissingFolder", "no/h.db", [](const std::string&) {},
                              "cannot create it in {dir}/no (No such file or directory)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole file is read through quick_check only where it is due: by a
// writer that finds a log left over, and when asked. A reader, and a writer
// of a file closed cleanly, open without reading every page.
TEST(IntegrityCheck, RunsWhereTheFileWasNotClosedCleanlyOrWhenAsked) {
  const struct {
    const char* name;
    bool log_left;
    bool corrupt;
    HistoryStore::Mode mode;
    const char* at_open;  // what opening says: "(opened)" or the refusal
  } cases[] = {
      {"corrupt, closed cleanly, writer", false, true, HistoryStore::Mode::kReadWrite, "(opened)"},
      {"corrupt, closed cleanly, reader", false, true, HistoryStore::Mode::kReadOnly, "(opened)"},
      {"corrupt, log left, reader", true, true, HistoryStore::Mode::kReadOnly, "(opened)"},
      {"corrupt, log left, writer", true, true, HistoryStore::Mode::kReadWrite, "is corrupt"},
      {"sound, log left, writer", true, false, HistoryStore::Mode::kReadWrite, "(opened)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "h.db";
    if (c.log_left) {
      ThreeRowsAndALogLeftOver(path);
    } else {
      ThreeRows(path);
    }
    if (c.corrupt) Scribble(path);
    EXPECT_NE(Message(path, c.mode).find(c.at_open), std::string::npos) << Message(path, c.mode);
    if (std::string(c.at_open) != "(opened)") continue;
    HistoryStore store(path, HistoryStore::Mode::kReadOnly);
    const std::string problem = store.IntegrityProblem();
    if (c.corrupt) {
      EXPECT_NE(problem.find("the file is corrupt"), std::string::npos) << problem;
      EXPECT_EQ(problem.find('\n'), std::string::npos) << "one line: " << problem;
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(store.History(-1).size(), 4u) << "the row in the log is kept";
    }
  }
}

TEST(Refused, NamesThatAreNoFile) {
  for (const std::string name : {"", ":memory:"}) {
    EXPECT_NE(Message(name).find("history needs a file name"), std::string::npos) << name;
  }
}

TEST(Refused, ANewerSchemaAlsoForReading) {
  TempDir dir;
  ThreeRows(dir / "h.db");
  Sql(dir / "h.db", "PRAGMA user_version = 9");
  EXPECT_NE(Message(dir / "h.db", HistoryStore::Mode::kReadOnly).find("schema version 9"),
            std::string::npos);
}

class OlderSchema : public ::testing::TestWithParam<int> {};

// Version 0 (before versions were kept) and 1 (before the spools) have the
// same history and cache tables; version 2 the spools' table beside them.
TEST_P(OlderSchema, IsReadAndBroughtUpToDateWithItsRows) {
  TempDir dir;
  const std::string path = dir / "old.db";
  Sql(path,
      "CREATE TABLE history (id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL,"
      " type_code INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
      "CREATE TABLE cache (device_id INTEGER PRIMARY KEY, type_code INTEGER NOT NULL,"
      " time TEXT NOT NULL, record BLOB NOT NULL);"
      "INSERT INTO history (device_id, type_code, time, record)"
      " VALUES (1, 5035, '2026-01-01 00:00:00', zeroblob(40));" +
          std::string(
              GetParam() == 2
                  ? "CREATE TABLE spool (id INTEGER PRIMARY KEY, merged_seq INTEGER NOT NULL);"
                  : "") +
          "PRAGMA user_version = " + std::to_string(GetParam()));
  {
    HistoryStore store(path, HistoryStore::Mode::kReadOnly);
    EXPECT_EQ(store.History(-1).size(), 1u) << "read as it is";
  }
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), std::to_string(GetParam()));
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    store.Save(Row(1, "2026-01-01 00:00:05", 7));
    EXPECT_EQ(store.History(-1).size(), 2u);
  }
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  EXPECT_EQ(SqlValue(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(SqlValue(path, "SELECT count(*) FROM spool"), "0");
  EXPECT_EQ(SqlValue(path, "SELECT count(*) FROM history"), "2");
}

INSTANTIATE_TEST_SUITE_P(Versions, OlderSchema, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

// A run of unit 1 on /dev/ttyS0.
BenchRun RunOnTtyS0() {
  BenchRun run;
  run.device_id = 1;
  run.port = "/dev/ttyS0";
  run.start = "2026-12-02 10:00:00";
  return run;
}

// A reader of an earlier version's file finds its one run and that run's
// event, with neither the unit information nor the test kind of version 7.
void ExpectTheRunAndItsEvent(const std::string& path, const std::string& maker,
                             const std::string& kind) {
  HistoryStore reader(path, HistoryStore::Mode::kReadOnly);
  const std::vector<BenchRun> runs = reader.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].port, "/dev/ttyS0");
  EXPECT_EQ(runs[0].maker, maker);
  EXPECT_EQ(runs[0].unit_information, "");
  const std::vector<StoredEvent> events = reader.Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kind);
  EXPECT_EQ(events[0].test_kind, "");
}

// Version 4 kept runs and events without a run's whole unit information and
// an event's test kind: its runs and events read as they are, and after the
// steps to 6 the old ones have neither, the new ones both.
TEST(OlderSchema, Version4KeepsItsRunsAndEventsAndGainsTheNewColumns) {
  TempDir dir;
  const std::string path = dir / "v4.db";
  Sql(path,
      "CREATE TABLE history (id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL,"
      " type_code INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL,"
      " source TEXT, run_id INTEGER, status_bits TEXT, note TEXT);"
      "CREATE TABLE cache (device_id INTEGER PRIMARY KEY, type_code INTEGER NOT NULL,"
      " time TEXT NOT NULL, record BLOB NOT NULL, run_id INTEGER);"
      "CREATE TABLE spool (id INTEGER PRIMARY KEY, merged_seq INTEGER NOT NULL);"
      "CREATE TABLE runs (id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL,"
      " port TEXT NOT NULL, scenario TEXT, start_time TEXT NOT NULL, end_time TEXT,"
      " maker TEXT, model TEXT, firmware TEXT, rated_voltage REAL, rated_current REAL,"
      " rated_battery_voltage REAL, rated_frequency REAL, settings TEXT, summary TEXT);"
      "CREATE TABLE events (id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL,"
      " time TEXT NOT NULL, device_id INTEGER NOT NULL, kind TEXT NOT NULL, detail TEXT);"
      "CREATE INDEX history_run ON history (run_id);"
      "CREATE INDEX events_run ON events (run_id);"
      "INSERT INTO runs (device_id, port, start_time, maker) VALUES (1, '/dev/ttyS0',"
      " '2026-12-01 10:00:00', 'VORLA');"
      "INSERT INTO events (run_id, time, device_id, kind, detail) VALUES (1,"
      " '2026-12-01 10:00:05', 1, 'test started', 'battery test started');"
      "PRAGMA user_version = 4");
  ExpectTheRunAndItsEvent(path, "VORLA", "test started");
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), "4") << "a reader changes nothing";
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    const std::int64_t id = store.BeginRun(RunOnTtyS0());
    BenchRun identity;
    identity.unit_information = "Online Master 1000 2.3";
    store.SetRunIdentity(id, identity);
    store.AddEvent(StoredEvent{id, "2026-12-02 10:00:05", 1, "test started", "quick", "quick"});
    const std::vector<BenchRun> runs = store.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].unit_information, "");
    EXPECT_EQ(runs[1].unit_information, "Online Master 1000 2.3");
    EXPECT_EQ(store.Events(1)[0].test_kind, "");
    EXPECT_EQ(store.Events(id)[0].test_kind, "quick");
  }
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  EXPECT_EQ(SqlValue(path, "SELECT count(*) FROM events WHERE test_kind IS NULL"), "1");
}

// Version 6 had neither a run's unit information nor an event's test kind:
// a reader reads its runs and events without them.
TEST(OlderSchema, Version6IsReadWithoutTheColumnsOfVersion7) {
  TempDir dir;
  const std::string path = dir / "v6.db";
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    const std::int64_t id = store.BeginRun(RunOnTtyS0());
    store.AddEvent(StoredEvent{id, "2026-12-02 10:00:05", 1, "on battery", "", ""});
  }
  Sql(path, std::string(kRowsAsVersion7) +
                "ALTER TABLE runs DROP COLUMN unit_information;"
                "ALTER TABLE events DROP COLUMN test_kind; PRAGMA user_version = 6");
  ExpectTheRunAndItsEvent(path, "", "on battery");
}

// Version 4 found a run's rows by an index, a page of the log per record;
// version 5 by each run's first and last row, filled in from the index when
// a file is brought up. Runs of two units interleave; each keeps its rows.
TEST(OlderSchema, Version4RunsKeepTheirRowsWithoutTheIndex) {
  TempDir dir;
  const std::string path = dir / "h.db";
  std::int64_t runs[2] = {0, 0};
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    for (std::uint32_t unit : {1u, 2u}) {
      BenchRun run;
      run.device_id = unit;
      run.port = "/dev/ttyS" + std::to_string(unit);
      run.start = "2026-12-18 12:00:00";
      runs[unit - 1] = store.BeginRun(run);
    }
    for (std::uint8_t i = 0; i < 6; ++i) {
      StoredRecord row = Row(1 + i % 2, "2026-12-18 12:00:0" + std::to_string(i), i);
      row.run_id = runs[i % 2];
      store.Save(row);
    }
  }
  // As a host of version 4 left it: the index, no rows in runs, its host killed.
  Sql(path,
      std::string(kRowsAsVersion7) +
          "ALTER TABLE runs DROP COLUMN first_row; ALTER TABLE runs DROP COLUMN last_row;"
          "ALTER TABLE cache DROP COLUMN row_id; CREATE INDEX history_run ON history (run_id);"
          "ALTER TABLE runs DROP COLUMN unit_information; ALTER TABLE events DROP COLUMN test_kind;"
          "DROP TABLE plan_criteria; DROP TABLE plan_verdicts; PRAGMA user_version = 4");
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    for (int r = 0; r < 2; ++r) {
      HistoryFilter filter;
      filter.run_id = runs[r];
      std::string fills;
      for (const StoredRecord& row : store.History(filter)) fills += std::to_string(row.record[0]);
      EXPECT_EQ(fills, r == 0 ? "024" : "135");
    }
  }
  EXPECT_EQ(SqlValue(path, "SELECT count(*) FROM sqlite_master WHERE name = 'history_run'"), "0");
  EXPECT_EQ(SqlValue(path, "SELECT group_concat(first_row || '-' || last_row) FROM runs"),
            "1-5,2-6");
  // Version 4's cache rows are each unit's newest: any newer row comes after the last.
  EXPECT_EQ(SqlValue(path, "SELECT group_concat(device_id || ':' || row_id) FROM cache"),
            "1:6,2:6");
}

// Version 8 keeps the rows compactly; a file of version 7 is brought up in
// one step. Rows of every kind (a unit's run, none, another unit than its
// run's, a restored record, another record type, a time that is no real
// time, flags that are not eight 0/1, a note) read back the same before and
// after it, through the store and through the view `history` as the plain
// sqlite3 CLI reads them; a step that fails midway leaves version 7 as it was.
std::vector<StoredRecord> RowsOfEveryKind(HistoryStore& store) {
  BenchRun run;
  run.device_id = 3;
  run.port = "/dev/ttyS0";
  run.start = "2026-12-18 12:00:00";
  const std::int64_t id = store.BeginRun(run);
  std::vector<StoredRecord> rows;
  for (int i = 0; i < 600; ++i) {
    StoredRecord r =
        Row(3,
            "2026-12-18 12:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
                (i % 60 < 10 ? "0" : "") + std::to_string(i % 60),
            static_cast<std::uint8_t>(i));
    r.run_id = id;
    r.source = "line";
    r.status_bits = i % 7 == 0 ? "10001001" : "00001001";
    rows.push_back(r);
  }
  rows[1].note = R"([{"field":"temperature","position":7,"text":"--.-","stored":0}])";
  rows[2].source = "cache";
  rows[2].status_bits.clear();
  rows[3].device_id = 4;                 // not its run's unit
  rows[4].run_id = 0;                    // kept without a run
  rows[5].type_code = 5036;              // another record type
  rows[6].time = "2026-02-30 12:00:00";  // no real time: kept as text
  rows[7].time = "0000-00-00 00:00:00";  // a record without a stamp
  rows[8].status_bits = "0000100";       // not eight 0/1
  rows[9].source = "elsewhere";
  rows[10].record.resize(39);
  for (const StoredRecord& r : rows) store.Save(r);
  return rows;
}

std::string Shown(const std::vector<StoredRecord>& rows) {
  std::string out;
  for (const StoredRecord& r : rows) {
    out += std::to_string(r.row) + "|" + std::to_string(r.device_id) + "|" +
           std::to_string(r.type_code) + "|" + r.time + "|" + std::to_string(r.record.size()) +
           ":" + std::to_string(r.record.empty() ? 0 : r.record[0]) + "|" + r.source + "|" +
           std::to_string(r.run_id) + "|" + r.status_bits + "|" + r.note + "\n";
  }
  return out;
}

// The first line where two listings differ, or "" when none does.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream left(a), right(b);
  std::string l, r;
  for (int line = 1;; ++line) {
    const bool more_left = static_cast<bool>(std::getline(left, l));
    const bool more_right = static_cast<bool>(std::getline(right, r));
    if (!more_left && !more_right) return std::string();
    if (l != r || more_left != more_right) {
      return "line " + std::to_string(line) + ": \"" + l + "\" against \"" + r + "\"";
    }
  }
}

constexpr const char* kViewRows =
    "SELECT group_concat(id || '|' || ifnull(device_id, '') || '|' || type_code || '|' || time"
    " || '|' || hex(record) || '|' || ifnull(source, '') || '|' || ifnull(run_id, '') || '|'"
    " || ifnull(status_bits, '') || '|' || ifnull(note, ''), char(10))"
    " FROM (SELECT * FROM history ORDER BY id)";

TEST(OlderSchema, Version7RowsReadBackTheSameAfterTheCompactStep) {
  TempDir dir;
  const std::string path = dir / "h.db";
  std::string expected;
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    std::vector<StoredRecord> rows = RowsOfEveryKind(store);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].row = static_cast<std::int64_t>(i + 1);
    expected = Shown(rows);
    EXPECT_EQ(FirstDifference(Shown(store.History(-1)), expected), "") << "as saved";
  }
  const std::string view = SqlValue(path, kViewRows);
  EXPECT_NE(view.find("|5036|2026-12-18 12:00:05|"), std::string::npos) << view.substr(0, 2000);
  EXPECT_EQ(SqlValue(path, "SELECT count(*) FROM history_rows WHERE typeof(time) = 'integer'"),
            "598");
  Sql(path, kRowsAsVersion7);
  ASSERT_EQ(SqlValue(path, "PRAGMA user_version"), "7");
  EXPECT_EQ(FirstDifference(SqlValue(path, kViewRows), view), "")
      << "version 7's table holds what the view showed";
  {
    HistoryStore reader(path, HistoryStore::Mode::kReadOnly);
    EXPECT_EQ(FirstDifference(Shown(reader.History(-1)), expected), "")
        << "version 7 read as it is";
  }
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    EXPECT_EQ(FirstDifference(Shown(store.History(-1)), expected), "") << "after the step";
    HistoryFilter since;
    since.since = "2026-12-18 12:09:58";
    EXPECT_EQ(store.History(since).size(), 2u) << "a bound compares the times' text";
  }
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  EXPECT_EQ(FirstDifference(SqlValue(path, kViewRows), view), "");
  EXPECT_EQ(SqlValue(path, "SELECT type FROM sqlite_master WHERE name = 'history'"), "view");
  EXPECT_EQ(SqlValue(path, "PRAGMA integrity_check"), "ok");
}

TEST(OlderSchema, ACompactStepThatFailsLeavesVersion7AsItWas) {
  TempDir dir;
  const std::string path = dir / "h.db";
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    RowsOfEveryKind(store);
  }
  Sql(path, std::string(kRowsAsVersion7) + "VACUUM");
  const std::string before = SqlValue(path, kViewRows);
  StoreOptions tight;
  // The rows fit as they are, not twice: the step's copy runs out of room.
  tight.max_page_count = std::stoll(SqlValue(path, "PRAGMA page_count")) + 2;
  EXPECT_NE(Message(path, HistoryStore::Mode::kReadWrite, tight).find("database or disk is full"),
            std::string::npos)
      << Message(path, HistoryStore::Mode::kReadWrite, tight);
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), "7");
  EXPECT_EQ(SqlValue(path, "SELECT type FROM sqlite_master WHERE name = 'history'"), "table");
  EXPECT_EQ(FirstDifference(SqlValue(path, kViewRows), before), "");
  EXPECT_EQ(SqlValue(path, "PRAGMA integrity_check"), "ok");
  { HistoryStore store(path, HistoryStore::Mode::kReadWrite); }
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  EXPECT_EQ(FirstDifference(SqlValue(path, kViewRows), before), "");
}

// The store fills its file; the failing record is refused whole and every
// record before it stays.
TEST(WriteFailure, AFullFileFailsTheSaveAndKeepsEveryStoredRecord) {
  TempDir dir;
  const std::string path = dir / "h.db";
  StoreOptions options;
  options.max_page_count = 13;  // the schema's own pages, and a few rows
  std::size_t stored = 0;
  std::string message;
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite, options);
    try {
      for (std::uint8_t i = 0; i < 250; ++i) {
        store.Save(Row(1, "2026-12-18 12:00:00", i));
        ++stored;
      }
    } catch (const StoreError& e) {
      message = e.what();
    }
    ASSERT_LT(stored, 250u) << "the file never filled";
    EXPECT_NE(message.find("cannot store a record in " + path + ": database or disk is full"),
              std::string::npos)
        << message;
    // The store stays failed: a later record is refused with the same cause.
    EXPECT_THROW(store.Save(Row(1, "2026-12-18 12:00:01", 1)), StoreError);
    EXPECT_EQ(store.failure(), message);
    // Still usable for reading, and every stored record is there in order.
    const auto rows = store.History(-1);
    ASSERT_EQ(rows.size(), stored);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].record[0], i);
    EXPECT_EQ(SqlValue(path, "SELECT count(*) FROM history"), std::to_string(stored))
        << "through another connection, before Close";
    EXPECT_THROW(store.Close(), StoreError);
  }
  EXPECT_EQ(SqlValue(path, "PRAGMA integrity_check"), "ok");
  HistoryStore reopened(path, HistoryStore::Mode::kReadWrite);
  EXPECT_EQ(reopened.History(-1).size(), stored);
  EXPECT_EQ(reopened.CachedRecord(1)->record[0], stored - 1) << "the cache is the last stored";
}

// Another process holds the write lock past the busy timeout: this same test
// program, started again with the file's name in kHoldLock, takes the lock,
// says so, and keeps it until the test ends it.
constexpr const char* kHoldLock = "VORLA_STORE_TEST_HOLD_LOCK";

const bool kLockHolder = [] {
  const char* path = std::getenv(kHoldLock);
  if (path == nullptr) return false;
  sqlite3* db = nullptr;
  // A host merging at the moment holds the lock for a moment: wait for it.
  if (sqlite3_open(path, &db) != SQLITE_OK || sqlite3_busy_timeout(db, 30000) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::printf("not held: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}();

TEST(WriteFailure, ALockHeldPastTheBusyTimeoutFailsTheSaveAndKeepsTheFile) {
#ifdef E2E_EMULATED
  GTEST_SKIP() << "under an emulator this program cannot start itself by its own path";
#endif
  TempDir dir;
  const std::string path = dir / "h.db";
  StoreOptions options;
  options.busy_timeout_ms = 50;
  HistoryStore store(path, HistoryStore::Mode::kReadWrite, options);
  store.Save(Row(1, "2026-12-18 12:00:00", 1));
  {
    ChildOptions holder_options;
    holder_options.env = {std::string(kHoldLock) + "=" + path};
    ChildProcess holder({"/proc/self/exe"}, holder_options);
    ASSERT_EQ(holder.ReadLine(), "held") << holder.err();
    try {
      store.Save(Row(1, "2026-12-18 12:00:01", 2));
      ADD_FAILURE() << "saved under another's lock";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(path + ": database is locked"), std::string::npos)
          << e.what();
    }
  }
  // A failed store stays failed, though the lock is free again.
  EXPECT_THROW(store.Save(Row(1, "2026-12-18 12:00:02", 3)), StoreError);
  const auto rows = store.History(-1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record[0], 1);
}

TEST(Retention, KeepRowsLeavesTheNewestAndCountsWhatWent) {
  TempDir dir;
  StoreOptions options;
  options.keep_rows = 5;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
  std::int64_t pruned = 0;
  for (std::uint8_t i = 0; i < 20; ++i)
    pruned += store.Save(Row(1, "2026-12-18 12:00:00", i)).pruned;
  EXPECT_EQ(pruned, 15);
  const auto rows = store.History(-1);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front().record[0], 15);
  EXPECT_EQ(rows.back().record[0], 19);
}

TEST(Retention, KeepDaysRemovesRowsOlderThanTheCutoff) {
  TempDir dir;
  StoreOptions options;
  options.keep_days = 30;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
  // Each commit prunes what aged past the cutoff, its own old record too.
  EXPECT_EQ(store.Save(Row(1, "2001-01-01 00:00:00", 1)).pruned, 1);
  EXPECT_EQ(store.Save(Row(1, "2002-01-01 00:00:00", 2)).pruned, 1);
  EXPECT_EQ(store.Save(Row(2, "2003-01-01 00:00:00", 3)).pruned, 1);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[32];
  std::strftime(today, sizeof today, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(store.Save(Row(1, today, 4)).pruned, 0);
  const auto rows = store.History(-1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record[0], 4);
  EXPECT_EQ(store.CachedRecord(2)->record[0], 3) << "the cache is not history";
}

// Close syncs what the last commits left unsynced and counts that sync; the
// cache table then holds each unit's newest record, as the history does.
TEST(Close, CountsItsSyncAndLeavesTheCacheTableWhole) {
  TempDir dir;
  StoreOptions options;
  options.sync_every = std::chrono::hours(1);
  {
    HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
    store.Save(Row(1, "2026-12-18 12:00:00", 1));
    store.Save(Row(2, "2026-12-18 12:00:01", 2));
    store.Save(Row(1, "2026-12-18 12:00:02", 3));
    EXPECT_EQ(store.durability().unsynced, 3);
    EXPECT_EQ(store.CachedRecord(1)->record[0], 3) << "from the history before any sync";
    store.Close();
    EXPECT_EQ(store.durability().unsynced, 0);
    EXPECT_NE(store.durability().synced_at, 0);
  }
  EXPECT_EQ(SqlValue(dir / "h.db",
                     "SELECT group_concat(device_id || ':' || hex(substr(record, 1, 1)))"
                     " FROM (SELECT * FROM cache ORDER BY device_id)"),
            "1:03,2:02");
  // Rows after the cache table's copies, as a killed host leaves them: a
  // unit's newer row wins over its copy, and a unit with no copy is found.
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
  store.Save(Row(1, "2026-12-18 12:00:03", 4));
  store.Save(Row(3, "2026-12-18 12:00:04", 5));
  EXPECT_EQ(store.CachedRecord(1)->record[0], 4);
  EXPECT_EQ(store.CachedRecord(2)->record[0], 2);
  EXPECT_EQ(store.CachedRecord(3)->record[0], 5);
  EXPECT_FALSE(store.CachedRecord(4));
}

// A commit that comes when a sync is due soon carries it: it counts every
// record committed before it as synced, with no cache row written for it;
// so does one that comes as long after the last as that, with every record
// synced. One that comes earlier does not.
TEST(Sync, ACommitWhenASyncIsDueSoonCountsEveryRecordAsSynced) {
  struct Case {
    std::chrono::milliseconds ahead;
    long long unsynced_after_two;
    long long unsynced_after_three;
  };
  for (const Case c :
       {Case{std::chrono::hours(2), 0, 0}, Case{std::chrono::milliseconds(0), 2, 3}}) {
    SCOPED_TRACE("sync_ahead " + std::to_string(c.ahead.count()) + " ms");
    TempDir dir;
    StoreOptions options;
    options.sync_every = std::chrono::hours(1);
    options.sync_ahead = c.ahead;
    HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
    store.Save(Row(1, "2026-12-18 12:00:00", 1));
    EXPECT_EQ(store.durability().unsynced, 1) << "no sync was due";
    EXPECT_EQ(store.durability().synced_at, 0);
    store.Save(Row(2, "2026-12-18 12:00:01", 2));
    EXPECT_EQ(store.durability().unsynced, c.unsynced_after_two);
    EXPECT_EQ(store.durability().synced_at != 0, c.unsynced_after_two == 0);
    EXPECT_EQ(SqlValue(dir / "h.db", "SELECT count(*) FROM cache"), "0");
    store.Save(Row(1, "2026-12-18 12:00:02", 3));
    EXPECT_EQ(store.durability().unsynced, c.unsynced_after_three);
    EXPECT_EQ(store.CachedRecord(1)->record[0], 3);
    store.Close();
    EXPECT_EQ(store.durability().unsynced, 0);
    EXPECT_EQ(SqlValue(dir / "h.db",
                       "SELECT group_concat(device_id || ':' || hex(substr(record, 1, 1)))"
                       " FROM (SELECT * FROM cache ORDER BY device_id)"),
              "1:03,2:02")
        << "Close copies each unit's newest record";
  }
}

// A host killed with -9 after `work` (run in a child that opens the store
// as a host does): its rows are committed, its cache entries never copied.
void KilledHost(const std::string& path, const StoreOptions& options,
                const std::function<void(HistoryStore&)>& work) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto* store = new HistoryStore(path, HistoryStore::Mode::kReadWrite, options);
      work(*store);
    } catch (...) {
      ::_exit(1);
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child failed";
}

std::int64_t BeginUnitRun(HistoryStore& store, std::uint32_t unit) {
  BenchRun run;
  run.device_id = unit;
  run.port = "/dev/null";
  run.start = "2026-12-18 12:00:00";
  return store.BeginRun(run);
}

StoredRecord RunRow(std::uint32_t unit, std::int64_t run, std::uint8_t fill) {
  StoredRecord r = Row(unit, "2026-12-18 12:00:00", fill);
  r.run_id = run;
  r.source = "line";
  return r;
}

// A unit's newest record is found after a run of it was killed before any
// of its rows were copied to the cache table, whatever was copied since:
// nothing, another unit's newer rows by a host that closed, its own older
// rows; a later run of the unit that stored nothing hides none of them, and
// rows the killed host's retention removed, or another host's, were copied
// before they went.
TEST(CachedRecord, FindsTheNewestRowOfAKilledRun) {
  struct Case {
    const char* name;
    bool copied_before;     // a clean run of the unit first, copied at its close
    bool other_host;        // another host, opened after and closing last
    bool empty_later_run;   // a later run of the unit, killed before any record
    long long keep_rows;    // the killed host's retention
    long long other_keeps;  // the other host's retention
  };
  const Case cases[] = {
      {"alone", false, false, false, 0, 0},
      {"another host's newer copy", false, true, false, 0, 0},
      {"an empty later run", false, true, true, 0, 0},
      {"its own older copy", true, true, false, 0, 0},
      {"pruned", false, true, false, 3, 0},
      {"pruned by another host", false, true, false, 0, 3},
      {"its older copy, pruned by another host", true, true, false, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "h.db";
    StoreOptions options;
    options.sync_every = std::chrono::hours(1);
    options.sync_ahead = std::chrono::hours(2);  // every sync carried by a commit
    if (c.copied_before) {
      HistoryStore first(path, HistoryStore::Mode::kReadWrite, options);
      first.Save(RunRow(1, BeginUnitRun(first, 1), 1));
      first.Close();
      ASSERT_EQ(SqlValue(path, "SELECT hex(substr(record, 1, 1)) FROM cache"), "01");
    }
    StoreOptions killed_options = options;
    killed_options.keep_rows = c.keep_rows;
    KilledHost(path, killed_options, [&](HistoryStore& store) {
      const std::int64_t run = BeginUnitRun(store, 1);
      for (std::uint8_t fill = 2; fill <= 4; ++fill) store.Save(RunRow(1, run, fill));
      if (c.keep_rows == 0) return;
      const std::int64_t next = BeginUnitRun(store, 3);
      for (std::uint8_t fill = 30; fill <= 35; ++fill) store.Save(RunRow(3, next, fill));
    });
    const std::string killed_run = SqlValue(path, "SELECT max(id) FROM runs WHERE device_id = 1");
    if (c.empty_later_run) {
      KilledHost(path, options, [](HistoryStore& store) { BeginUnitRun(store, 1); });
    }
    std::optional<HistoryStore> other;
    std::int64_t other_run = 0;
    // Another host opens after the kills: a child forked while a store's
    // thread runs could start no thread of its own under ThreadSanitizer.
    if (c.other_host) {
      StoreOptions other_options = options;
      other_options.keep_rows = c.other_keeps;
      other.emplace(path, HistoryStore::Mode::kReadWrite, other_options);
      other_run = BeginUnitRun(*other, 2);
      other->Save(RunRow(2, other_run, 20));
    }
    if (other) {
      for (std::uint8_t fill = 21; fill <= 25; ++fill) other->Save(RunRow(2, other_run, fill));
      other->Close();
      other.reset();
      EXPECT_EQ(SqlValue(path, "SELECT hex(substr(record, 1, 1)) FROM cache WHERE device_id = 2"),
                "19");
    }
    if (c.keep_rows > 0 || c.other_keeps > 0) {
      ASSERT_EQ(SqlValue(path, "SELECT count(*) FROM history WHERE device_id = 1"), "0")
          << "the killed run's rows were pruned";
    }
    HistoryStore reader(path, HistoryStore::Mode::kReadOnly);
    const auto cached = reader.CachedRecord(1);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->record[0], 4);
    EXPECT_EQ(std::to_string(cached->run_id), killed_run);
    if (c.other_host) {
      EXPECT_EQ(reader.CachedRecord(2)->record[0], 25);
    }
    EXPECT_FALSE(reader.CachedRecord(4)) << "a unit with no rows";
  }
}

// Runs and events go the way records go: once the store failed, none is
// taken, and each says so.
TEST(WriteFailure, RunsAndEventsFailAsRecordsDo) {
  TempDir dir;
  StoreOptions options;
  options.busy_timeout_ms = 50;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
  BenchRun run;
  run.device_id = 1;
  run.port = "/dev/null";
  run.start = "2026-12-18 12:00:00";
  const std::int64_t id = store.BeginRun(run);
  store.Save(Row(1, "2026-12-18 12:00:00", 1));
  // Another program holds the write lock past the busy timeout: the next
  // change fails, and the store with it.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "h.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const StoredEvent event{id, "2026-12-18 12:00:01", 1, "on battery", "", ""};
  EXPECT_THROW(store.AddEvent(event), StoreError);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_THROW(store.AddEvent(event), StoreError) << "a failed store stays failed";
  EXPECT_THROW(store.EndRun(id, "2026-12-18 12:00:02", "{}"), StoreError);
  EXPECT_THROW(store.Save(Row(1, "2026-12-18 12:00:02", 2)), StoreError);
  EXPECT_EQ(SqlValue(dir / "h.db", "SELECT count(*) FROM events"), "0");
  EXPECT_EQ(SqlValue(dir / "h.db", "SELECT count(*) FROM history"), "1");
}

TEST(Threads, ConcurrentSavesEachStoredOnceInTheirOwnOrder) {
  TempDir dir;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite);
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        StoredRecord r = Row(static_cast<std::uint32_t>(t + 1), "2026-12-18 12:00:00", 0);
        r.record[0] = static_cast<std::uint8_t>(i);
        r.record[1] = static_cast<std::uint8_t>(i >> 8);
        store.Save(r);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::uint32_t id = 1; id <= kThreads; ++id) {
    HistoryFilter filter;
    filter.data_id = id;
    const auto rows = store.History(filter);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(rows[i].record[0] | rows[i].record[1] << 8, i);
  }
  EXPECT_EQ(SqlValue(dir / "h.db", "PRAGMA integrity_check"), "ok");
}

struct Selection {
  const char* name;
  HistoryFilter filter;
  std::vector<int> rows;  // the fill bytes of the rows returned
};

class Selects : public ::testing::TestWithParam<Selection> {};

// The writer's own view and another reader see the same rows, numbered as
// they are in the file.
TEST_P(Selects, RowsOfTheFilterOldestFirst) {
  const Selection& selection = GetParam();
  TempDir dir;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite);
  store.Save(Row(1, "2026-12-18 11:59:59", 1));
  store.Save(Row(2, "2026-12-18 12:00:00", 2));
  store.Save(Row(1, "2026-12-18 12:30:00", 3));
  store.Save(Row(1, "2026-12-18 13:00:00", 4));
  store.Save(Row(2, "2026-12-19 00:00:00", 5));
  HistoryStore reader(dir / "h.db", HistoryStore::Mode::kReadOnly);
  for (HistoryStore* view : {&store, &reader}) {
    const std::vector<StoredRecord> rows = view->History(selection.filter);
    EXPECT_EQ(Fills(rows), selection.rows) << (view == &store ? "writer" : "reader");
    for (const StoredRecord& row : rows) EXPECT_EQ(row.row, row.record[0]) << "row number";
  }
}

HistoryFilter Filter(std::string since, std::string until, std::optional<std::uint32_t> id,
                     long long limit = -1) {
  HistoryFilter f;
  f.since = std::move(since);
  f.until = std::move(until);
  f.data_id = id;
  f.limit = limit;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Selects,
    ::testing::Values(
        Selection{"All", Filter("", "", std::nullopt), {1, 2, 3, 4, 5}},
        Selection{"SinceInclusive", Filter("2026-12-18 12:00:00", "", std::nullopt), {2, 3, 4, 5}},
        Selection{"UntilInclusive", Filter("", "2026-12-18 13:00:00", std::nullopt), {1, 2, 3, 4}},
        Selection{
            "Between", Filter("2026-12-18 12:00:01", "2026-12-18 23:59:59", std::nullopt), {3, 4}},
        Selection{"OneUnit", Filter("", "", 2), {2, 5}},
        Selection{"UnitAndTime", Filter("2026-12-18 12:00:01", "", 1), {3, 4}},
        Selection{"LastTwoOfTheSelection", Filter("", "", 1, 2), {3, 4}},
        Selection{"LastFour", Filter("", "", std::nullopt, 4), {2, 3, 4, 5}},
        Selection{"LastNone", Filter("", "", std::nullopt, 0), {}},
        Selection{"NoUnitOfThatId", Filter("", "", 9), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture, made by a host of version 2: a file of 10 rows whose spools'
// table says frame 10 of slot 1 was merged, and the spool a second host of
// two units left when killed with -9 (frames 11 to 72, 96 bytes each from
// byte 16; it had printed 60 of them).
const std::string kFixtureDb = std::string(STORE_FIXTURES_DIR) + "/main-v2.db";
constexpr std::size_t kFirstSeq = 11;
constexpr std::size_t kFrames = 62;
constexpr std::size_t FrameAt(std::size_t seq) { return 16 + 96 * (seq - kFirstSeq); }

// The fixture copied into `dir`, with its spool unless `spool` is empty.
std::string CopyFixture(const TempDir& dir, const std::string* spool) {
  const std::string db = dir / "h.db";
  WriteBytes(db, FileBytes(kFixtureDb));
  if (spool != nullptr) WriteBytes(db + "-spool-1", *spool);
  return db;
}

std::string FixtureSpool() { return FileBytes(kFixtureDb + "-spool-1"); }

// A value of the fixture itself, read from a copy: even a read-only open of
// a WAL file makes its -shm and -wal beside it, in the source tree.
std::string FixtureValue(const std::string& sql) {
  TempDir dir;
  return SqlValue(CopyFixture(dir, nullptr), sql);
}

std::string Notes(const HistoryStore& store) {
  std::string all;
  for (const std::string& note : store.notes()) all += note + "\n";
  return all;
}

struct OldSpoolCase {
  const char* name;
  void (*damage)(std::string& bytes);
  std::size_t merged;   // records
  std::size_t damaged;  // frames told as damaged
  bool cut = false;     // told as cut (its size is no whole number of its host's steps)
};

class OldSpools : public ::testing::TestWithParam<OldSpoolCase> {};

// Every frame whose checksum holds is merged, once, in order, and told with
// its count; a spool with damage or cut short is kept beside the file under
// another name and that told, one without is removed once its records are
// committed.
TEST_P(OldSpools, AreMergedOnceAndToldWithTheirCount) {
  TempDir dir;
  std::string spool = FixtureSpool();
  const std::string before = FixtureValue("SELECT group_concat(hex(record)) FROM history");
  const SpoolContents intact =
      ReadSpoolFrames(std::vector<std::uint8_t>(spool.begin(), spool.end()), kFirstSeq - 1);
  ASSERT_EQ(intact.frames.size(), kFrames);
  GetParam().damage(spool);
  const std::string db = CopyFixture(dir, &spool);
  {
    HistoryStore store(db, HistoryStore::Mode::kReadWrite);
    const std::string notes = Notes(store);
    EXPECT_NE(
        notes.find("merged " + std::to_string(GetParam().merged) + " records from the spool " + db +
                   "-spool-1 of an earlier version into " + db),
        std::string::npos)
        << notes;
    const bool kept = GetParam().damaged > 0 || GetParam().cut;
    if (GetParam().damaged > 0) {
      EXPECT_NE(notes.find("; " + std::to_string(GetParam().damaged) +
                           (GetParam().damaged == 1 ? " frame in it was" : " frames in it were") +
                           " damaged and could not be read"),
                std::string::npos)
          << notes;
    }
    EXPECT_EQ(notes.find("; it was cut at byte " + std::to_string(spool.size()) +
                         " (its host grew it by whole steps of 128 KiB), and the records its host"
                         " wrote after that byte could not be read") != std::string::npos,
              GetParam().cut)
        << notes;
    EXPECT_EQ(notes.find("kept as " + db + "-spool-1.damaged") != std::string::npos, kept) << notes;
    const std::vector<StoredRecord> rows = store.History(-1);
    ASSERT_EQ(rows.size(), 10 + GetParam().merged);
    // The spool's records follow the file's, in the spool's order, each an
    // intact frame's.
    std::size_t next = 0;
    for (std::size_t i = 10; i < rows.size(); ++i) {
      while (next < intact.frames.size() && intact.frames[next].record != rows[i].record) ++next;
      ASSERT_LT(next, intact.frames.size()) << "row " << i << " is no frame's, or out of order";
      EXPECT_EQ(rows[i].time, intact.frames[next].time);
      ++next;
    }
  }
  EXPECT_EQ(SqlValue(db, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  EXPECT_EQ(SqlValue(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(SqlValue(db,
                     "SELECT group_concat(hex(record)) FROM (SELECT record FROM history"
                     " ORDER BY id LIMIT 10)"),
            before)
      << "the file's own rows";
  const bool kept = GetParam().damaged > 0 || GetParam().cut;
  EXPECT_EQ(SpoolFiles(db),
            kept ? std::vector<std::string>{"h.db-spool-1.damaged"} : std::vector<std::string>{});
  if (kept) {
    EXPECT_TRUE(FileBytes(db + "-spool-1.damaged") == spool);
  }
  HistoryStore again(db, HistoryStore::Mode::kReadWrite);
  EXPECT_TRUE(again.notes().empty()) << Notes(again);
  EXPECT_EQ(again.History(-1).size(), 10 + GetParam().merged) << "merged once";
}

INSTANTIATE_TEST_SUITE_P(
    Table, OldSpools,
    ::testing::Values(
        OldSpoolCase{"Intact", [](std::string&) {}, kFrames, 0},
        OldSpoolCase{"OneBitFlipped", [](std::string& b) { b[FrameAt(40) + 40] ^= 0x04; },
                     kFrames - 1, 1},
        // Bytes 1024 to 2047 reach into frames 21 to 32.
        OldSpoolCase{"ZeroedKilobyte",
                     [](std::string& b) { std::fill(b.begin() + 1024, b.begin() + 2048, '\0'); },
                     kFrames - 12, 12},
        OldSpoolCase{"CutInItsLastFrame", [](std::string& b) { b.resize(FrameAt(72) + 50); },
                     kFrames - 1, 1, true},
        // Nothing in it tells of the frames after the cut but its size.
        OldSpoolCase{"CutAtAFrameBoundary", [](std::string& b) { b.resize(FrameAt(60)); },
                     60 - kFirstSeq, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader merges nothing, and says what it cannot show.
TEST(OldSpools, AReaderSaysWhatWaitsInASpool) {
  TempDir dir;
  const std::string spool = FixtureSpool();
  const std::string db = CopyFixture(dir, &spool);
  HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
  EXPECT_EQ(Notes(reader), "the spool " + db +
                               "-spool-1 of an earlier version holds 62 records"
                               " not shown here; the next ups-host run on " +
                               db + " merges them\n");
  EXPECT_EQ(reader.History(-1).size(), 10u);
  EXPECT_EQ(FileBytes(db + "-spool-1"), spool);
}

TEST(OldSpools, AFileOfVersionTwoAloneKeepsEveryRow) {
  TempDir dir;
  const std::string db = CopyFixture(dir, nullptr);
  {
    HistoryStore store(db, HistoryStore::Mode::kReadWrite);
    EXPECT_TRUE(store.notes().empty()) << Notes(store);
    store.Save(Row(1, "2026-12-19 10:00:00", 9));
  }
  EXPECT_EQ(SqlValue(db, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  EXPECT_EQ(SqlValue(db, "SELECT count(*) FROM history"), "11");
  EXPECT_EQ(SqlValue(db,
                     "SELECT group_concat(hex(record)) FROM (SELECT record FROM history"
                     " ORDER BY id LIMIT 10)"),
            FixtureValue("SELECT group_concat(hex(record)) FROM history"));
}

// A host killed after the merge's commit, before the spool went: the spool
// is found again and merged as nothing, its records being in the file.
TEST(OldSpools, FoundAgainAfterItsMergeStoresNothingTwice) {
  TempDir dir;
  const std::string spool = FixtureSpool();
  const std::string db = CopyFixture(dir, &spool);
  { HistoryStore store(db, HistoryStore::Mode::kReadWrite); }
  WriteBytes(db + "-spool-1", spool);
  HistoryStore store(db, HistoryStore::Mode::kReadWrite);
  EXPECT_NE(Notes(store).find("merged 0 records from the spool"), std::string::npos)
      << Notes(store);
  EXPECT_EQ(store.History(-1).size(), 10 + kFrames);
  EXPECT_TRUE(SpoolFiles(db).empty());
}

TEST(OldSpools, AFileNamedAsASpoolThatIsNotOneIsLeftAlone) {
  TempDir dir;
  const std::string junk(64, 'x');
  const std::string db = CopyFixture(dir, &junk);
  HistoryStore store(db, HistoryStore::Mode::kReadWrite);
  EXPECT_NE(Notes(store).find("the file " + db +
                              "-spool-1 is named as a spool of an earlier version but is not one"),
            std::string::npos)
      << Notes(store);
  EXPECT_EQ(FileBytes(db + "-spool-1"), junk);
  EXPECT_EQ(store.History(-1).size(), 10u);
}

TEST(OldSpools, ASpoolItsHostStillHoldsRefusesTheOpen) {
  TempDir dir;
  const std::string spool = FixtureSpool();
  const std::string db = CopyFixture(dir, &spool);
  const int held = ::open((db + "-spool-1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string before = FileBytes(db);
  EXPECT_NE(Message(db).find("a host of an earlier version still writes the spool " + db +
                             "-spool-1 beside it"),
            std::string::npos)
      << Message(db);
  ::close(held);
  EXPECT_TRUE(FileBytes(db) == before);
  EXPECT_EQ(FileBytes(db + "-spool-1"), spool);
}

}  // namespace
}  // namespace ups_host
