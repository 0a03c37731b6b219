// The least program that stores what ups-host stores per poll, with the
// same durability: each poll's rows (one per unit: the 40-byte record in
// the row as history_rows keeps it) committed in one transaction to SQLite
// in write-ahead logging mode, unsynced, and the log synced by a checkpoint
// every 5 s. Paced: one poll every --interval seconds on one grid, for
// --polls polls. Nothing else: no cache rows, no runs, no output; C but for
// the headers. bench/store_writes.py measures the bytes it writes beside
// ups-host's.
//
// usage: store-floor DB [--units N] [--interval S] [--polls N]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SleepUntil(double when) {
  const double left = when - Now();
  if (left <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(left);
  ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

int Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "store-floor: %s: %s\n", what,
               db != nullptr ? sqlite3_errmsg(db) : "no database");
  sqlite3_close(db);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: store-floor DB [--units N] [--interval S] [--polls N]\n");
    return 2;
  }
  int units = 1;
  double interval = 1;
  long polls = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--units") == 0) units = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--interval") == 0) interval = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--polls") == 0) polls = std::atol(argv[i + 1]);
  }
  if (units < 1 || interval <= 0 || polls < 0) {
    std::fprintf(stderr, "store-floor: --units, --interval and --polls must be positive\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return Fail(db, "cannot open");
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                   "CREATE TABLE IF NOT EXISTS history_rows (id INTEGER PRIMARY KEY,"
                   " run_id INTEGER, time NOT NULL, record BLOB NOT NULL, flags, source,"
                   " note TEXT, device_id INTEGER, type_code INTEGER)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(db, "cannot make the table");
  }
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO history_rows (run_id, time, record, flags, source)"
                         " VALUES (?1, ?2, ?3, 9, 0)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    return Fail(db, "cannot prepare");
  }
  unsigned char record[40];
  std::memset(record, 0x5a, sizeof record);
  double next = Now();
  next = interval * static_cast<double>(static_cast<long long>(next / interval));  // the grid
  double next_sync = Now() + 5;
  for (long poll = 0; poll < polls; ++poll) {
    next += interval;
    SleepUntil(next);
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(db, "cannot begin");
    }
    for (int unit = 1; unit <= units; ++unit) {
      sqlite3_bind_int(insert, 1, unit);
      sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(std::time(nullptr)));
      std::memcpy(record, &unit, sizeof unit);
      sqlite3_bind_blob(insert, 3, record, static_cast<int>(sizeof record), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) return Fail(db, "cannot insert");
      sqlite3_reset(insert);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(db, "cannot commit");
    }
    if (Now() >= next_sync) {
      // The sync: a checkpoint syncs the log before it copies it.
      sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      next_sync = Now() + 5;
    }
  }
  sqlite3_finalize(insert);
  return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}
