// The host's history and cache in one SQLite file.
//
//   history(id, device_id, type_code, time, record)  every record saved, in order
//   cache(device_id, type_code, time, record)        the last one per device
//
// Each record is written in one transaction that appends the history row and
// replaces the cache entry, so a crash loses no stored record and the cache
// never runs ahead of the history.
#pragma once

#include <cstdint>
#include <memory>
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
  std::uint32_t device_id = 0;
  int type_code = 0;
  std::string time;  // local time of the poll round, "YYYY-MM-DD HH:MM:SS"
  std::vector<std::uint8_t> record;
};

class HistoryStore {
 public:
  enum class Mode { kReadWrite, kReadOnly };

  // Throws StoreError naming the file and SQLite's reason when the file
  // cannot be opened or is not a database of this schema.
  HistoryStore(const std::string& path, Mode mode);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Appends to the history and replaces the device's cache entry. Throws
  // StoreError; the transaction is then rolled back whole.
  void Save(const StoredRecord& record);

  std::optional<StoredRecord> CachedRecord(std::uint32_t device_id);

  // The last `limit` history rows (all when `limit` is negative), oldest first.
  std::vector<StoredRecord> History(long long limit);

 private:
  class Statement;

  void Execute(const char* sql);
  void Write(Statement& statement, const StoredRecord& record);
  [[noreturn]] void Fail(const std::string& what);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> append_history_;
  std::unique_ptr<Statement> replace_cache_;
};

}  // namespace ups_host
