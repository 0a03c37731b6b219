// The host's history and cache in one SQLite file.
//
//   history(id, device_id, type_code, time, record)  every record saved, in order;
//                                                    device_id is the unit's data id
//   cache(device_id, type_code, time, record)        the last one per unit
//
// Each record is written in one transaction that appends the history row and
// replaces the cache entry (and, now and then, prunes old rows), so the cache
// never runs ahead of the history.
//
// Durability: the file is in write-ahead-log mode with synchronous=NORMAL.
// A record is in the log once Save returns, so a crash of the process (even
// kill -9) loses nothing Save stored; SQLite's log checksums keep a power cut
// from corrupting the file. The log is synced at checkpoints and, to bound
// what a power cut can take, by the first commit once
// StoreOptions::sync_period has passed since the last sync.
//
// Thread-safe: one internal mutex serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ups_host {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StoredRecord {
  std::int64_t row = 0;
  std::uint32_t device_id = 0;  // the unit's data id
  int type_code = 0;
  std::string time;  // local time of the poll round, "YYYY-MM-DD HH:MM:SS"
  std::vector<std::uint8_t> record;
};

// What one Save did besides storing the record.
struct SaveResult {
  std::int64_t pruned = 0;  // history rows removed by retention in this Save
};

// Which history rows a query returns; empty bounds are open.
struct HistoryFilter {
  std::string since;  // "YYYY-MM-DD HH:MM:SS", inclusive
  std::string until;  // inclusive
  std::optional<std::uint32_t> data_id;
  long long limit = -1;  // the last N of the selection; negative: all
};

struct StoreOptions {
  // Retention: rows older than this many days (local time) go; 0 keeps all.
  double keep_days = 0;
  // Retention: only the newest N rows stay; 0 keeps all.
  long long keep_rows = 0;
  // Retention runs in a Save when this many Saves or this much time passed
  // since it last ran (and in the first Save).
  long long prune_every_saves = 1000;
  std::chrono::seconds prune_every{60};
  // At most this long between syncs of the log while records come in.
  std::chrono::seconds sync_period{30};
  int busy_timeout_ms = 5000;
  // Test hook: a file that can grow to at most this many pages (0: no limit).
  long long max_page_count = 0;
};

class HistoryStore {
 public:
  enum class Mode { kReadWrite, kReadOnly };

  // The schema version this program writes (SQLite's user_version). Files of
  // version 0 with the same tables (written before versions were kept) are
  // accepted; a newer version is refused.
  static constexpr int kSchemaVersion = 1;

  // Throws StoreError, naming the file and the cause, when the file cannot be
  // opened, is not a database of this schema, is corrupt, is of a newer
  // schema, or (kReadWrite) cannot be written. An empty path or ":memory:"
  // (SQLite's private databases, gone at exit) is refused.
  HistoryStore(const std::string& path, Mode mode, const StoreOptions& options = {});
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Appends to the history and replaces the unit's cache entry. Throws
  // StoreError with the cause (disk full, I/O error, locked past the busy
  // timeout); the transaction is then rolled back whole and the file holds
  // every record stored before.
  SaveResult Save(const StoredRecord& record);

  std::optional<StoredRecord> CachedRecord(std::uint32_t device_id);

  // The last `limit` history rows (all when `limit` is negative), oldest first.
  std::vector<StoredRecord> History(long long limit);
  // The rows the filter selects, oldest first.
  std::vector<StoredRecord> History(const HistoryFilter& filter);
  // The same rows handed one at a time to `visit` (false stops), so that a
  // long history is never held in memory whole. `visit` must not call the store.
  void ForEach(const HistoryFilter& filter, const std::function<bool(const StoredRecord&)>& visit);

  const std::string& path() const { return path_; }

 private:
  class Statement;

  void Open(Mode mode);
  void Execute(const char* sql);
  void SetSynchronous(bool full);
  void CheckIntegrity();
  void CheckSchema();
  void CreateSchema();
  bool PruneDue();
  std::int64_t Prune();
  [[noreturn]] void Fail();
  [[noreturn]] void Refuse(const std::string& cause);

  std::string path_;
  StoreOptions options_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  // What a failure is reported as ("cannot store a record in", ...).
  const char* action_ = "cannot open database";
  std::unique_ptr<Statement> begin_;
  std::unique_ptr<Statement> commit_;
  std::unique_ptr<Statement> append_history_;
  std::unique_ptr<Statement> replace_cache_;
  std::unique_ptr<Statement> prune_days_;
  std::unique_ptr<Statement> prune_rows_;
  long long saves_since_prune_ = 0;
  std::chrono::steady_clock::time_point last_prune_{};
  bool pruned_once_ = false;
  std::chrono::steady_clock::time_point last_sync_{};
};

}  // namespace ups_host
