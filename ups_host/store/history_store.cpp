#include "ups_host/store/history_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "ups_host/output/record_format.h"
#include "ups_host/store/history_time.h"
#include "ups_host/store/old_spool.h"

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

// The tables (and indexes) this program knows; another's beside them is refused.
constexpr const char* kKnownTables =
    "('history', 'cache', 'spool', 'runs', 'events', 'history_run', 'events_run')";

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

// Enough for the few pages a commit touches; the integrity check streams
// the whole file through it, so a large cache would only raise the peak
// memory of a long-running host.
constexpr const char* kCacheSize = "PRAGMA cache_size = -256";
// After a long reader held back checkpoints, the log shrinks back to this.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 4194304";

std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name this process's descriptor of the file (dev, ino) now has, as
// the kernel tells it: a new name after a rename, "... (deleted)" after a
// removal; empty when none is found. `links`: the file's names left.
std::string NameOfOpenFile(dev_t dev, ino_t ino, nlink_t& links) {
  links = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::string();
  std::string name;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
    links = st.st_nlink;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) name.assign(target, static_cast<std::size_t>(n));
    break;
  }
  ::closedir(dir);
  return name;
}

}  // namespace

// One record waiting for its commit, and what became of it.
struct HistoryStore::Pending {
  const StoredRecord* record = nullptr;
  bool done = false;
  std::string error;
  std::int64_t pruned = 0;
};

class HistoryStore::Statement {
 public:
  Statement(HistoryStore& store, const char* sql) : store_(store) {
    if (sqlite3_prepare_v2(store.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) store.Fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int index, std::int64_t value) { Check(sqlite3_bind_int64(stmt_, index, value)); }
  void Bind(int index, const std::string& text) {
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
  }
  void Bind(int index, const std::vector<std::uint8_t>& blob) {
    Check(sqlite3_bind_blob(stmt_, index, blob.empty() ? &kNothing : blob.data(),
                            static_cast<int>(blob.size()), SQLITE_TRANSIENT));
  }
  // Without a copy: the bytes stay put until the statement is reset.
  void BindView(int index, std::string_view text) {
    Check(
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
  }
  void BindView(int index, const std::uint8_t* data, std::size_t size) {
    Check(sqlite3_bind_blob(stmt_, index, size == 0 ? &kNothing : data, static_cast<int>(size),
                            SQLITE_STATIC));
  }

  // True while there is a row to read.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    store_.Fail();
  }

  // Runs a statement without result rows and makes it ready to run again.
  void Run() {
    Step();
    Reset();
  }

  // Makes a prepared statement ready to be bound and run again.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  void Bind(int index, double value) { Check(sqlite3_bind_double(stmt_, index, value)); }
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  sqlite3_stmt* get() { return stmt_; }
  double Real(int column) { return sqlite3_column_double(stmt_, column); }
  bool Null(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) {
    const auto* text = sqlite3_column_text(stmt_, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
  }
  std::vector<std::uint8_t> Blob(int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? std::vector<std::uint8_t>(data, data + size)
                           : std::vector<std::uint8_t>();
  }

 private:
  // A zero-length blob binds as NULL with a null pointer; the column is NOT NULL.
  static constexpr std::uint8_t kNothing = 0;

  void Check(int rc) {
    if (rc != SQLITE_OK) store_.Fail();
  }

  HistoryStore& store_;
  sqlite3_stmt* stmt_ = nullptr;
};

HistoryStore::HistoryStore(const std::string& path, Mode mode, const StoreOptions& options)
    : path_(path), mode_(mode), options_(options) {
  if (path.empty() || path == ":memory:") {
    // SQLite would keep such a history in memory or a deleted file: gone at exit.
    throw StoreError("database \"" + path + "\" refused: history needs a file name");
  }
  // Two hosts that open one file at the same moment can find it busy in a
  // way SQLite's busy handler does not wait out (one switching a new file
  // to write-ahead logging while the other reads it): the open is tried
  // again until the busy timeout has passed.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.busy_timeout_ms);
  for (;;) {
    try {
      Open(mode);
      break;
    } catch (...) {
      const bool busy = db_ != nullptr && (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_BUSY;
      begin_.reset();
      commit_.reset();
      append_history_.reset();
      replace_cache_.reset();
      sqlite3_close_v2(db_);
      db_ = nullptr;
      notes_.clear();
      if (!busy || std::chrono::steady_clock::now() >= give_up) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  action_ = "cannot use database";
  next_watch_ = std::chrono::steady_clock::now() + options_.watch_every;
}

void HistoryStore::Open(Mode mode) {
  int flags =
      mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const std::string folder = Folder(path_);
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
  // Commits are not synced one by one: the store syncs the log on its own
  // cadence (SyncLog). Checkpoints still sync the log before they copy it.
  if (mode == Mode::kReadWrite) Execute("PRAGMA synchronous = NORMAL");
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

HistoryStore::~HistoryStore() {
  try {
    Close();
  } catch (const StoreError&) {
    // Said by durability() to whoever asks.
  }
  begin_.reset();
  commit_.reset();
  append_history_.reset();
  replace_cache_.reset();
  prune_days_.reset();
  prune_rows_.reset();
  sqlite3_close_v2(db_);
}

void HistoryStore::Execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail();
}

int HistoryStore::UserVersion() {
  Statement query(*this, "PRAGMA user_version");
  query.Step();
  return static_cast<int>(query.Int(0));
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
    // A later version adds its step here, `if (from < 5) { ... }`, raises
    // kSchemaVersion, and names its tables in kKnownTables and its shapes.

    if (!spools.empty()) MergeOldSpools(spools, to_remove, to_keep);
    if (from < kSchemaVersion) {
      const std::string stamp = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
      Execute(stamp.c_str());
    }
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    notes_.clear();
    throw;
  }
  // On the disk before anything else: the new tables (and the new file's
  // name in its folder), and the spools' records before the spools go.
  try {
    SyncLog();
  } catch (const StoreError& e) {
    notes_.clear();
    throw;
  }
  if (from == 0) {
    const int folder = ::open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  Statement append(*this,
                   "INSERT INTO history (device_id, type_code, time, record)"
                   " VALUES (?1, ?2, ?3, ?4)");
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
      append.Bind(1, static_cast<std::int64_t>(frame.device_id));
      append.Bind(2, static_cast<std::int64_t>(frame.type_code));
      append.Bind(3, frame.time);
      append.Bind(4, frame.record);
      append.Run();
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
      to_keep.push_back(spool.path);
    } else {
      to_remove.push_back(spool.path);
    }
    notes_.push_back(note);
  }
  action_ = "cannot write database";
}

void HistoryStore::Fail() {
  std::string reason = "out of memory";
  if (db_ != nullptr) {
    reason = sqlite3_errmsg(db_);
    const int code = sqlite3_extended_errcode(db_) & 0xFF;
    // SQLite keeps the system's errno only for these; elsewhere it is stale.
    if ((code == SQLITE_CANTOPEN || code == SQLITE_IOERR || code == SQLITE_FULL) &&
        sqlite3_system_errno(db_) != 0) {
      reason += std::string(" (") + std::strerror(sqlite3_system_errno(db_)) + ")";
    }
  }
  throw StoreError(action_ + " " + path_ + ": " + reason);
}

void HistoryStore::Refuse(const std::string& cause) {
  throw StoreError(action_ + " " + path_ + ": " + cause);
}

std::int64_t HistoryStore::Prune() {
  std::int64_t removed = 0;
  if (options_.keep_days > 0) {
    // Rows are appended in time order, so the oldest row still kept is the
    // first one at or after the cutoff, and after one prune the scan for it
    // only passes the rows that aged since.
    if (!prune_days_) {
      prune_days_ = std::make_unique<Statement>(
          *this,
          "DELETE FROM history WHERE id < coalesce("
          "(SELECT id FROM history WHERE time >= ?1 ORDER BY id LIMIT 1),"
          " (SELECT max(id) + 1 FROM history))");
    }
    const auto age = static_cast<std::time_t>(options_.keep_days * 86400.0);
    prune_days_->Bind(1, StoredTime(std::time(nullptr) - age));
    prune_days_->Run();
    removed += sqlite3_changes(db_);
  }
  if (options_.keep_rows > 0) {
    // Ids grow by one per row and only the oldest rows are ever removed.
    if (!prune_rows_) {
      prune_rows_ = std::make_unique<Statement>(
          *this, "DELETE FROM history WHERE id <= (SELECT max(id) FROM history) - ?1");
    }
    prune_rows_->Bind(1, static_cast<std::int64_t>(options_.keep_rows));
    prune_rows_->Run();
    removed += sqlite3_changes(db_);
  }
  return removed;
}

std::int64_t HistoryStore::Commit(const std::vector<Pending*>& batch) {
  // Prepared once and reused: every commit runs them.
  if (!begin_) begin_ = std::make_unique<Statement>(*this, "BEGIN IMMEDIATE");
  if (!commit_) commit_ = std::make_unique<Statement>(*this, "COMMIT");
  if (!append_history_) {
    append_history_ = std::make_unique<Statement>(
        *this,
        "INSERT INTO history (device_id, type_code, time, record, source, run_id, status_bits,"
        " note) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  }
  if (!replace_cache_) {
    replace_cache_ = std::make_unique<Statement>(
        *this,
        "INSERT OR REPLACE INTO cache (device_id, type_code, time, record, run_id)"
        " VALUES (?1, ?2, ?3, ?4, ?5)");
  }
  std::int64_t pruned = 0;
  try {
    begin_->Run();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const StoredRecord& r = *batch[i]->record;
      append_history_->Bind(1, static_cast<std::int64_t>(r.device_id));
      append_history_->Bind(2, static_cast<std::int64_t>(r.type_code));
      append_history_->BindView(3, r.time);
      append_history_->BindView(4, r.record.data(), r.record.size());
      // What is not known stays NULL.
      if (!r.source.empty()) append_history_->BindView(5, r.source);
      if (r.run_id > 0) append_history_->Bind(6, r.run_id);
      if (!r.status_bits.empty()) append_history_->BindView(7, r.status_bits);
      if (!r.note.empty()) append_history_->BindView(8, r.note);
      append_history_->Run();
      // A unit's newest record of the batch is its cache entry.
      const bool newest = std::none_of(
          batch.begin() + static_cast<std::ptrdiff_t>(i) + 1, batch.end(),
          [&r](const Pending* later) { return later->record->device_id == r.device_id; });
      if (!newest) continue;
      replace_cache_->Bind(1, static_cast<std::int64_t>(r.device_id));
      replace_cache_->Bind(2, static_cast<std::int64_t>(r.type_code));
      replace_cache_->BindView(3, r.time);
      replace_cache_->BindView(4, r.record.data(), r.record.size());
      if (r.run_id > 0) replace_cache_->Bind(5, r.run_id);
      replace_cache_->Run();
    }
    if (options_.keep_days > 0 || options_.keep_rows > 0) pruned = Prune();
    commit_->Run();
  } catch (...) {
    // A disk that failed a write (or turned read-only) may have lost what
    // it held unsynced, and may answer a later sync with success all the
    // same (a read-only ext4 does): no later sync counts.
    const int code = sqlite3_extended_errcode(db_) & 0xFF;
    if (sync_error_.empty() && (code == SQLITE_IOERR || code == SQLITE_READONLY ||
                                code == SQLITE_CORRUPT || code == SQLITE_CANTOPEN)) {
      sync_error_ = std::string("cannot sync the log of ") + path_ + " after a write failed (" +
                    sqlite3_errmsg(db_) + ")";
    }
    // A failed step leaves its statement mid-way: ready them all again.
    for (auto* statement :
         {&begin_, &commit_, &append_history_, &replace_cache_, &prune_days_, &prune_rows_}) {
      if (*statement) (*statement)->Reset();
    }
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return pruned;
}

void HistoryStore::SyncLog() {
  // After a failed sync the pages it did not write may be gone, and the
  // kernel says so only once: a later sync that succeeds proves nothing.
  if (!sync_error_.empty()) throw StoreError(sync_error_);
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr) {
    return;  // no log open: nothing written since the last checkpoint synced the file
  }
  errno = 0;
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) {
    const int error = errno;
    sync_error_ = "cannot sync the log of " + path_ + ": " + sqlite3_errstr(rc) +
                  (error != 0 ? std::string(" (") + std::strerror(error) + ")" : "");
    throw StoreError(sync_error_);
  }
  // A file system that turned read-only (ext4 on a failing disk) answers a
  // sync with success and writes nothing.
  struct statvfs fs {};
  if (::statvfs(Folder(path_).c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    sync_error_ = "cannot sync the log of " + path_ + ": the file system turned read-only";
    throw StoreError(sync_error_);
  }
}

std::string HistoryStore::Moved() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (st.st_dev == dev_ && st.st_ino == ino_) return std::string();
    return "the database " + path_ + " was replaced by another file while ups-host ran";
  }
  if (errno != ENOENT && errno != ENOTDIR) {
    return "the database " + path_ + " cannot be checked (" + std::strerror(errno) + ")";
  }
  nlink_t links = 0;
  const std::string now = NameOfOpenFile(dev_, ino_, links);
  const std::string deleted = " (deleted)";
  if (now.empty() || (now.size() > deleted.size() &&
                      now.compare(now.size() - deleted.size(), deleted.size(), deleted) == 0)) {
    if (links > 0) {
      return "the database " + path_ +
             " was removed while ups-host ran (the file has another name, which keeps its records)";
    }
    std::lock_guard<std::mutex> queue(queue_mutex_);
    file_lost_ = true;
    return "the database " + path_ + " was removed while ups-host ran";
  }
  return "the database " + path_ + " was renamed to " + now + " while ups-host ran";
}

void HistoryStore::KeepInTheOpenFile(const std::string& moved) {
  // The log stays under the old name, where a reader of the file at its
  // new name (or of none) would not look: its records go into the file
  // itself, which the checkpoint syncs.
  int log_frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  if (rc != SQLITE_OK) {
    throw StoreError(moved + "; its log " + path_ + "-wal cannot be copied into it (" +
                     sqlite3_errmsg(db_) + ")");
  }
  throw StoreError(moved);
}

// The work of the one committing thread (committing_ is its token): the
// file's identity when due, the batch's commit, the log's sync when due.
// Called and left with `queue` locked; marks the batch done.
void HistoryStore::Work(const std::vector<Pending*>& batch, bool stop,
                        std::unique_lock<std::mutex>& queue) {
  using Clock = std::chrono::steady_clock;
  const bool failed = !failure_.empty();
  const long long unsynced = since_sync_;
  auto next_watch = next_watch_;
  auto next_sync = next_sync_;
  queue.unlock();

  std::string error;
  std::int64_t pruned = 0;
  bool committed = false;
  bool synced = false;
  std::time_t sync_began = 0;
  if (failed) {
    error = failure_;
  } else {
    std::lock_guard<std::mutex> db(db_mutex_);
    try {
      auto now = Clock::now();
      if (now >= next_watch || stop) {
        next_watch = now + options_.watch_every;
        const std::string moved = Moved();
        if (!moved.empty()) KeepInTheOpenFile(moved);
      }
      if (!batch.empty()) {
        action_ = "cannot store a record in";
        pruned = Commit(batch);
        committed = true;
        now = Clock::now();
        if (unsynced == 0) next_sync = now + options_.sync_every;
      }
      // Synced by the last poll before the period ends, not the first after.
      if ((unsynced > 0 || committed) &&
          (stop || now + std::min(options_.watch_every, options_.sync_every) >= next_sync)) {
        sync_began = std::time(nullptr);
        SyncLog();
        synced = true;
        next_sync = Clock::time_point::max();
      }
    } catch (const StoreError& e) {
      error = e.what();
    }
  }

  queue.lock();
  next_watch_ = next_watch;
  next_sync_ = next_sync;
  if (committed) {
    // A write after a sync succeeded: the disk took that sync.
    ConfirmSync();
    committed_ += static_cast<long long>(batch.size());
    since_sync_ += static_cast<long long>(batch.size());
  }
  if (synced) {
    since_sync_ = 0;
    candidate_count_ = committed_;
    candidate_at_ = sync_began;
    // The last sync of a run that ends well has no write after it.
    if (stop && failure_.empty() && error.empty()) ConfirmSync();
  }
  if (!error.empty() && failure_.empty()) failure_ = error;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]->done = true;
    if (!committed) batch[i]->error = error.empty() ? failure_ : error;
    if (i == 0) batch[i]->pruned = pruned;
  }
  done_.notify_all();
  // A failure no waiting Save was told of (none waited, or their records
  // were committed before the sync failed).
  if (!error.empty() && !failed && (batch.empty() || committed) && options_.on_failure) {
    queue.unlock();
    options_.on_failure(error);
    queue.lock();
  }
}

// Commits what is queued, batch after batch, until nothing is: the records
// that came while one commit ran go together in the next.
void HistoryStore::Lead(std::unique_lock<std::mutex>& queue) {
  committing_ = true;
  while (!queue_.empty()) {
    std::vector<Pending*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    Work(batch, false, queue);
  }
  committing_ = false;
  done_.notify_all();  // for Close, waiting for the token
}

void HistoryStore::Tick() {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  if (committing_ || closed_ || mode_ == Mode::kReadOnly || !failure_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto soon = now + std::min(options_.watch_every, options_.sync_every);
  if (now < next_watch_ && !(since_sync_ > 0 && soon >= next_sync_)) return;
  committing_ = true;
  Work({}, false, queue);
  Lead(queue);  // and whatever came meanwhile
}

void HistoryStore::ConfirmSync() {
  if (candidate_count_ < 0) return;
  confirmed_count_ = candidate_count_;
  synced_at_ = candidate_at_;
  candidate_count_ = -1;
}

SaveResult HistoryStore::Save(const StoredRecord& record) {
  Pending pending;
  pending.record = &record;
  std::unique_lock<std::mutex> queue(queue_mutex_);
  if (!failure_.empty()) throw StoreError(failure_);
  if (closed_ || mode_ == Mode::kReadOnly) {
    throw StoreError("cannot store a record in " + path_ + ": " +
                     (mode_ == Mode::kReadOnly ? "it is open for reading only" : "it is closed"));
  }
  queue_.push_back(&pending);
  // The first Save while none commits commits itself, in its own thread;
  // the others wait for it to commit theirs with the next batch.
  if (!committing_) Lead(queue);
  done_.wait(queue, [&pending] { return pending.done; });
  if (!pending.error.empty()) throw StoreError(pending.error);
  SaveResult result;
  result.pruned = pending.pruned;
  return result;
}

void HistoryStore::Close() {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  if (closed_ || mode_ == Mode::kReadOnly) return;
  done_.wait(queue, [this] { return !committing_ && queue_.empty(); });
  closed_ = true;
  committing_ = true;
  Work({}, true, queue);
  // A store that failed still syncs what it committed before, if it can
  // (not after a failed write or sync: see SyncLog).
  if (!failure_.empty() && since_sync_ > 0) {
    queue.unlock();
    const std::time_t began = std::time(nullptr);
    bool synced = false;
    {
      std::lock_guard<std::mutex> db(db_mutex_);
      try {
        SyncLog();
        synced = true;
      } catch (const StoreError&) {
      }
    }
    queue.lock();
    if (synced) {
      since_sync_ = 0;
      candidate_count_ = committed_;
      candidate_at_ = began;
      ConfirmSync();
    }
  }
  committing_ = false;
  if (!failure_.empty()) throw StoreError(failure_);
}

Durability HistoryStore::durability() const {
  std::lock_guard<std::mutex> queue(queue_mutex_);
  Durability out;
  out.unsynced = committed_ - confirmed_count_;
  out.synced_at = synced_at_;
  out.file_lost = file_lost_;
  return out;
}

std::string HistoryStore::failure() const {
  std::lock_guard<std::mutex> queue(queue_mutex_);
  return failure_;
}

std::optional<StoredRecord> HistoryStore::CachedRecord(std::uint32_t device_id) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot read database";
  Statement query(*this,
                  version_ >= 4
                      ? "SELECT type_code, time, record, run_id FROM cache WHERE device_id = ?1"
                      : "SELECT type_code, time, record, 0 FROM cache WHERE device_id = ?1");
  query.Bind(1, static_cast<std::int64_t>(device_id));
  if (!query.Step()) return std::nullopt;
  StoredRecord out;
  out.device_id = device_id;
  out.type_code = static_cast<int>(query.Int(0));
  out.time = query.Text(1);
  out.record = query.Blob(2);
  out.run_id = query.Int(3);
  return out;
}

std::vector<StoredRecord> HistoryStore::History(long long limit) {
  HistoryFilter filter;
  filter.limit = limit;
  return History(filter);
}

std::vector<StoredRecord> HistoryStore::History(const HistoryFilter& filter) {
  std::vector<StoredRecord> rows;
  ForEach(filter, [&rows](const StoredRecord& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

namespace {

// The SQL of the rows a filter selects, its parameters ?1 to ?6 (see Bind
// Selection), in id order unless `limit` asks for the last N (then in no
// order). A file of an earlier schema has no column of what came with
// version 4.
std::string SelectionSql(int version, const HistoryFilter& filter) {
  static constexpr const char* kWhere =
      " WHERE (?1 = '' OR time >= ?1) AND (?2 = '' OR time <= ?2)"
      " AND (?3 IS NULL OR device_id = ?3) AND (?5 = '' OR source = ?5)"
      " AND (?6 IS NULL OR run_id = ?6)";
  const std::string rows =
      version >= 4 ? std::string(
                         "(SELECT id, device_id, type_code, time, record, source, run_id,"
                         " status_bits, note FROM history)")
                   : std::string(
                         "(SELECT id, device_id, type_code, time, record, NULL AS source,"
                         " NULL AS run_id, NULL AS status_bits, NULL AS note FROM history)");
  static constexpr const char* kColumns =
      "SELECT id, device_id, type_code, time, record, source, run_id, status_bits, note FROM ";
  return filter.limit < 0 ? kColumns + rows + kWhere
                          : kColumns + ("(SELECT * FROM " + rows) + kWhere +
                                " ORDER BY id DESC LIMIT ?4)";
}

// The seconds of a stored local time, as StoredTimeSeconds gives them; the
// local time of each minute is worked out once.
std::optional<std::time_t> Seconds(const char* text, std::size_t size) {
  thread_local std::string minute;  // "YYYY-MM-DD HH:MM:"
  thread_local std::time_t minute_start = 0;
  if (text == nullptr) return std::nullopt;
  const std::string_view stored(text, size);
  const bool plain = size == 19 && std::isdigit(static_cast<unsigned char>(stored[17])) &&
                     std::isdigit(static_cast<unsigned char>(stored[18]));
  const int second = plain ? (stored[17] - '0') * 10 + (stored[18] - '0') : 0;
  if (plain && second <= 59 && stored.substr(0, 17) == minute) return minute_start + second;
  const auto when = StoredTimeSeconds(std::string(stored));
  if (when && plain) {
    minute.assign(stored.substr(0, 17));
    minute_start = *when - second;
  }
  return when;
}

// A column's blob decoded as a record; false when it is none.
bool DecodeColumn(const void* data, int size, DecodedRecord& out) {
  thread_local Bytes bytes;
  if (data == nullptr) return false;
  const auto* begin = static_cast<const std::uint8_t*>(data);
  bytes.assign(begin, begin + size);
  return DecodeRecord(bytes, out);
}

// One pixel column of a chart: its first and last row, per field the rows
// of the smallest and the largest value, per flag the first and last row
// showing it.
struct Bucket {
  struct Extreme {
    double value = 0;
    std::int64_t id = 0;  // 0: none yet
  };
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::vector<Extreme> low;
  std::vector<Extreme> high;
  std::int64_t flagged_first[2] = {0, 0};
  std::int64_t flagged_last[2] = {0, 0};
};

}  // namespace

void HistoryStore::ForEach(const HistoryFilter& filter,
                           const std::function<bool(const StoredRecord&)>& visit) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot read database";
  // Empty bounds and a missing data id select everything. Without a limit
  // the rows stream in id order; the last N are found from the end and
  // sorted again, N at most. One statement is one read snapshot.
  const std::string sql = SelectionSql(version_, filter) + " ORDER BY id";
  Statement query(*this, sql.c_str());
  BindSelection(query, filter);
  StoredRecord row;
  while (query.Step()) {
    ReadRow(query, row);
    if (!visit(row)) return;
  }
}

void HistoryStore::BindSelection(Statement& query, const HistoryFilter& filter) {
  query.Bind(1, filter.since);
  query.Bind(2, filter.until);
  if (filter.data_id) query.Bind(3, static_cast<std::int64_t>(*filter.data_id));
  if (filter.limit >= 0) query.Bind(4, static_cast<std::int64_t>(filter.limit));
  query.Bind(5, filter.source);
  if (filter.run_id) query.Bind(6, *filter.run_id);
}

void HistoryStore::ReadRow(Statement& query, StoredRecord& row) {
  row.row = query.Int(0);
  row.device_id = static_cast<std::uint32_t>(query.Int(1));
  row.type_code = static_cast<int>(query.Int(2));
  row.time = query.Text(3);
  row.record = query.Blob(4);
  row.source = query.Text(5);
  row.run_id = query.Int(6);
  row.status_bits = query.Text(7);
  row.note = query.Text(8);
}

BucketedRows HistoryStore::Buckets(const BucketQuery& q) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot read database";
  BucketedRows out;
  const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& field : AnalogFields(DecodedRecord())) all.push_back(field.first);
    return all;
  }();
  std::vector<std::size_t> positions;
  for (const std::string& field : q.fields) {
    const auto found = std::find(names.begin(), names.end(), field);
    if (found == names.end()) throw StoreError("no record field " + field);
    positions.push_back(static_cast<std::size_t>(found - names.begin()));
  }
  // One read snapshot for every statement below.
  Execute("BEGIN");
  struct Snapshot {
    sqlite3* db;
    ~Snapshot() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
  } snapshot{db_};

  // The rows of the record type, restored ones only when asked for, in id
  // order; per field whether the row's note names its value as not a
  // number (a note that is not JSON vouches for none). Grouping in SQL
  // (GROUP BY a bucket, lag() for the steps) costs several times the read
  // itself, so the rows stream once in order and each column's extremes
  // are kept as they pass.
  // The first pass needs no more than the time and the record.
  const std::string times = "SELECT id, time, record, device_id FROM (" +
                            SelectionSql(version_, q.filter) +
                            ") WHERE type_code = ?7 AND (?8 OR source IS NOT 'cache') ORDER BY id";
  std::string suspect;
  for (const std::string& field : q.fields) {
    suspect += ", note IS NOT NULL AND (NOT json_valid(note) OR EXISTS (SELECT 1 FROM"
               " json_each(note) WHERE json_extract(json_each.value, '$.field') = '" +
               field + "'))";
  }
  const std::string rows = "SELECT id, time, record, source, status_bits" + suspect + " FROM (" +
                           SelectionSql(version_, q.filter) +
                           ") WHERE type_code = ?7 AND (?8 OR source IS NOT 'cache')";
  const auto prepare = [&](const std::string& sql) {
    auto query = std::make_unique<Statement>(*this, sql.c_str());
    BindSelection(*query, q.filter);
    query->Bind(7, static_cast<std::int64_t>(q.type_code));
    query->Bind(8, static_cast<std::int64_t>(q.with_cache ? 1 : 0));
    return query;
  };
  DecodedRecord decoded;
  // A row a chart takes: a record with a time. Its seconds, or nothing.
  const auto take = [&](Statement& query) -> std::optional<std::time_t> {
    sqlite3_stmt* stmt = query.get();
    if (!DecodeColumn(sqlite3_column_blob(stmt, 2), sqlite3_column_bytes(stmt, 2), decoded)) {
      return std::nullopt;
    }
    return Seconds(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
  };

  // The first pass: the first and the last time, and the typical step, the
  // median of the steps forward in time, from their histogram.
  std::optional<std::time_t> from;
  std::time_t to = 0;
  std::map<std::time_t, long long> steps;
  long long forward = 0;
  {
    auto pass = prepare(times);
    while (pass->Step()) {
      const auto t = take(*pass);
      if (!t) continue;
      const auto unit = static_cast<std::uint32_t>(pass->Int(3));
      if (std::find(out.units.begin(), out.units.end(), unit) == out.units.end()) {
        out.units.insert(std::upper_bound(out.units.begin(), out.units.end(), unit), unit);
      }
      if (from && *t > to) {
        ++steps[*t - to];
        ++forward;
      }
      if (!from) from = t;
      to = *t;
    }
  }
  if (!from) return out;  // no records
  double threshold = INFINITY;  // without a step forward there is no gap
  long long seen = 0;
  for (const auto& [step, count] : steps) {
    seen += count;
    if (seen > forward / 2) {
      const double typical = static_cast<double>(step);
      threshold = std::max(q.gap_factor * typical, typical + q.gap_slack_seconds);
      break;
    }
  }

  // The second pass: the rows of each column, the gaps, the restored rows.
  const std::int64_t columns = std::max(1, q.columns);
  const std::int64_t span = static_cast<std::int64_t>(to - *from) + 1;
  std::vector<Bucket> buckets(static_cast<std::size_t>(columns));
  for (Bucket& b : buckets) {
    b.low.resize(positions.size());
    b.high.resize(positions.size());
  }
  std::vector<std::int64_t> ids;
  {
    auto pass = prepare(rows + " ORDER BY id");
    sqlite3_stmt* stmt = pass->get();
    std::optional<std::time_t> before;
    std::int64_t before_id = 0;
    while (pass->Step()) {
      const auto t = take(*pass);
      if (!t) continue;
      const std::int64_t id = sqlite3_column_int64(stmt, 0);
      ++out.records;
      if (before && static_cast<double>(*t - *before) > threshold) {
        out.gap_after.push_back(before_id);
        ids.push_back(before_id);
        ids.push_back(id);
      }
      before = t;
      before_id = id;
      const auto* source = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      if (source != nullptr && std::strcmp(source, "cache") == 0) ids.push_back(id);
      const std::int64_t at = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(*t - *from) * columns / span, 0, columns - 1);
      Bucket& b = buckets[static_cast<std::size_t>(at)];
      if (b.first == 0) b.first = id;
      b.last = id;
      const float values[] = {decoded.input_voltage,   decoded.input_fault_voltage,
                              decoded.output_voltage,  decoded.output_load_percent,
                              decoded.input_frequency, decoded.battery_voltage,
                              decoded.temperature};
      for (std::size_t f = 0; f < positions.size(); ++f) {
        const double v = values[positions[f]];
        if (!std::isfinite(v) || sqlite3_column_int(stmt, 5 + static_cast<int>(f)) != 0) continue;
        if (b.low[f].id == 0 || v < b.low[f].value) b.low[f] = {v, id};
        if (b.high[f].id == 0 || v > b.high[f].value) b.high[f] = {v, id};
      }
      const auto* flags = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4));
      for (int flag = 0; flag < 2; ++flag) {
        if (flags == nullptr || std::strlen(flags) <= static_cast<std::size_t>(flag) ||
            flags[flag] != '1') {
          continue;
        }
        if (b.flagged_first[flag] == 0) b.flagged_first[flag] = id;
        b.flagged_last[flag] = id;
      }
    }
  }
  for (const Bucket& b : buckets) {
    for (std::int64_t id : {b.first, b.last, b.flagged_first[0], b.flagged_last[0],
                            b.flagged_first[1], b.flagged_last[1]}) {
      if (id != 0) ids.push_back(id);
    }
    for (std::size_t f = 0; f < positions.size(); ++f) {
      if (b.low[f].id != 0) ids.push_back(b.low[f].id);
      if (b.high[f].id != 0) ids.push_back(b.high[f].id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  const HistoryFilter every;
  Statement row(*this, (SelectionSql(version_, every) + " AND id = ?7").c_str());
  for (std::int64_t id : ids) {
    BindSelection(row, every);
    row.Bind(7, id);
    if (row.Step()) {
      out.rows.emplace_back();
      ReadRow(row, out.rows.back());
    }
    row.Reset();
  }
  return out;
}

std::string HistoryStore::IntegrityProblem() {
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot read database";
  try {
    CheckIntegrity();
  } catch (const StoreError& e) {
    return e.what();
  }
  return std::string();
}

// A store that failed stays failed for runs and events too.
void HistoryStore::ThrowIfFailed() const {
  const std::string failed = failure();
  if (!failed.empty()) throw StoreError(failed);
}

namespace {

constexpr const char* kRunColumns =
    "SELECT id, device_id, port, scenario, start_time, end_time, maker, model, firmware,"
    " rated_voltage, rated_current, rated_battery_voltage, rated_frequency, settings, summary"
    " FROM runs";

}  // namespace

std::int64_t HistoryStore::BeginRun(const BenchRun& run) {
  ThrowIfFailed();
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot store a run in";
  Statement insert(*this,
                   "INSERT INTO runs (device_id, port, scenario, start_time, settings)"
                   " VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.Bind(1, static_cast<std::int64_t>(run.device_id));
  insert.Bind(2, run.port);
  if (!run.scenario.empty()) insert.Bind(3, run.scenario);
  insert.Bind(4, run.start);
  if (!run.settings.empty()) insert.Bind(5, run.settings);
  insert.Run();
  return sqlite3_last_insert_rowid(db_);
}

void HistoryStore::SetRunIdentity(std::int64_t id, const BenchRun& identity) {
  ThrowIfFailed();
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot store a run in";
  Statement update(*this,
                   "UPDATE runs SET maker = ?2, model = ?3, firmware = ?4, rated_voltage = ?5,"
                   " rated_current = ?6, rated_battery_voltage = ?7, rated_frequency = ?8"
                   " WHERE id = ?1");
  update.Bind(1, id);
  int column = 2;
  for (const std::string* text : {&identity.maker, &identity.model, &identity.firmware}) {
    if (!text->empty()) update.Bind(column, *text);
    ++column;
  }
  for (const std::optional<double>* value :
       {&identity.rated_voltage, &identity.rated_current, &identity.rated_battery_voltage,
        &identity.rated_frequency}) {
    if (*value) update.Bind(column, **value);
    ++column;
  }
  update.Run();
}

void HistoryStore::EndRun(std::int64_t id, const std::string& end, const std::string& summary) {
  ThrowIfFailed();
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot store a run in";
  Statement update(*this, "UPDATE runs SET end_time = ?2, summary = ?3 WHERE id = ?1");
  update.Bind(1, id);
  update.Bind(2, end);
  update.Bind(3, summary);
  update.Run();
}

void HistoryStore::AddEvent(const StoredEvent& event) {
  ThrowIfFailed();
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot store an event in";
  Statement insert(*this,
                   "INSERT INTO events (run_id, time, device_id, kind, detail)"
                   " VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.Bind(1, event.run_id);
  insert.Bind(2, event.time);
  insert.Bind(3, static_cast<std::int64_t>(event.device_id));
  insert.Bind(4, event.kind);
  if (!event.detail.empty()) insert.Bind(5, event.detail);
  insert.Run();
}

std::vector<BenchRun> HistoryStore::Runs(std::optional<std::uint32_t> device_id) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  std::vector<BenchRun> runs;
  if (version_ < 4) return runs;
  action_ = "cannot read database";
  Statement query(
      *this,
      (std::string(kRunColumns) + " WHERE ?1 IS NULL OR device_id = ?1 ORDER BY id").c_str());
  if (device_id) query.Bind(1, static_cast<std::int64_t>(*device_id));
  while (query.Step()) {
    BenchRun run;
    run.id = query.Int(0);
    run.device_id = static_cast<std::uint32_t>(query.Int(1));
    run.port = query.Text(2);
    run.scenario = query.Text(3);
    run.start = query.Text(4);
    run.end = query.Text(5);
    run.maker = query.Text(6);
    run.model = query.Text(7);
    run.firmware = query.Text(8);
    std::optional<double>* ratings[] = {&run.rated_voltage, &run.rated_current,
                                        &run.rated_battery_voltage, &run.rated_frequency};
    for (int i = 0; i < 4; ++i) {
      if (!query.Null(9 + i)) *ratings[i] = query.Real(9 + i);
    }
    run.settings = query.Text(13);
    run.summary = query.Text(14);
    runs.push_back(std::move(run));
  }
  return runs;
}

std::optional<BenchRun> HistoryStore::Run(std::int64_t id) {
  for (BenchRun& run : Runs()) {
    if (run.id == id) return std::move(run);
  }
  return std::nullopt;
}

std::vector<StoredEvent> HistoryStore::Events(std::int64_t run_id) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  std::vector<StoredEvent> events;
  if (version_ < 4) return events;
  action_ = "cannot read database";
  Statement query(*this,
                  "SELECT run_id, time, device_id, kind, detail FROM events WHERE run_id = ?1"
                  " ORDER BY id");
  query.Bind(1, run_id);
  while (query.Step()) {
    StoredEvent event;
    event.run_id = query.Int(0);
    event.time = query.Text(1);
    event.device_id = static_cast<std::uint32_t>(query.Int(2));
    event.kind = query.Text(3);
    event.detail = query.Text(4);
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace ups_host
