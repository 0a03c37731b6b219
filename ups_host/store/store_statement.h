// Within the store: a prepared statement of its connection, and the folder
// of its file. Every statement's failure throws StoreError through the
// store's Fail, naming the file and what was being done.
#pragma once

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ups_host/store/history_store.h"
#include "ups_host/store/history_time.h"

namespace ups_host {

// The folder a database path names its file in.
inline std::string DatabaseFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the file system holding a database's file is writable now; empty
// when statvfs cannot tell. A file system that turned read-only (ext4 on a
// failing disk) answers a sync with success and writes nothing.
inline std::optional<bool> FileSystemWritable(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(DatabaseFolder(path).c_str(), &fs) != 0) return std::nullopt;
  return (fs.f_flag & ST_RDONLY) == 0;
}

// From schema 8 a history row is kept compactly in history_rows, and the
// view `history` shows it with the columns earlier versions kept:
//   time       the wall-clock seconds (WallSeconds), or the text when it is
//              no real time
//   flags      the eight status characters as a number, bit 7 first
//              ("10001001" is 137), or the text when it is not eight 0/1
//   source     0 "line", 1 "cache" (other text as it is)
//   device_id  NULL: its run's
//   type_code  NULL: 5035, the status record's
// These give the view's columns in SQL; a reader decodes them once, in
// C++ (RowTime, RowFlags, RowSource).
constexpr const char* kTimeText =
    "CASE typeof(time) WHEN 'integer' THEN datetime(time, 'unixepoch') ELSE time END";
constexpr const char* kFlagsText =
    "CASE typeof(flags) WHEN 'integer' THEN printf('%d%d%d%d%d%d%d%d', flags >> 7 & 1,"
    " flags >> 6 & 1, flags >> 5 & 1, flags >> 4 & 1, flags >> 3 & 1, flags >> 2 & 1,"
    " flags >> 1 & 1, flags & 1) ELSE flags END";
constexpr const char* kSourceText =
    "CASE source WHEN 0 THEN 'line' WHEN 1 THEN 'cache' ELSE source END";
constexpr const char* kRunUnit = "(SELECT r.device_id FROM runs r WHERE r.id = h.run_id)";

// The number of eight 0/1 status characters; nothing for another text.
inline std::optional<std::int64_t> FlagsNumber(std::string_view bits) {
  if (bits.size() != 8) return std::nullopt;
  std::int64_t number = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') return std::nullopt;
    number = number * 2 + (c - '0');
  }
  return number;
}

// A compact column read back as the text it stands for.
inline std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}
inline std::string RowTime(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return ColumnText(stmt, column);
  return WallTime(sqlite3_column_int64(stmt, column));
}
inline std::string RowFlags(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return ColumnText(stmt, column);
  const std::int64_t number = sqlite3_column_int64(stmt, column);
  std::string bits(8, '0');
  for (int bit = 0; bit < 8; ++bit) {
    if (((number >> bit) & 1) != 0) bits[7 - bit] = '1';
  }
  return bits;
}
inline std::string RowSource(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return ColumnText(stmt, column);
  const std::int64_t code = sqlite3_column_int64(stmt, column);
  return code == 0 ? "line" : code == 1 ? "cache" : std::to_string(code);
}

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
  // Every byte of the text, a NUL within it too.
  std::string Text(int column) {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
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

// The connection is used by one thread at a time: the one holding it.
class HistoryStore::Connection {
 public:
  explicit Connection(HistoryStore& store) : store_(store), lock_(store.mutex_) {
    store_.TakeConnection(lock_);
    lock_.unlock();
  }
  ~Connection() {
    lock_.lock();
    store_.GiveConnection(lock_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  HistoryStore& store_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace ups_host
