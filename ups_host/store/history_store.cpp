#include "ups_host/store/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ups_host/store/output_file.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {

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
      sqlite3_close_v2(db_);
      db_ = nullptr;
      notes_.clear();
      if (!busy || std::chrono::steady_clock::now() >= give_up) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  action_ = "cannot use database";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const int fd = ::open((path + suffix).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    MarkInUse(fd);
    marks_.push_back(fd);
  }
  // Syncs and checks on time, whatever the callers do.
  if (mode == Mode::kReadWrite) keeper_ = std::thread([this] { Keep(); });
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
  prune_cut_.reset();
  prune_rows_.reset();
  prune_keep_.reset();
  copy_cache_.reset();
  sqlite3_close_v2(db_);
  for (const int fd : marks_) ::close(fd);
}

void HistoryStore::Execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail();
}

int HistoryStore::UserVersion() {
  Statement query(*this, "PRAGMA user_version");
  query.Step();
  return static_cast<int>(query.Int(0));
}

const char* HistoryStore::SynchronousPragma() const {
  return options_.sync_every.count() == 0 ? "PRAGMA synchronous = FULL"
                                          : "PRAGMA synchronous = NORMAL";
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

Durability HistoryStore::durability() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Durability out;
  // The last sync counts only if the file system is still writable now, or
  // a commit after it was written.
  const bool writable = sync_error_.empty() && FileSystemWritable(path_).value_or(false);
  out.unsynced = committed_ - (writable ? synced_count_ : confirmed_count_);
  out.synced_at = writable ? synced_at_ : confirmed_at_;
  out.file_lost = file_lost_;
  out.kept_as = kept_as_;
  out.keep_error = keep_error_;
  return out;
}

std::string HistoryStore::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

}  // namespace ups_host
