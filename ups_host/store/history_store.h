// Room store/: the history store, where its file lives and how its times
// read. May use output/.
//
// The host's history and cache: an SQLite file, and beside it a spool per
// writing process of the records not yet merged into the file.
//
//   history(id, device_id, type_code, time, record)  every record saved, in order;
//                                                    device_id is the unit's data id
//   cache(device_id, type_code, time, record)        the last one per unit
//   spool(id, merged_seq)                            per spool slot, the last frame
//                                                    merged into the tables above
//
// A Save appends a frame to this process's spool (history_spool.h): a copy
// into the page cache, no system call. Now and then (StoreOptions::
// merge_every_saves records or merge_every) a Save merges the spool's
// frames in one transaction: their history rows, the units' cache entries,
// retention, and the spool's merged sequence number, so that a crash
// between the commit and the spool never stores a frame twice or loses it.
// The commit is synced; then the spool starts over.
//
// Durability: a frame in the spool survives the death of the process (even
// kill -9) and is merged by the next writer, which merges every spool whose
// writer is gone before it starts. The spool is synced by the first Save
// once StoreOptions::sync_period has passed since the last sync or merge, so
// a power cut takes at most that; a torn frame is found by its CRC and
// ignored with everything after it. SQLite's log checksums keep a power cut
// from corrupting the file.
//
// Reading (History, ForEach, CachedRecord) sees the file's rows and every
// spool's frames not yet merged, whoever wrote them: the spools are read
// before the file's read snapshot is taken, so a merge or a removal meanwhile
// shows each record once.
//
// Thread-safe: one internal mutex serialises every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ups_host/store/history_spool.h"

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
  bool merged = false;      // the spool was merged into the file
  bool synced = false;      // the spool was synced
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
  // A Save merges the spool into the file when this many records (0: no
  // count) or this much time came since the last merge; with retention,
  // also the first Save, and each merge in a Save prunes.
  long long merge_every_saves = 1000;
  std::chrono::seconds merge_every{60};
  // At most this long between syncs of the spool while records come in.
  std::chrono::seconds sync_period{30};
  int busy_timeout_ms = 5000;
  // Test hooks: a file that can grow to at most this many pages, a spool to
  // at most this many bytes (0: no limit); frames written with pwrite, as
  // where the spool cannot be mapped; the clock of the merge and sync periods.
  long long max_page_count = 0;
  std::size_t max_spool_bytes = 0;
  bool spool_by_write = false;
  std::chrono::steady_clock::time_point (*clock)() = &std::chrono::steady_clock::now;
};

class HistoryStore {
 public:
  enum class Mode { kReadWrite, kReadOnly };

  // The schema version this program writes (SQLite's user_version). Files of
  // version 0 and 1 (without the spool table) are taken and, for writing,
  // brought up to it; a newer version is refused.
  static constexpr int kSchemaVersion = 2;

  // Throws StoreError, naming the file and the cause, when the file cannot be
  // opened, is not a database of this schema, is corrupt, is of a newer
  // schema, or (kReadWrite) cannot be written, its orphan spools cannot be
  // merged or this process's spool cannot be made. An empty path or
  // ":memory:" (SQLite's private databases, gone at exit) is refused.
  HistoryStore(const std::string& path, Mode mode, const StoreOptions& options = {});
  // Closes as Close does, without a word on failure.
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Stores a record: in the spool, and with the merge when due in the file's
  // history and the unit's cache entry. Throws StoreError with the cause (a
  // record too large, no space for the spool, a sync or a merge that failed:
  // disk full, I/O error, locked past the busy timeout); the record is then
  // not stored, the file is intact and every record stored before is kept,
  // in the spool when not in the file.
  SaveResult Save(const StoredRecord& record);

  // Merges this process's spool into the file and removes it. Throws
  // StoreError when the merge fails; the spool is then synced and stays,
  // for the next writer to merge. After a Save's merge failed, no merge is
  // tried again: the spool stays without a word. Reading works on after it.
  void Close();

  // The unit's last record: the newest of the spools' frames not yet
  // merged, else the file's cache entry.
  std::optional<StoredRecord> CachedRecord(std::uint32_t device_id);

  // The last `limit` history rows (all when `limit` is negative), oldest first.
  std::vector<StoredRecord> History(long long limit);
  // The rows the filter selects, oldest first.
  std::vector<StoredRecord> History(const HistoryFilter& filter);
  // The same rows handed one at a time to `visit` (false stops), so that a
  // long history is never held in memory whole. `visit` must not call the store.
  void ForEach(const HistoryFilter& filter, const std::function<bool(const StoredRecord&)>& visit);

  const std::string& path() const { return path_; }
  // This process's spool, while the store writes.
  std::string spool_path() const { return spool_ ? spool_->path() : std::string(); }

 private:
  class Statement;
  class ReadSnapshot;
  struct SpoolCopy;

  void Open(Mode mode);
  void MergeOrphans();
  void StartSpool();
  // The last frame of spool `slot` merged into the file; 0 when none.
  std::uint64_t MergedSeq(unsigned slot);
  std::int64_t Merge(unsigned slot, const std::uint8_t* data, std::size_t size, bool prune);
  // Every prepared statement, to ready or finalise them all.
  std::array<std::unique_ptr<Statement>*, 8> Statements();
  void ResetStatements();
  // Before the read snapshot: every spool's bytes as they are now.
  std::vector<SpoolCopy> CopySpools();
  // In the read snapshot: the spools' frames not yet merged, in order.
  std::vector<SpoolFrame> Unmerged(const std::vector<SpoolCopy>& copies);
  void Execute(const char* sql);
  void SetSynchronous(bool full);
  void CheckIntegrity();
  void CheckSchema();
  void CreateSchema();
  std::int64_t Prune();
  [[noreturn]] void Fail();
  [[noreturn]] void Refuse(const std::string& cause);

  std::string path_;
  Mode mode_;
  StoreOptions options_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  // What a failure is reported as ("cannot store a record in", ...).
  std::string action_ = "cannot open database";
  bool has_spool_table_ = false;
  std::unique_ptr<Statement> begin_;
  std::unique_ptr<Statement> commit_;
  std::unique_ptr<Statement> merged_seq_;
  std::unique_ptr<Statement> append_history_;
  std::unique_ptr<Statement> replace_cache_;
  std::unique_ptr<Statement> set_merged_;
  std::unique_ptr<Statement> prune_days_;
  std::unique_ptr<Statement> prune_rows_;
  std::unique_ptr<SpoolWriter> spool_;
  bool merged_once_ = false;
  bool merge_failed_ = false;
  std::chrono::steady_clock::time_point last_merge_{};
  std::chrono::steady_clock::time_point last_sync_{};
  // A merge's latest frame per unit, kept for the next merge's use.
  std::vector<SpoolFrame> latest_;
};

}  // namespace ups_host
