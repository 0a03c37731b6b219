#include "ups_host/history_store.h"

#include <sqlite3.h>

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

// A second writer (or a reader of the history) holds the lock only for one
// short transaction, so waiting a little is better than failing a poll round.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

class HistoryStore::Statement {
 public:
  Statement(HistoryStore& store, const char* sql) : store_(store) {
    if (sqlite3_prepare_v2(store.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      store.Fail("cannot use database");
    }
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
    store_.Fail("cannot use database");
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
    if (rc != SQLITE_OK) store_.Fail("cannot use database");
  }

  HistoryStore& store_;
  sqlite3_stmt* stmt_ = nullptr;
};

HistoryStore::HistoryStore(const std::string& path, Mode mode) : path_(path) {
  const int flags =
      mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  try {
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Fail("cannot open database");
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Reading the schema is the first access to the file, so a file that is
    // not a database is refused here rather than at the first poll round.
    if (mode == Mode::kReadWrite) Execute(kSchema);
    // A table of the same name but another shape is refused too.
    Statement history(*this, "SELECT id, device_id, type_code, time, record FROM history WHERE 0");
    history.Step();
    Statement cache(*this, "SELECT device_id, type_code, time, record FROM cache WHERE 0");
    cache.Step();
  } catch (...) {
    sqlite3_close_v2(db_);
    throw;
  }
}

HistoryStore::~HistoryStore() {
  append_history_.reset();
  replace_cache_.reset();
  sqlite3_close_v2(db_);
}

void HistoryStore::Execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot use database");
}

void HistoryStore::Fail(const std::string& what) {
  std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  throw StoreError(what + " " + path_ + ": " + reason);
}

void HistoryStore::Write(Statement& statement, const StoredRecord& record) {
  statement.Reset();
  statement.Bind(1, record.device_id);
  statement.Bind(2, record.type_code);
  statement.Bind(3, record.time);
  statement.Bind(4, record.record);
  statement.Step();
  statement.Reset();
}

void HistoryStore::Save(const StoredRecord& record) {
  // Prepared once and reused: every poll round saves a record.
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
  Execute("BEGIN IMMEDIATE");
  try {
    Write(*append_history_, record);
    Write(*replace_cache_, record);
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::optional<StoredRecord> HistoryStore::CachedRecord(std::uint32_t device_id) {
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
  Statement query(*this,
                  "SELECT id, device_id, type_code, time, record FROM"
                  " (SELECT * FROM history ORDER BY id DESC LIMIT ?1) ORDER BY id");
  query.Bind(1, static_cast<std::int64_t>(limit));
  std::vector<StoredRecord> rows;
  while (query.Step()) {
    StoredRecord row;
    row.row = query.Int(0);
    row.device_id = static_cast<std::uint32_t>(query.Int(1));
    row.type_code = static_cast<int>(query.Int(2));
    row.time = query.Text(3);
    row.record = query.Blob(4);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ups_host
