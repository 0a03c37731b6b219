#include "ups_host/store/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "ups_host/store/history_time.h"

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
    " record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS spool ("
    " id INTEGER PRIMARY KEY,"
    " merged_seq INTEGER NOT NULL);";

// A table of the same name but another shape is refused: these fail on it.
constexpr const char* kShapes[] = {
    "SELECT id, device_id, type_code, time, record FROM history WHERE 0",
    "SELECT device_id, type_code, time, record FROM cache WHERE 0",
};
constexpr const char* kSpoolShape = "SELECT id, merged_seq FROM spool WHERE 0";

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
  // A zero-length blob binds as NULL with a null pointer; the column is NOT NULL.
  static constexpr std::uint8_t kNothing = 0;

  void Check(int rc) {
    if (rc != SQLITE_OK) store_.Fail();
  }

  HistoryStore& store_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A read transaction: every query in it sees the file as it was at the first.
class HistoryStore::ReadSnapshot {
 public:
  explicit ReadSnapshot(HistoryStore& store) : store_(store) { store.Execute("BEGIN"); }
  ~ReadSnapshot() {
    if (!sqlite3_get_autocommit(store_.db_)) {
      sqlite3_exec(store_.db_, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  HistoryStore& store_;
};

// A spool's bytes for one reading: a copy of another's, or this process's own in place.
struct HistoryStore::SpoolCopy {
  unsigned slot = 0;
  std::string path;
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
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
      if (spool_) {
        try {
          spool_->Remove();
        } catch (const SpoolError&) {
        }
        spool_.reset();
      }
      ResetStatements();
      sqlite3_close_v2(db_);
      db_ = nullptr;
      if (!busy || std::chrono::steady_clock::now() >= give_up) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    has_spool_table_ = true;
    // Every commit from here on is a merge, after which the spool's frames
    // are overwritten: it must be on disk first.
    SetSynchronous(true);
    MergeOrphans();
    action_ = "cannot write database";
    StartSpool();
    last_merge_ = last_sync_ = options_.clock();
  }
}

HistoryStore::~HistoryStore() {
  try {
    Close();
  } catch (const StoreError&) {
    // The spool stays for the next writer.
  }
  ResetStatements();
  sqlite3_close_v2(db_);
}

std::array<std::unique_ptr<HistoryStore::Statement>*, 8> HistoryStore::Statements() {
  return {&begin_,         &commit_,     &merged_seq_, &append_history_,
          &replace_cache_, &set_merged_, &prune_days_, &prune_rows_};
}

void HistoryStore::ResetStatements() {
  for (auto* statement : Statements()) statement->reset();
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
                   "SELECT count(*), (SELECT count(*) FROM sqlite_master),"
                   " (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'spool')"
                   " FROM sqlite_master WHERE type = 'table' AND name IN ('history', 'cache')");
  tables.Step();
  const std::int64_t found = tables.Int(0);
  const std::int64_t all = tables.Int(1);
  has_spool_table_ = tables.Int(2) > 0;
  if (all > found + (has_spool_table_ ? 1 : 0)) {
    // Another program's tables beside ours, or instead of them.
    Statement others(*this,
                     "SELECT count(*) FROM sqlite_master"
                     " WHERE name NOT IN ('history', 'cache', 'spool')");
    others.Step();
    if (others.Int(0) > 0) Refuse("it holds tables of another program");
  }
  if (found == 0) {
    if (sqlite3_db_readonly(db_, "main") == 1) Refuse("it holds no ups-host history");
    return;  // a new file: CreateSchema makes the tables
  }
  for (const char* shape : kShapes) Statement(*this, shape).Step();
  if (has_spool_table_) Statement(*this, kSpoolShape).Step();
}

void HistoryStore::CreateSchema() {
  Execute("BEGIN IMMEDIATE");
  try {
    Execute(kSchema);
    Statement version_query(*this, "PRAGMA user_version");
    version_query.Step();
    // Version 0 is the schema of version 1 from before versions were kept;
    // version 1 had no spool table, which the line above made.
    if (version_query.Int(0) < kSchemaVersion) {
      const std::string stamp = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
      Execute(stamp.c_str());
    }
    // The columns again, should only some of the tables have been there.
    for (const char* shape : kShapes) Statement(*this, shape).Step();
    Statement(*this, kSpoolShape).Step();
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

void HistoryStore::MergeOrphans() {
  std::vector<SpoolName> names;
  try {
    names = FindSpools(path_);
  } catch (const SpoolError& e) {
    Refuse(e.what());
  }
  for (const SpoolName& name : names) {
    std::optional<OrphanSpool> orphan = [&] {
      try {
        return OrphanSpool::Take(name.path);
      } catch (const SpoolError& e) {
        Refuse(e.what());
      }
    }();
    if (!orphan) continue;  // its writer lives
    action_ = "cannot merge the spool " + name.path + " into";
    Merge(name.slot, orphan->bytes().data(), orphan->bytes().size(), false);
    try {
      orphan->Remove();
    } catch (const SpoolError& e) {
      Refuse(e.what());
    }
  }
  action_ = "cannot use database";
}

void HistoryStore::StartSpool() {
  SpoolOptions spool_options;
  spool_options.by_write = options_.spool_by_write;
  spool_options.max_bytes = options_.max_spool_bytes;
  try {
    spool_ = std::make_unique<SpoolWriter>(path_, spool_options);
  } catch (const SpoolError& e) {
    Refuse(e.what());
  }
  // The slot's numbers go on from those of its last writer, which the file
  // knows: merged frames of that writer are told apart by them.
  spool_->StartAt(MergedSeq(spool_->slot()) + 1);
}

std::uint64_t HistoryStore::MergedSeq(unsigned slot) {
  // A file opened for reading may be of a schema from before the spool.
  if (!has_spool_table_) return 0;
  if (!merged_seq_) {
    merged_seq_ = std::make_unique<Statement>(*this, "SELECT merged_seq FROM spool WHERE id = ?1");
  }
  std::uint64_t merged = 0;
  try {
    merged_seq_->Bind(1, static_cast<std::int64_t>(slot));
    if (merged_seq_->Step()) merged = static_cast<std::uint64_t>(merged_seq_->Int(0));
  } catch (...) {
    merged_seq_->Reset();
    throw;
  }
  merged_seq_->Reset();
  return merged;
}

std::int64_t HistoryStore::Merge(unsigned slot, const std::uint8_t* data, std::size_t size,
                                 bool prune) {
  // Prepared once and reused: every merge runs them.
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
  if (!set_merged_) {
    set_merged_ = std::make_unique<Statement>(
        *this, "INSERT OR REPLACE INTO spool (id, merged_seq) VALUES (?1, ?2)");
  }
  std::optional<FrameReader> frames;
  try {
    frames.emplace(data, size);
  } catch (const SpoolError& e) {
    Refuse(std::string("it ") + e.what());
  }

  std::int64_t pruned = 0;
  try {
    begin_->Run();
    // What is merged already is read in the transaction: the same frames
    // merged by a writer killed after its commit are passed over.
    const std::uint64_t merged = MergedSeq(slot);
    std::uint64_t last = merged;
    latest_.clear();
    SpoolFrame frame;
    while (frames->Next(frame)) {
      if (frame.seq <= merged) continue;
      append_history_->Bind(1, static_cast<std::int64_t>(frame.device_id));
      append_history_->Bind(2, static_cast<std::int64_t>(frame.type_code));
      append_history_->BindView(3, frame.time);
      append_history_->BindView(4, frame.record, frame.record_size);
      append_history_->Run();
      auto unit = std::find_if(latest_.begin(), latest_.end(), [&frame](const SpoolFrame& f) {
        return f.device_id == frame.device_id;
      });
      if (unit != latest_.end()) {
        *unit = frame;
      } else {
        latest_.push_back(frame);
      }
      last = frame.seq;
    }
    for (const SpoolFrame& unit : latest_) {
      replace_cache_->Bind(1, static_cast<std::int64_t>(unit.device_id));
      replace_cache_->Bind(2, static_cast<std::int64_t>(unit.type_code));
      replace_cache_->BindView(3, unit.time);
      replace_cache_->BindView(4, unit.record, unit.record_size);
      replace_cache_->Run();
    }
    if (prune) pruned = Prune();
    if (last != merged) {
      set_merged_->Bind(1, static_cast<std::int64_t>(slot));
      set_merged_->Bind(2, static_cast<std::int64_t>(last));
      set_merged_->Run();
    }
    commit_->Run();
  } catch (...) {
    // A failed step leaves its statement mid-way: ready them all again.
    for (auto* statement : Statements()) {
      if (*statement) (*statement)->Reset();
    }
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    latest_.clear();
    throw;
  }
  latest_.clear();
  return pruned;
}

SaveResult HistoryStore::Save(const StoredRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_ = "cannot store a record in";
  if (!spool_) Refuse(mode_ == Mode::kReadOnly ? "it is open for reading only" : "it is closed");
  if (record.record.size() > kSpoolMaxRecordBytes) {
    Refuse("a record of " + std::to_string(record.record.size()) + " bytes is more than the " +
           std::to_string(kSpoolMaxRecordBytes) + " a record may have");
  }
  if (record.time.size() > kSpoolMaxTimeBytes) {
    Refuse("a stored time of " + std::to_string(record.time.size()) + " bytes is more than the " +
           std::to_string(kSpoolMaxTimeBytes) + " it may have");
  }
  try {
    spool_->Append(record.device_id, record.type_code, record.time, record.record.data(),
                   record.record.size());
  } catch (const SpoolError& e) {
    Refuse(e.what());
  }

  SaveResult result;
  const auto now = options_.clock();
  const bool retention = options_.keep_days > 0 || options_.keep_rows > 0;
  const bool merge = (options_.merge_every_saves > 0 &&
                      static_cast<long long>(spool_->frames()) >= options_.merge_every_saves) ||
                     now - last_merge_ >= options_.merge_every || (retention && !merged_once_);
  try {
    if (merge) {
      result.pruned = Merge(spool_->slot(), spool_->data(), spool_->size(), retention);
      // The commit is synced: the spool's frames are in the file for good.
      spool_->Restart();
      merged_once_ = true;
      merge_failed_ = false;
      last_merge_ = last_sync_ = now;
      result.merged = true;
    } else if (now - last_sync_ >= options_.sync_period) {
      spool_->Sync();
      last_sync_ = now;
      result.synced = true;
    }
  } catch (const SpoolError& e) {
    // The record is not stored: its frame goes again.
    spool_->Withdraw();
    Refuse(e.what());
  } catch (...) {
    merge_failed_ = true;
    spool_->Withdraw();
    throw;
  }
  return result;
}

void HistoryStore::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!spool_) return;
  action_ = "cannot merge the spool " + spool_->path() + " into";
  std::string error;
  if (!merge_failed_) {
    try {
      if (spool_->frames() > 0) Merge(spool_->slot(), spool_->data(), spool_->size(), false);
      try {
        spool_->Remove();
      } catch (const SpoolError&) {
        // Every frame is merged: the next writer merges none and removes it.
      }
      spool_.reset();
      return;
    } catch (const StoreError& e) {
      error = e.what();
    }
  }
  try {
    spool_->Sync();
  } catch (const SpoolError& e) {
    if (error.empty()) error = action_ + " " + path_ + ": " + e.what();
  }
  spool_.reset();
  if (!error.empty()) throw StoreError(error + "; its records stay in it for the next run");
}

std::vector<HistoryStore::SpoolCopy> HistoryStore::CopySpools() {
  std::vector<SpoolCopy> copies;
  try {
    for (const SpoolName& name : FindSpools(path_)) {
      SpoolCopy copy;
      copy.slot = name.slot;
      copy.path = name.path;
      if (spool_ && name.slot == spool_->slot()) {
        // This process's own, which no one else writes to.
        copy.data = spool_->data();
        copy.size = spool_->size();
      } else if (auto bytes = ReadSpool(name.path)) {
        copy.bytes = std::move(*bytes);
        copy.data = copy.bytes.data();
        copy.size = copy.bytes.size();
      } else {
        continue;  // merged and removed since the folder was listed
      }
      copies.push_back(std::move(copy));
    }
  } catch (const SpoolError& e) {
    Refuse(e.what());
  }
  return copies;
}

std::vector<SpoolFrame> HistoryStore::Unmerged(const std::vector<SpoolCopy>& copies) {
  std::vector<std::vector<SpoolFrame>> lists;
  for (const SpoolCopy& copy : copies) {
    const std::uint64_t merged = MergedSeq(copy.slot);
    std::vector<SpoolFrame>& list = lists.emplace_back();
    try {
      FrameReader frames(copy.data, copy.size);
      SpoolFrame frame;
      while (frames.Next(frame)) {
        if (frame.seq > merged) list.push_back(frame);
      }
    } catch (const SpoolError& e) {
      Refuse("the spool " + copy.path + " " + e.what());
    }
  }
  // Each spool in its own order, the spools by stored time among them.
  std::vector<SpoolFrame> out;
  std::vector<std::size_t> next(lists.size(), 0);
  for (;;) {
    std::size_t best = lists.size();
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (next[i] == lists[i].size()) continue;
      if (best == lists.size() || lists[i][next[i]].time < lists[best][next[best]].time) best = i;
    }
    if (best == lists.size()) break;
    out.push_back(lists[best][next[best]++]);
  }
  return out;
}

namespace {

// The same rows as ForEach's query selects.
bool Selected(const SpoolFrame& frame, const HistoryFilter& filter) {
  return (filter.since.empty() || frame.time >= filter.since) &&
         (filter.until.empty() || frame.time <= filter.until) &&
         (!filter.data_id || frame.device_id == *filter.data_id);
}

StoredRecord FromFrame(const SpoolFrame& frame, std::int64_t row) {
  StoredRecord out;
  out.row = row;
  out.device_id = frame.device_id;
  out.type_code = frame.type_code;
  out.time.assign(frame.time.data(), frame.time.size());
  out.record.assign(frame.record, frame.record + frame.record_size);
  return out;
}

}  // namespace

std::optional<StoredRecord> HistoryStore::CachedRecord(std::uint32_t device_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_ = "cannot read database";
  const std::vector<SpoolCopy> copies = CopySpools();
  ReadSnapshot snapshot(*this);
  const std::vector<SpoolFrame> frames = Unmerged(copies);
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    if (frame->device_id == device_id) return FromFrame(*frame, 0);
  }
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
  // The spools first, then the snapshot: a frame merged meanwhile is in the
  // snapshot and passed over in the spool, and a spool removed meanwhile
  // was merged before.
  const std::vector<SpoolCopy> copies = CopySpools();
  ReadSnapshot snapshot(*this);
  const std::vector<SpoolFrame> frames = Unmerged(copies);
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (Selected(frames[i], filter)) selected.push_back(i);
  }
  // The frames are the newest: the last N take from them first.
  std::size_t first = 0;
  long long file_limit = filter.limit;
  if (filter.limit >= 0) {
    const auto wanted = static_cast<std::size_t>(filter.limit);
    first = selected.size() > wanted ? selected.size() - wanted : 0;
    file_limit = static_cast<long long>(wanted - (selected.size() - first));
  }

  if (file_limit != 0) {
    // Empty bounds and a missing data id select everything. Without a limit
    // the rows stream in id order; the last N are found from the end and
    // sorted again, N at most.
    static constexpr const char* kWhere =
        " WHERE (?1 = '' OR time >= ?1) AND (?2 = '' OR time <= ?2)"
        " AND (?3 IS NULL OR device_id = ?3)";
    const std::string sql =
        file_limit < 0 ? std::string("SELECT id, device_id, type_code, time, record FROM history") +
                             kWhere + " ORDER BY id"
                       : std::string(
                             "SELECT id, device_id, type_code, time, record FROM"
                             " (SELECT * FROM history") +
                             kWhere + " ORDER BY id DESC LIMIT ?4) ORDER BY id";
    Statement query(*this, sql.c_str());
    query.Bind(1, filter.since);
    query.Bind(2, filter.until);
    if (filter.data_id) query.Bind(3, static_cast<std::int64_t>(*filter.data_id));
    if (file_limit >= 0) query.Bind(4, static_cast<std::int64_t>(file_limit));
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
  if (first == selected.size()) return;
  // Frames not yet merged are numbered as the rows they are likely to become.
  Statement last_row(*this, "SELECT coalesce(max(id), 0) FROM history");
  last_row.Step();
  const std::int64_t base = last_row.Int(0);
  for (std::size_t i = first; i < selected.size(); ++i) {
    const std::size_t at = selected[i];
    if (!visit(FromFrame(frames[at], base + static_cast<std::int64_t>(at) + 1))) return;
  }
}

}  // namespace ups_host
