#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "ups_host/store/history_store.h"
#include "ups_host/store/old_spool.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {
namespace {

// Version 1's tables (and version 0's, from before versions were kept).
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " device_id INTEGER NOT NULL,"
    " type_code INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cache ("
    " device_id INTEGER PRIMARY KEY,"
    " type_code INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " record BLOB NOT NULL);";
// Version 2's spools' table: per spool slot, the last frame merged. Kept
// from version 3 on, written only when a spool of version 2 is merged.
constexpr const char* kSpoolTable =
    "CREATE TABLE IF NOT EXISTS spool ("
    " id INTEGER PRIMARY KEY,"
    " merged_seq INTEGER NOT NULL);";

// Version 4's: a run of a unit and what it told; per row its source, run,
// status flags and note. Rows of earlier versions keep them NULL: unknown.
constexpr const char* kBenchTables =
    "ALTER TABLE history ADD COLUMN source TEXT;"
    "ALTER TABLE history ADD COLUMN run_id INTEGER;"
    "ALTER TABLE history ADD COLUMN status_bits TEXT;"
    "ALTER TABLE history ADD COLUMN note TEXT;"
    "ALTER TABLE cache ADD COLUMN run_id INTEGER;"
    "CREATE TABLE runs ("
    " id INTEGER PRIMARY KEY,"
    " device_id INTEGER NOT NULL,"
    " port TEXT NOT NULL,"
    " scenario TEXT,"
    " start_time TEXT NOT NULL,"
    " end_time TEXT,"
    " maker TEXT, model TEXT, firmware TEXT,"
    " rated_voltage REAL, rated_current REAL, rated_battery_voltage REAL, rated_frequency REAL,"
    " settings TEXT,"
    " summary TEXT);"
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY,"
    " run_id INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " device_id INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " detail TEXT);"
    "CREATE INDEX history_run ON history (run_id);"
    "CREATE INDEX events_run ON events (run_id);";

// Version 5's: the index of rows by run cost a page of the log per record;
// a run's rows are found between its first and last row instead (the
// rows of other units' runs may lie between them). A run still going (or
// one whose host was killed) has no last row yet. The cache row, copied
// at syncs, keeps the history row it copies: a unit's newer rows come
// after it (and a unit without a cache row has rows only after every
// row copied). Version 4 wrote its cache row with every record.
constexpr const char* kRunRows =
    "ALTER TABLE runs ADD COLUMN first_row INTEGER;"
    "ALTER TABLE runs ADD COLUMN last_row INTEGER;"
    "UPDATE runs SET first_row = (SELECT min(id) FROM history WHERE run_id = runs.id),"
    " last_row = (SELECT max(id) FROM history WHERE run_id = runs.id);"
    "DROP INDEX IF EXISTS history_run;"
    "ALTER TABLE cache ADD COLUMN row_id INTEGER;";
// Every cache row written without its history row (by version 4, or
// merged from a spool) is a unit's newest record: none of its rows is
// newer than the history's last.
constexpr const char* kCacheRowIds =
    "UPDATE cache SET row_id = (SELECT coalesce(max(id), 0) FROM history) WHERE row_id IS NULL";

// Version 6's: an acceptance plan run with a run, its verdict, and each
// criterion's result.
constexpr const char* kPlanTables =
    "CREATE TABLE plan_verdicts ("
    " run_id INTEGER PRIMARY KEY,"
    " plan_name TEXT NOT NULL,"
    " plan_file TEXT,"
    " plan_text TEXT,"
    " verdict TEXT NOT NULL,"
    " detail TEXT);"
    "CREATE TABLE plan_criteria ("
    " id INTEGER PRIMARY KEY,"
    " run_id INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " limit_text TEXT,"
    " measured TEXT,"
    " crossed_at TEXT,"
    " reason TEXT);"
    "CREATE INDEX plan_criteria_run ON plan_criteria (run_id);";

// Version 7's: the unit information of an I answer not of the fixed widths,
// kept whole, and the kind of battery test ("quick", "timed 5 min",
// "until low") an event is of. Earlier rows keep them NULL.
constexpr const char* kVersion7Columns =
    "ALTER TABLE runs ADD COLUMN unit_information TEXT;"
    "ALTER TABLE events ADD COLUMN test_kind TEXT;";
constexpr const char* kShapesV7[] = {
    "SELECT unit_information FROM runs WHERE 0",
    "SELECT test_kind FROM events WHERE 0",
};

// Version 8's: the rows kept compactly (see kTimeText in store_statement.h),
// 62 bytes a row instead of 91, and the view `history` showing them with
// the columns of version 7, for every reader. The columns without a type
// keep what they are given (a number, or text that is none).
std::string Version8Step() {
  // The eight status characters as their number, as FlagsNumber gives it.
  std::string flags_number;
  for (int i = 0; i < 8; ++i) {
    flags_number += (i > 0 ? " + " : "") + std::string("(substr(status_bits, ") +
                    std::to_string(i + 1) + ", 1) = '1') * " + std::to_string(1 << (7 - i));
  }
  return std::string(
             "CREATE TABLE history_rows ("
             " id INTEGER PRIMARY KEY,"
             " run_id INTEGER,"
             " time NOT NULL,"
             " record BLOB NOT NULL,"
             " flags,"
             " source,"
             " note TEXT,"
             " device_id INTEGER,"
             " type_code INTEGER);"
             "INSERT INTO history_rows"
             " (id, run_id, time, record, flags, source, note, device_id, type_code)"
             " SELECT id, run_id,"
             // Taken as a number only when the view gives the text back
             // (datetime() itself passes 2026-02-30 through).
             " CASE WHEN datetime(CAST(strftime('%s', time) AS INTEGER), 'unixepoch') IS time"
             " THEN CAST(strftime('%s', time) AS INTEGER) ELSE time END,"
             " record,"
             " CASE WHEN length(status_bits) = 8 AND status_bits NOT GLOB '*[^01]*' THEN ") +
         flags_number +
         " ELSE status_bits END,"
         " CASE source WHEN 'line' THEN 0 WHEN 'cache' THEN 1 ELSE source END,"
         " note,"
         " CASE WHEN device_id IS " +
         kRunUnit +
         " THEN NULL ELSE device_id END,"
         " nullif(type_code, 5035)"
         " FROM history h ORDER BY id;"
         "DROP TABLE history;"
         "CREATE VIEW history AS SELECT id, coalesce(device_id, " +
         kRunUnit + ") AS device_id, coalesce(type_code, 5035) AS type_code, " + kTimeText +
         " AS time, record, " + kSourceText + " AS source, run_id, " + kFlagsText +
         " AS status_bits, note FROM history_rows h;";
}
constexpr const char* kShapesV8[] = {
    "SELECT id, run_id, time, record, flags, source, note, device_id, type_code"
    " FROM history_rows WHERE 0",
};

// The tables (and indexes and views) this program knows; another's beside
// them is refused.
constexpr const char* kKnownTables =
    "('history', 'cache', 'spool', 'runs', 'events', 'history_run', 'events_run',"
    " 'plan_verdicts', 'plan_criteria', 'plan_criteria_run', 'history_rows')";

// A table of the same name but another shape is refused: these fail on it.
constexpr const char* kShapes[] = {
    "SELECT id, device_id, type_code, time, record FROM history WHERE 0",
    "SELECT device_id, type_code, time, record FROM cache WHERE 0",
    "SELECT id, merged_seq FROM spool WHERE 0",
};
// And from version 4 on.
constexpr const char* kShapesV4[] = {
    "SELECT source, run_id, status_bits, note FROM history WHERE 0",
    "SELECT run_id FROM cache WHERE 0",
    "SELECT id, device_id, port, scenario, start_time, end_time, maker, model, firmware,"
    " rated_voltage, rated_current, rated_battery_voltage, rated_frequency, settings, summary"
    " FROM runs WHERE 0",
    "SELECT id, run_id, time, device_id, kind, detail FROM events WHERE 0",
};
// And from version 5 on.
constexpr const char* kShapesV5[] = {
    "SELECT first_row, last_row FROM runs WHERE 0",
    "SELECT row_id FROM cache WHERE 0",
};
// And from version 6 on.
constexpr const char* kShapesV6[] = {
    "SELECT run_id, plan_name, plan_file, plan_text, verdict, detail FROM plan_verdicts WHERE 0",
    "SELECT id, run_id, name, kind, result, limit_text, measured, crossed_at, reason"
    " FROM plan_criteria WHERE 0",
};

// Enough for the few pages a commit touches; the integrity check streams
// the whole file through it, so a large cache would only raise the peak
// memory of a long-running host.
constexpr const char* kCacheSize = "PRAGMA cache_size = -256";
// After a long reader held back checkpoints, the log shrinks back to this.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 4194304";

}  // namespace

void HistoryStore::Open(Mode mode) {
  int flags =
      mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const std::string folder = DatabaseFolder(path_);
  std::string name = path_;
  struct stat st {};
  if (mode == Mode::kReadOnly && ::access(folder.c_str(), W_OK) != 0 &&
      ::stat((path_ + "-wal").c_str(), &st) != 0) {
    // A history on a read-only medium, closed cleanly: SQLite cannot make the
    // log's shared-memory file beside it, and no writer can be there, so it
    // is read as a file that does not change.
    name = "file:";
    for (unsigned char c : path_) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
        name.push_back(static_cast<char>(c));
      } else {
        static const char kHex[] = "0123456789ABCDEF";
        name += {'%', kHex[c >> 4], kHex[c & 0x0F]};
      }
    }
    name += "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  const bool unclean = ::stat((path_ + "-wal").c_str(), &st) == 0 && st.st_size > 0;
  // The store's own mutex serialises every use of the connection.
  if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite's errno is that of its last try, which for a file that could
    // not be created is not the reason: the folder says why.
    if (mode == Mode::kReadWrite && ::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
      if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        Refuse("cannot create it in " + folder + " (" + std::strerror(errno) + ")");
      }
    }
    Fail();
  }
  // A file refused below is left as it was: closing the connection then
  // must not checkpoint a log left over into it.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The file just opened, to tell later whether the path still names it.
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  if (mode == Mode::kReadWrite && sqlite3_db_readonly(db_, "main") == 1) {
    action_ = "cannot write database";
    Refuse("the file is read-only");
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
  // Commits are not synced one by one (unless sync_every is 0): the store's
  // timer syncs the log by a checkpoint (SyncLog).
  if (mode == Mode::kReadWrite) Execute(SynchronousPragma());
  Execute(kCacheSize);
  if (options_.max_page_count > 0) {
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(options_.max_page_count);
    Execute(limit.c_str());
  }

  // The whole file is checked only when a writer finds that it may not
  // have been closed cleanly: a log with frames left in it (a writer that
  // was killed, the machine stopped, or one that has it open now). A
  // reader does not check: `history --check` does, on demand.
  action_ = "cannot read database";
  if (mode == Mode::kReadWrite && unclean) CheckIntegrity();
  // The first read of the file otherwise: a file that is not a database
  // fails here.
  UserVersion();
  action_ = "cannot use database";
  CheckSchema();
  if (mode == Mode::kReadWrite) {
    action_ = "cannot write database";
    Statement wal(*this, "PRAGMA journal_mode = WAL");
    if (!wal.Step() || wal.Text(0) != "wal") Refuse("cannot switch it to write-ahead logging");
    wal.Reset();
    Execute(kJournalSizeLimit);
    Migrate(UserVersion());
    action_ = "cannot use database";
  } else {
    NoteWaitingSpools();
  }
  version_ = UserVersion();
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

// A reader does not merge: it says which records of an earlier version it
// cannot show.
void HistoryStore::NoteWaitingSpools() {
  std::vector<OldSpool> spools;
  try {
    spools = TakeOldSpools(path_, true);
  } catch (const std::runtime_error&) {
    return;  // a folder that cannot be listed holds none this reader could show either
  }
  bool has_table = false;
  {
    Statement table(*this, "SELECT count(*) FROM sqlite_master WHERE name = 'spool'");
    has_table = table.Step() && table.Int(0) > 0;
  }
  for (const OldSpool& spool : spools) {
    std::uint64_t merged = 0;
    if (has_table) {
      Statement query(*this, "SELECT merged_seq FROM spool WHERE id = ?1");
      query.Bind(1, static_cast<std::int64_t>(spool.slot));
      if (query.Step()) merged = static_cast<std::uint64_t>(query.Int(0));
    }
    const SpoolContents contents = ReadSpoolFrames(spool.bytes, merged);
    if (spool.live) {
      notes_.push_back("a host of an earlier version writes the spool " + spool.path +
                       ": its records are not shown");
    } else if (contents.is_spool && !contents.frames.empty()) {
      notes_.push_back("the spool " + spool.path + " of an earlier version holds " +
                       std::to_string(contents.frames.size()) +
                       " records not shown here; the next ups-host run on " + path_ +
                       " merges them");
    }
  }
  ReleaseOldSpools(spools);
}

void HistoryStore::CheckIntegrity() {
  Statement check(*this, "PRAGMA quick_check(1)");
  bool row = false;
  try {
    row = check.Step();
  } catch (const StoreError&) {
    // A damaged page can stop the check itself.
    if ((sqlite3_extended_errcode(db_) & 0xFF) != SQLITE_CORRUPT) throw;
    Refuse(std::string("the file is corrupt (") + sqlite3_errmsg(db_) + ")");
  }
  if (row && check.Text(0) != "ok") Refuse("the file is corrupt (" + check.Text(0) + ")");
}

// Reads only: a file this program must not write is refused untouched.
void HistoryStore::CheckSchema() {
  const int version = UserVersion();
  if (version > kSchemaVersion) {
    Refuse("schema version " + std::to_string(version) + " is newer than this program's (" +
           std::to_string(kSchemaVersion) + ")");
  }
  Statement others(
      *this, (std::string("SELECT count(*) FROM sqlite_master WHERE name NOT IN ") + kKnownTables)
                 .c_str());
  others.Step();
  if (others.Int(0) > 0) Refuse("it holds tables of another program");
  Statement tables(*this,
                   "SELECT count(*) FROM sqlite_master"
                   " WHERE type = 'table' AND name IN ('history', 'cache')");
  tables.Step();
  if (tables.Int(0) == 0) {
    if (sqlite3_db_readonly(db_, "main") == 1) Refuse("it holds no ups-host history");
    return;  // a new file: Migrate makes the tables
  }
  Statement spool(*this, "SELECT count(*) FROM sqlite_master WHERE name = 'spool'");
  spool.Step();
  const bool has_spool = spool.Int(0) > 0;
  for (const char* shape : kShapes) {
    if (shape != kShapes[2] || has_spool) Statement(*this, shape).Step();
  }
  if (version >= 4) {
    for (const char* shape : kShapesV4) Statement(*this, shape).Step();
  }
  if (version >= 5) {
    for (const char* shape : kShapesV5) Statement(*this, shape).Step();
  }
  if (version >= 6) {
    for (const char* shape : kShapesV6) Statement(*this, shape).Step();
  }
  if (version >= 7) {
    for (const char* shape : kShapesV7) Statement(*this, shape).Step();
  }
  if (version >= 8) {
    for (const char* shape : kShapesV8) Statement(*this, shape).Step();
  }
}

// Each version's step, in one transaction with the spools' merge: a file
// is either as it was or at this version with every spool's records in it.
// A later version adds its step at the end, from the version before it.
void HistoryStore::Migrate(int from) {
  std::vector<OldSpool> spools;
  try {
    spools = TakeOldSpools(path_);
  } catch (const std::runtime_error& e) {
    Refuse(e.what());
  }
  struct Release {
    std::vector<OldSpool>& spools;
    ~Release() { ReleaseOldSpools(spools); }
  } release{spools};
  for (const OldSpool& spool : spools) {
    if (spool.live) {
      Refuse("a host of an earlier version still writes the spool " + spool.path +
             " beside it; stop that host, then start this one");
    }
  }
  if (from == kSchemaVersion && spools.empty()) return;

  // On the disk once committed: the new tables, and the spools' records
  // before the spools go.
  Execute("PRAGMA synchronous = FULL");
  Execute("BEGIN IMMEDIATE");
  std::vector<std::string> to_remove;
  std::vector<std::string> to_keep;  // damaged: renamed, not removed
  try {
    // Another host may have brought the file up meanwhile.
    from = UserVersion();
    if (from > kSchemaVersion) {
      Refuse("schema version " + std::to_string(from) + " is newer than this program's (" +
             std::to_string(kSchemaVersion) + ")");
    }
    // 0, 1 -> 2: the two tables (a new file has none), and the spools' table.
    if (from < 2) {
      Execute(kTables);
      Execute(kSpoolTable);
    }
    // 2 -> 3: no more spools; the spools' table stays as their merge marks.
    // (The spools themselves are merged below, at every version.)
    for (const char* shape : kShapes) Statement(*this, shape).Step();
    // 3 -> 4: bench runs and their events; per row its source, run, flags
    // and note.
    if (from < 4) Execute(kBenchTables);
    for (const char* shape : kShapesV4) Statement(*this, shape).Step();
    // 4 -> 5: each run's first and last row instead of an index of rows by run.
    if (from < 5) Execute(kRunRows);
    for (const char* shape : kShapesV5) Statement(*this, shape).Step();
    // 5 -> 6: acceptance plans' verdicts and criteria, kept with their run.
    if (from < 6) Execute(kPlanTables);
    for (const char* shape : kShapesV6) Statement(*this, shape).Step();
    // 6 -> 7: a run's whole unit information, an event's test kind.
    if (from < 7) Execute(kVersion7Columns);
    for (const char* shape : kShapesV7) Statement(*this, shape).Step();
    // 7 -> 8: the rows kept compactly, shown by the view `history`.
    if (from < 8) Execute(Version8Step().c_str());
    for (const char* shape : kShapesV8) Statement(*this, shape).Step();
    // A later version adds its step here, `if (from < 9) { ... }`, raises
    // kSchemaVersion, and names its tables in kKnownTables and its shapes.

    if (!spools.empty()) MergeOldSpools(spools, to_remove, to_keep);
    Execute(kCacheRowIds);
    if (from < kSchemaVersion) {
      const std::string stamp = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
      Execute(stamp.c_str());
    }
    Execute("COMMIT");
    Execute(SynchronousPragma());
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    notes_.clear();
    throw;
  }
  // And the new file's name in its folder.
  if (from == 0) {
    const int folder = ::open(DatabaseFolder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }
  // Only now that their records are committed.
  for (const std::string& spool : to_remove) {
    if (::unlink(spool.c_str()) != 0 && errno != ENOENT) {
      notes_.push_back("cannot remove the spool " + spool + " (" + std::strerror(errno) +
                       "); its records are in " + path_ + ", and the next run passes over them");
    }
  }
  for (const std::string& spool : to_keep) {
    const std::string kept = spool + ".damaged";
    if (::rename(spool.c_str(), kept.c_str()) == 0) {
      notes_.push_back("the damaged spool is kept as " + kept);
    } else {
      notes_.push_back("cannot rename the damaged spool " + spool + " (" + std::strerror(errno) +
                       "); it stays, and the next run passes over the records merged from it");
    }
  }
}

void HistoryStore::MergeOldSpools(const std::vector<OldSpool>& spools,
                                  std::vector<std::string>& to_remove,
                                  std::vector<std::string>& to_keep) {
  Statement merged_seq(*this, "SELECT merged_seq FROM spool WHERE id = ?1");
  Statement cache_time(*this, "SELECT time FROM cache WHERE device_id = ?1");
  Statement replace_cache(*this,
                          "INSERT OR REPLACE INTO cache (device_id, type_code, time, record)"
                          " VALUES (?1, ?2, ?3, ?4)");
  Statement set_merged(*this, "INSERT OR REPLACE INTO spool (id, merged_seq) VALUES (?1, ?2)");
  for (const OldSpool& spool : spools) {
    action_ = "cannot merge the spool " + spool.path + " into";
    merged_seq.Bind(1, static_cast<std::int64_t>(spool.slot));
    const std::uint64_t merged =
        merged_seq.Step() ? static_cast<std::uint64_t>(merged_seq.Int(0)) : 0;
    merged_seq.Reset();
    const SpoolContents contents = ReadSpoolFrames(spool.bytes, merged);
    if (!contents.is_spool) {
      notes_.push_back("the file " + spool.path +
                       " is named as a spool of an earlier version but is not one (it does not"
                       " start with \"UHSPOOL1\"): left as it is");
      continue;
    }
    for (const SpoolFrame& frame : contents.frames) {
      StoredRecord row;
      row.device_id = frame.device_id;
      row.type_code = static_cast<int>(frame.type_code);
      row.time = frame.time;
      row.record = frame.record;
      Store(row);
    }
    // Each unit's newest frame becomes its cache entry, unless the cache
    // holds a newer record (a host of this version ran meanwhile).
    for (auto frame = contents.frames.rbegin(); frame != contents.frames.rend(); ++frame) {
      const bool newer_unit =
          std::none_of(contents.frames.rbegin(), frame,
                       [&frame](const SpoolFrame& f) { return f.device_id == frame->device_id; });
      if (!newer_unit) continue;
      cache_time.Bind(1, static_cast<std::int64_t>(frame->device_id));
      const bool newer_cached = cache_time.Step() && cache_time.Text(0) > frame->time;
      cache_time.Reset();
      if (newer_cached) continue;
      replace_cache.Bind(1, static_cast<std::int64_t>(frame->device_id));
      replace_cache.Bind(2, static_cast<std::int64_t>(frame->type_code));
      replace_cache.Bind(3, frame->time);
      replace_cache.Bind(4, frame->record);
      replace_cache.Run();
    }
    if (!contents.frames.empty()) {
      set_merged.Bind(1, static_cast<std::int64_t>(spool.slot));
      set_merged.Bind(2, static_cast<std::int64_t>(contents.frames.back().seq));
      set_merged.Run();
    }
    std::string note = "merged " + std::to_string(contents.frames.size()) +
                       (contents.frames.size() == 1 ? " record" : " records") + " from the spool " +
                       spool.path + " of an earlier version into " + path_;
    if (contents.damaged > 0) {
      note += "; " + std::to_string(contents.damaged) +
              (contents.damaged == 1 ? " frame in it was" : " frames in it were") +
              " damaged and could not be read";
    }
    if (contents.cut) {
      note += "; it was cut at byte " + std::to_string(contents.size) +
              " (its host grew it by whole steps of " + std::to_string(kSpoolStepBytes / 1024) +
              " KiB), and the records its host wrote after that byte could not be read";
    }
    if (contents.damaged > 0 || contents.cut) {
      to_keep.push_back(spool.path);
    } else {
      to_remove.push_back(spool.path);
    }
    notes_.push_back(note);
  }
  action_ = "cannot write database";
}

}  // namespace ups_host
