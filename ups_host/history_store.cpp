#include "ups_host/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ups_host/history_time.h"

namespace ups_host {
namespace {

constexpr const char* kSchema =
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

// Enough for the few pages a Save touches; the integrity check at open
// streams the whole file through it, so a large cache would only raise the
// peak memory of a long-running host.
constexpr const char* kCacheSize = "PRAGMA cache_size = -256";
// After a long reader held back checkpoints, the log shrinks back to this.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 4194304";

}  // namespace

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
    // A zero-length blob binds as NULL with a null pointer; the column is NOT NULL.
    static const std::uint8_t kNothing = 0;
    Check(sqlite3_bind_blob(stmt_, index, blob.empty() ? &kNothing : blob.data(),
                            static_cast<int>(blob.size()), SQLITE_TRANSIENT));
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

  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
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
  void Check(int rc) {
    if (rc != SQLITE_OK) store_.Fail();
  }

  HistoryStore& store_;
  sqlite3_stmt* stmt_ = nullptr;
};

HistoryStore::HistoryStore(const std::string& path, Mode mode, const StoreOptions& options)
    : path_(path), options_(options) {
  if (path.empty() || path == ":memory:") {
    // SQLite would keep such a history in memory or a deleted file: gone at exit.
    throw StoreError("database \"" + path + "\" refused: history needs a file name");
  }
  try {
    Open(mode);
  } catch (...) {
    begin_.reset();
    commit_.reset();
    sqlite3_close_v2(db_);
    throw;
  }
  action_ = "cannot use database";
}

void HistoryStore::Open(Mode mode) {
  int flags =
      mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const auto slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path_.substr(0, slash);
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
  if (mode == Mode::kReadWrite && sqlite3_db_readonly(db_, "main") == 1) {
    action_ = "cannot write database";
    Refuse("the file is read-only");
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
  // Before the first write, so that making a new file syncs only what the
  // switch to the log needs.
  if (mode == Mode::kReadWrite) SetSynchronous(false);
  Execute(kCacheSize);
  if (options_.max_page_count > 0) {
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(options_.max_page_count);
    Execute(limit.c_str());
  }

  // The first read of the file: a file that is not a database fails here.
  action_ = "cannot read database";
  CheckIntegrity();
  action_ = "cannot use database";
  CheckSchema();
  if (mode == Mode::kReadWrite) {
    action_ = "cannot write database";
    Statement wal(*this, "PRAGMA journal_mode = WAL");
    if (!wal.Step() || wal.Text(0) != "wal") Refuse("cannot switch it to write-ahead logging");
    wal.Reset();
    Execute(kJournalSizeLimit);
    action_ = "cannot use database";
    CreateSchema();
    // The file is consistent on disk now; the log is synced from here on.
    last_sync_ = std::chrono::steady_clock::now();
  }
}

HistoryStore::~HistoryStore() {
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

void HistoryStore::SetSynchronous(bool full) {
  Execute(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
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
  Statement version_query(*this, "PRAGMA user_version");
  version_query.Step();
  const std::int64_t version = version_query.Int(0);
  if (version > kSchemaVersion) {
    Refuse("schema version " + std::to_string(version) + " is newer than this program's (" +
           std::to_string(kSchemaVersion) + ")");
  }
  Statement tables(*this,
                   "SELECT count(*), (SELECT count(*) FROM sqlite_master) FROM sqlite_master"
                   " WHERE type = 'table' AND name IN ('history', 'cache')");
  tables.Step();
  const std::int64_t found = tables.Int(0);
  const std::int64_t all = tables.Int(1);
  if (all > found) {
    // Another program's tables beside ours, or instead of them.
    Statement others(*this,
                     "SELECT count(*) FROM sqlite_master WHERE name NOT IN ('history', 'cache')");
    others.Step();
    if (others.Int(0) > 0) Refuse("it holds tables of another program");
  }
  if (found == 0) {
    if (sqlite3_db_readonly(db_, "main") == 1) Refuse("it holds no ups-host history");
    return;  // a new file: CreateSchema makes the tables
  }
  // A table of the same name but another shape is refused too.
  Statement history(*this, "SELECT id, device_id, type_code, time, record FROM history WHERE 0");
  history.Step();
  Statement cache(*this, "SELECT device_id, type_code, time, record FROM cache WHERE 0");
  cache.Step();
}

void HistoryStore::CreateSchema() {
  Execute("BEGIN IMMEDIATE");
  try {
    Execute(kSchema);
    Statement version_query(*this, "PRAGMA user_version");
    version_query.Step();
    // Version 0 is this same schema from before versions were kept.
    if (version_query.Int(0) < kSchemaVersion) {
      const std::string stamp = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
      Execute(stamp.c_str());
    }
    // The columns again, should only one of the two tables have been there.
    Statement history(*this, "SELECT id, device_id, type_code, time, record FROM history WHERE 0");
    history.Step();
    Statement cache(*this, "SELECT device_id, type_code, time, record FROM cache WHERE 0");
    cache.Step();
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryStore::Fail() {
  std::string reason = "out of memory";
  if (db_ != nullptr) {
    reason = sqlite3_errmsg(db_);
    const int code = sqlite3_extended_errcode(db_) & 0xFF;
    // SQLite keeps the system's errno only for these; elsewhere it is stale.
    if ((code == SQLITE_CANTOPEN || code == SQLITE_IOERR) && sqlite3_system_errno(db_) != 0) {
      reason += std::string(" (") + std::strerror(sqlite3_system_errno(db_)) + ")";
    }
  }
  throw StoreError(std::string(action_) + " " + path_ + ": " + reason);
}

void HistoryStore::Refuse(const std::string& cause) {
  throw StoreError(std::string(action_) + " " + path_ + ": " + cause);
}

bool HistoryStore::PruneDue() {
  if (options_.keep_days <= 0 && options_.keep_rows <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (pruned_once_ && saves_since_prune_ < options_.prune_every_saves &&
      now - last_prune_ < options_.prune_every) {
    return false;
  }
  pruned_once_ = true;
  saves_since_prune_ = 0;
  last_prune_ = now;
  return true;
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

SaveResult HistoryStore::Save(const StoredRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_ = "cannot store a record in";
  // Prepared once and reused: every poll round saves a record.
  if (!begin_) begin_ = std::make_unique<Statement>(*this, "BEGIN IMMEDIATE");
  if (!commit_) commit_ = std::make_unique<Statement>(*this, "COMMIT");
  if (!append_history_) {
    append_history_ = std::make_unique<Statement>(
        *this, "INSERT INTO history (device_id, type_code, time, record) VALUES (?1, ?2, ?3, ?4)");
  }
  if (!replace_cache_) {
    replace_cache_ = std::make_unique<Statement>(
        *this,
        "INSERT OR REPLACE INTO cache (device_id, type_code, time, record)"
        " VALUES (?1, ?2, ?3, ?4)");
  }

  // synchronous=FULL for this one commit syncs the log, and with it every
  // commit before it.
  const auto now = std::chrono::steady_clock::now();
  const bool sync = now - last_sync_ >= options_.sync_period;
  if (sync) SetSynchronous(true);

  SaveResult result;
  try {
    begin_->Run();
    for (Statement* statement : {append_history_.get(), replace_cache_.get()}) {
      statement->Bind(1, record.device_id);
      statement->Bind(2, record.type_code);
      statement->Bind(3, record.time);
      statement->Bind(4, record.record);
      statement->Run();
    }
    ++saves_since_prune_;
    if (PruneDue()) result.pruned = Prune();
    commit_->Run();
  } catch (...) {
    // A failed step leaves its statement mid-way: ready them all again.
    for (auto* statement :
         {&begin_, &commit_, &append_history_, &replace_cache_, &prune_days_, &prune_rows_}) {
      if (*statement) (*statement)->Reset();
    }
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (sync) sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    throw;
  }
  if (sync) {
    last_sync_ = now;
    SetSynchronous(false);
  }
  return result;
}

std::optional<StoredRecord> HistoryStore::CachedRecord(std::uint32_t device_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_ = "cannot read database";
  Statement query(*this, "SELECT type_code, time, record FROM cache WHERE device_id = ?1");
  query.Bind(1, device_id);
  if (!query.Step()) return std::nullopt;
  StoredRecord out;
  out.device_id = device_id;
  out.type_code = static_cast<int>(query.Int(0));
  out.time = query.Text(1);
  out.record = query.Blob(2);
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

void HistoryStore::ForEach(const HistoryFilter& filter,
                           const std::function<bool(const StoredRecord&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_ = "cannot read database";
  // Empty bounds and a missing data id select everything. Without a limit
  // the rows stream in id order; the last N are found from the end and
  // sorted again, N at most.
  static constexpr const char* kWhere =
      " WHERE (?1 = '' OR time >= ?1) AND (?2 = '' OR time <= ?2)"
      " AND (?3 IS NULL OR device_id = ?3)";
  const std::string sql =
      filter.limit < 0 ? std::string("SELECT id, device_id, type_code, time, record FROM history") +
                             kWhere + " ORDER BY id"
                       : std::string(
                             "SELECT id, device_id, type_code, time, record FROM"
                             " (SELECT * FROM history") +
                             kWhere + " ORDER BY id DESC LIMIT ?4) ORDER BY id";
  Statement query(*this, sql.c_str());
  query.Bind(1, filter.since);
  query.Bind(2, filter.until);
  if (filter.data_id) query.Bind(3, static_cast<std::int64_t>(*filter.data_id));
  if (filter.limit >= 0) query.Bind(4, static_cast<std::int64_t>(filter.limit));
  StoredRecord row;
  while (query.Step()) {
    row.row = query.Int(0);
    row.device_id = static_cast<std::uint32_t>(query.Int(1));
    row.type_code = static_cast<int>(query.Int(2));
    row.time = query.Text(3);
    row.record = query.Blob(4);
    if (!visit(row)) return;
  }
}

}  // namespace ups_host
