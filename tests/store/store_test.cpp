// The history store on its own: what it refuses at open, how a failing write
// leaves the file, what retention removes, many threads at once, and what a
// selection returns wherever its records are, in the file or a spool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/store/store_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "ups_host/store/history_store.h"

namespace ups_host {
namespace {

// Each test makes a store file in a folder of its own, saves rows told apart by their first byte,
// and checks them through a store's History, by plain SQL on the file, or both. merge_every_saves
// decides when a Save also moves the spool's records into the file, so it sets which of the two
// places a test exercises. Closing a writer merges what still waits, which is why several tests
// close it in an inner scope before they look at the file. The lock test also needs a second
// process, which is this same program started with an environment variable set.
std::string Message(const std::string& path,
                    HistoryStore::Mode mode = HistoryStore::Mode::kReadWrite,
                    const StoreOptions& options = {}) {
  // The store is local to the try block, so one that opens is closed again before the return.
  // "(opened)" holds neither a path nor a cause that the callers search for, so an unexpected
  // success fails their checks.
  try {
    HistoryStore store(path, mode, options);
  } catch (const StoreError& e) {
    return e.what();
  }
  return "(opened)";
}

// A store file with three rows, closed again.
void ThreeRows(const std::string& path) {
  // The store closes when the function returns, which merges the rows and removes its spool.
  // Callers can then change the file by SQL or by raw bytes with no writer on it.
  HistoryStore store(path, HistoryStore::Mode::kReadWrite);
  for (std::uint8_t i = 1; i <= 3; ++i)
    store.Save(Row(1, "2026-12-18 12:00:0" + std::to_string(i), i));
}

struct Refusal {
  const char* name;
  const char* file;  // in the test's folder
  // Prepares the file (or leaves it absent); the store is then opened there.
  void (*prepare)(const std::string& path);
  // A part of the message, not all of it. "{dir}" stands for the test's folder, which does not
  // exist yet when the table is built.
  const char* cause;
  // Copied into the options of every case. NoRoomForASpool sets it to 4096, too little for the
  // 131072 bytes that a writer allocates at open.
  std::size_t max_spool_bytes = 0;  // a disk with no room for a spool
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// ...and leaving the file as it was.
TEST_P(Refused, AtOpenNamingFileAndCause) {
  TempDir dir;
  const std::string path = dir / GetParam().file;
  GetParam().prepare(path);
  // Read after prepare, so that only what the failed open itself does can count as a change.
  const std::string before = FileBytes(path);
  // A foreign spool put there by prepare is in this list too, so the check at the end also fails
  // if the open removes it.
  const std::vector<std::string> spools = SpoolFiles(path);
  StoreOptions options;
  options.max_spool_bytes = GetParam().max_spool_bytes;
  const std::string message = Message(path, HistoryStore::Mode::kReadWrite, options);
  EXPECT_NE(message.find(path), std::string::npos) << message;
  std::string cause = GetParam().cause;
  // Replaces every "{dir}", since a cause may name two paths, as ForeignSpool's does. The 5 is the
  // length of the marker.
  for (auto at = cause.find("{dir}"); at != std::string::npos; at = cause.find("{dir}"))
    cause.replace(at, 5, dir.path());
  EXPECT_NE(message.find(cause), std::string::npos) << message;
  // Compared inside EXPECT_TRUE so that a mismatch prints the short text and not the bytes of two
  // database files.
  EXPECT_TRUE(FileBytes(path) == before) << "the file changed";
  EXPECT_EQ(SpoolFiles(path), spools) << "a spool was left or taken";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(Refusal{"NewerSchema", "h.db",
                              [](const std::string& p) {
                                ThreeRows(p);
                                // One above the version 2 that this program writes, the smallest
                                // step that must be refused.
                                Sql(p, "PRAGMA user_version = 3");
                              },
                              "schema version 3 is newer than this program's (2)"},
                      Refusal{"Corrupt", "h.db",
                              [](const std::string& p) {
                                ThreeRows(p);
                                // Scribble over the history table's page, not the header.
                                std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
                                // With pages of 4096 bytes this skips two whole pages and the
                                // 8-byte header of a leaf page in the third. The junk then covers
                                // bytes 8200 to 8799, so the file still opens as a database and
                                // the damage shows only when the table's page is read.
                                f.seekp(2 * 4096 + 8);
                                const std::string junk(600, '\x5a');
                                f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
                              },
                              "is corrupt"},
                      Refusal{"NotADatabase", "h.db",
                              [](const std::string& p) {
                                // The unnamed stream is destroyed at the end of this statement,
                                // which writes the text out before the store opens the file.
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
                              "cannot create it in {dir}/no (No such file or directory)"},
                      Refusal{"ForeignSpool", "h.db",
                              [](const std::string& p) {
                                ThreeRows(p);
                                // ThreeRows left no spool, so the first slot's name is free for
                                // this file. The open comes upon it as if a writer had left it
                                // behind, and must neither merge nor delete it.
                                WriteBytes(p + "-spool-1", std::string(64, 'x'));
                              },
                              "{dir}/h.db-spool-1 into {dir}/h.db: it is not a spool of ups-host"},
                      Refusal{"NoRoomForASpool", "h.db", ThreeRows,
                              "cannot write database {dir}/h.db: cannot allocate 131072 bytes for"
                              " the spool {dir}/h.db-spool-1 (No space left on device)",
                              4096}),
    [](const auto& info) { return std::string(info.param.name); });

// SQLite takes ":memory:" for a database in memory, which would lose the history at close, so the
// store must refuse such names itself.
TEST(Refused, NamesThatAreNoFile) {
  for (const std::string name : {"", ":memory:"}) {
    EXPECT_NE(Message(name).find("history needs a file name"), std::string::npos) << name;
  }
}

TEST(Refused, ANewerSchemaAlsoForReading) {
  TempDir dir;
  ThreeRows(dir / "h.db");
  Sql(dir / "h.db", "PRAGMA user_version = 7");
  EXPECT_NE(Message(dir / "h.db", HistoryStore::Mode::kReadOnly).find("schema version 7"),
            std::string::npos);
}

class OlderSchema : public ::testing::TestWithParam<int> {};

// Version 0 (before versions were kept) and 1 (before the spool) have the
// same history and cache tables.
TEST_P(OlderSchema, IsReadAndBroughtUpToDateWithItsRows) {
  TempDir dir;
  const std::string path = dir / "old.db";
  // Made by SQL and not through a store, because opening one for writing would already set version
  // 2 and add the spool table.
  Sql(path,
      "CREATE TABLE history (id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL,"
      " type_code INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
      "CREATE TABLE cache (device_id INTEGER PRIMARY KEY, type_code INTEGER NOT NULL,"
      " time TEXT NOT NULL, record BLOB NOT NULL);"
      "INSERT INTO history (device_id, type_code, time, record)"
      " VALUES (1, 5035, '2026-01-01 00:00:00', zeroblob(40));"
      "PRAGMA user_version = " +
          std::to_string(GetParam()));
  {
    // The read-only open comes first, while the file is still old. The version checked after this
    // scope shows that reading upgraded nothing.
    HistoryStore store(path, HistoryStore::Mode::kReadOnly);
    EXPECT_EQ(store.History(-1).size(), 1u) << "read as it is";
  }
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), std::to_string(GetParam()));
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    store.Save(Row(1, "2026-01-01 00:00:05", 7));
    EXPECT_EQ(store.History(-1).size(), 2u);
  }
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), "2");
  EXPECT_EQ(SqlValue(path, "PRAGMA journal_mode"), "wal");
  // Slot 1 has merged up to frame 1: the single Save above was that spool's first frame, and
  // closing the store merged it.
  EXPECT_EQ(SqlValue(path, "SELECT group_concat(id || ':' || merged_seq) FROM spool"), "1:1");
  EXPECT_EQ(SqlValue(path, "SELECT count(*) FROM history"), "2");
}

INSTANTIATE_TEST_SUITE_P(Versions, OlderSchema, ::testing::Values(0, 1),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

// The store fills its file; the failing record is refused whole and every
// record before it stays.
TEST(WriteFailure, AFullFileFailsTheSaveAndKeepsEveryStoredRecord) {
  TempDir dir;
  const std::string path = dir / "h.db";
  StoreOptions options;
  // A cap of four pages makes the file fill after few records, without a disk that is really full.
  options.max_page_count = 4;
  // Nine Saves in ten only append to the spool, so the error comes from a Save that is due to
  // merge. Records that were accepted earlier are then still waiting in the spool.
  options.merge_every_saves = 10;
  std::size_t stored = 0;
  std::string message;
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite, options);
    try {
      // Stopping at 250 keeps i within its eight bits, so the loop ends and each record has a
      // first byte of its own.
      for (std::uint8_t i = 0; i < 250; ++i) {
        store.Save(Row(1, "2026-12-18 12:00:00", i));
        // Reached only when Save returns, so stored counts the accepted records and is also the
        // first byte of the one refused.
        ++stored;
      }
    } catch (const StoreError& e) {
      message = e.what();
    }
    ASSERT_LT(stored, 250u) << "the file never filled";
    EXPECT_NE(message.find("cannot store a record in " + path + ": database or disk is full"),
              std::string::npos)
        << message;
    // Still usable for reading, and every stored record is there in order:
    // those the failed merge did not take wait in the spool.
    const auto rows = store.History(-1);
    ASSERT_EQ(rows.size(), stored);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].record[0], i);
  }
  EXPECT_EQ(SqlValue(path, "PRAGMA integrity_check"), "ok");
  // Closing tries to merge again under the same cap and cannot, so the spool must not be deleted:
  // it holds the only copy of some records.
  EXPECT_EQ(SpoolFiles(path).size(), 1u) << "the spool stays for the next run";
  {
    HistoryStore reader(path, HistoryStore::Mode::kReadOnly);
    EXPECT_EQ(reader.History(-1).size(), stored) << "through a reader";
  }
  // The next writer, on a disk with room, merges what the spool kept.
  HistoryStore reopened(path, HistoryStore::Mode::kReadWrite);
  // Opened without the cap of four pages, so the merge at open has room. The count equals stored,
  // which shows that no record was lost or merged twice.
  EXPECT_EQ(SqlValue(path, "SELECT count(*) FROM history"), std::to_string(stored));
  EXPECT_EQ(reopened.History(-1).size(), stored);
  EXPECT_EQ(reopened.CachedRecord(1)->record[0], stored - 1) << "the cache is the last stored";
}

// Another process holds the write lock past the busy timeout: this same test
// program, started again with the file's name in kHoldLock, takes the lock,
// says so, and keeps it until the test ends it.
constexpr const char* kHoldLock = "VORLA_STORE_TEST_HOLD_LOCK";

// Initialised before main, so a child started with the variable set becomes the lock holder and
// runs no tests. Without the variable this returns false at once and the tests run as usual.
const bool kLockHolder = [] {
  const char* path = std::getenv(kHoldLock);
  if (path == nullptr) return false;
  sqlite3* db = nullptr;
  // A host merging at the moment holds the lock for a moment: wait for it.
  if (sqlite3_open(path, &db) != SQLITE_OK || sqlite3_busy_timeout(db, 30000) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Goes to stdout, where the parent reads its line: its comparison with "held" then fails and
    // shows the cause. std::exit flushes the text.
    std::printf("not held: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  std::printf("held\n");
  // Stdout is fully buffered when it is a pipe, and this process never exits by itself, so without
  // the flush the parent would wait for the line forever.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop. The connection stays open with its
  // transaction, and the lock goes when the process ends.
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
  // Every Save must merge and so needs the file's write lock. With a longer period the record
  // would only go to the spool and the Save would succeed despite the lock.
  options.merge_every_saves = 1;
  HistoryStore store(path, HistoryStore::Mode::kReadWrite, options);
  store.Save(Row(1, "2026-12-18 12:00:00", 1));
  {
    ChildOptions holder_options;
    holder_options.env = {std::string(kHoldLock) + "=" + path};
    // /proc/self/exe names the running program, so the child is this same test binary.
    ChildProcess holder({"/proc/self/exe"}, holder_options);
    // Blocks until the child has the lock, so the Save below cannot get in before it.
    ASSERT_EQ(holder.ReadLine(), "held") << holder.err();
    try {
      store.Save(Row(1, "2026-12-18 12:00:01", 2));
      ADD_FAILURE() << "saved under another's lock";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(path + ": database is locked"), std::string::npos)
          << e.what();
    }
    // And at open, too.
    EXPECT_NE(Message(path, HistoryStore::Mode::kReadWrite, options).find("database is locked"),
              std::string::npos);
  }
  // The holder went with the scope above, so the lock is free and the same store object can save
  // again.
  store.Save(Row(1, "2026-12-18 12:00:02", 3));
  const auto rows = store.History(-1);
  // The refused record 2 is in neither the file nor the spool: a Save that threw must not show up
  // later.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].record[0], 1);
  EXPECT_EQ(rows[1].record[0], 3);
}

TEST(Retention, KeepRowsLeavesTheNewestAndCountsWhatWent) {
  TempDir dir;
  StoreOptions options;
  options.keep_rows = 5;
  // Old rows are removed when a merge runs, so merging on every Save keeps the file at five rows
  // throughout. 20 saved less 5 kept gives the 15 pruned, and first bytes 15 to 19 remain.
  options.merge_every_saves = 1;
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

TEST(Retention, PrunesNowAndThenNotOnEverySave) {
  TempDir dir;
  StoreOptions options;
  options.keep_rows = 2;
  options.merge_every_saves = 10;
  // Long enough that no merge comes from the clock during the test, which leaves the count of
  // Saves as the only trigger.
  options.merge_every = std::chrono::hours(1);
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
  std::vector<std::int64_t> pruned;
  for (std::uint8_t i = 0; i < 21; ++i)
    pruned.push_back(store.Save(Row(1, "2026-12-18 12:00:00", i)).pruned);
  // The first Save prunes (nothing yet), then every tenth.
  std::vector<std::int64_t> expected(21, 0);
  // Save 0 merges one row, and Saves 1 to 10 are the next ten. The file then has 11 rows, of which
  // 2 stay and 9 go.
  expected[10] = 9;
  // The 2 rows kept and ten new ones make 12, so 10 go.
  expected[20] = 10;
  EXPECT_EQ(pruned, expected);
  EXPECT_EQ(store.History(-1).size(), 2u);
}

TEST(Retention, KeepDaysRemovesRowsOlderThanTheCutoff) {
  TempDir dir;
  StoreOptions options;
  options.keep_days = 30;
  options.merge_every_saves = 3;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
  // With retention set, the first Save merges at once, and its row is older than the cutoff, so it
  // is removed in that same Save.
  EXPECT_EQ(store.Save(Row(1, "2001-01-01 00:00:00", 1)).pruned, 1) << "the first Save prunes";
  store.Save(Row(1, "2002-01-01 00:00:00", 2));
  store.Save(Row(2, "2003-01-01 00:00:00", 3));
  // The newest row takes the current local time, because a fixed date would itself pass the 30-day
  // cutoff one day.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[32];
  std::strftime(today, sizeof today, "%Y-%m-%d %H:%M:%S", &tm);
  // The third Save since the first one's merge, so it merges the rows of 2002 and 2003 along with
  // its own, then removes those two.
  const SaveResult result = store.Save(Row(1, today, 4));
  EXPECT_EQ(result.pruned, 2) << "the two old ones";
  const auto rows = store.History(-1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record[0], 4);
  EXPECT_EQ(store.CachedRecord(2)->record[0], 3) << "the cache is not history";
}

TEST(Threads, ConcurrentSavesEachStoredOnceInTheirOwnOrder) {
  TempDir dir;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite);
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The store is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        StoredRecord r = Row(static_cast<std::uint32_t>(t + 1), "2026-12-18 12:00:00", 0);
        // The index is split over two bytes, low byte first, so that kEach could go past 255 and
        // the check below would still tell the rows apart.
        r.record[0] = static_cast<std::uint8_t>(i);
        r.record[1] = static_cast<std::uint8_t>(i >> 8);
        store.Save(r);
      }
    });
  }
  // All threads must be done before the rows are counted.
  for (auto& thread : threads) thread.join();
  for (std::uint32_t id = 1; id <= kThreads; ++id) {
    HistoryFilter filter;
    filter.data_id = id;
    const auto rows = store.History(filter);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kEach));
    // Every row has the same time, so the time cannot give this order: it has to be the order in
    // which the thread saved them.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(rows[i].record[0] | rows[i].record[1] << 8, i);
  }
  EXPECT_EQ(SqlValue(dir / "h.db", "PRAGMA integrity_check"), "ok");
}

struct Selection {
  const char* name;
  HistoryFilter filter;
  std::vector<int> rows;  // the fill bytes of the rows returned
};

// Where the five records are when they are read: a merge every N records.
struct Placement {
  const char* name;
  long long merge_every_saves;  // 0: none within the test
};

// Combined as ten selections by three placements, which makes 30 tests.
class Selects : public ::testing::TestWithParam<std::tuple<Selection, Placement>> {};

// The writer's own view and another process's reader see the same rows,
// numbered as they are (or will be) in the file.
TEST_P(Selects, RowsOfTheFilterOldestFirst) {
  const auto& [selection, placement] = GetParam();
  TempDir dir;
  StoreOptions options;
  // With 3, the third Save merges records 1 to 3, and 4 and 5 stay in the spool, so a selection
  // must join both parts.
  options.merge_every_saves = placement.merge_every_saves;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite, options);
  store.Save(Row(1, "2026-12-18 11:59:59", 1));
  store.Save(Row(2, "2026-12-18 12:00:00", 2));
  store.Save(Row(1, "2026-12-18 12:30:00", 3));
  store.Save(Row(1, "2026-12-18 13:00:00", 4));
  store.Save(Row(2, "2026-12-19 00:00:00", 5));
  // Opened while the writer still lives, so records not yet merged must be read from the writer's
  // spool.
  HistoryStore reader(dir / "h.db", HistoryStore::Mode::kReadOnly);
  for (HistoryStore* view : {&store, &reader}) {
    const std::vector<StoredRecord> rows = view->History(selection.filter);
    EXPECT_EQ(Fills(rows), selection.rows) << (view == &store ? "writer" : "reader");
    // The file is new and the records are saved one by one with first bytes 1 to 5, so each row
    // number equals its first byte, even for a record still in the spool.
    for (const StoredRecord& row : rows) EXPECT_EQ(row.row, row.record[0]) << "row number";
  }
}

// No id selects every unit, and a limit of -1 sets no cap. A limit keeps the newest matches but
// returns them oldest first: unit 1 has rows 1, 3 and 4, so a limit of 2 gives 3 then 4.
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
    ::testing::Combine(
        ::testing::Values(
            Selection{"All", Filter("", "", std::nullopt), {1, 2, 3, 4, 5}},
            Selection{
                "SinceInclusive", Filter("2026-12-18 12:00:00", "", std::nullopt), {2, 3, 4, 5}},
            Selection{
                "UntilInclusive", Filter("", "2026-12-18 13:00:00", std::nullopt), {1, 2, 3, 4}},
            Selection{"Between",
                      Filter("2026-12-18 12:00:01", "2026-12-18 23:59:59", std::nullopt),
                      {3, 4}},
            Selection{"OneUnit", Filter("", "", 2), {2, 5}},
            Selection{"UnitAndTime", Filter("2026-12-18 12:00:01", "", 1), {3, 4}},
            Selection{"LastTwoOfTheSelection", Filter("", "", 1, 2), {3, 4}},
            Selection{"LastFour", Filter("", "", std::nullopt, 4), {2, 3, 4, 5}},
            Selection{"LastNone", Filter("", "", std::nullopt, 0), {}},
            Selection{"NoUnitOfThatId", Filter("", "", 9), {}}),
        ::testing::Values(Placement{"File", 1}, Placement{"Spool", 0}, Placement{"Both", 3})),
    [](const auto& info) {
      // Gives names such as "All_File". Names within a suite must differ, which holds as each pair
      // of selection and placement occurs once.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace ups_host
