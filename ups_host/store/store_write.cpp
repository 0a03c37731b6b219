#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ups_host/store/history_store.h"
#include "ups_host/store/history_time.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {

// One record waiting for its commit, and what became of it.
struct HistoryStore::Pending {
  const StoredRecord* record = nullptr;
  bool done = false;
  std::string error;
  std::int64_t pruned = 0;
};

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
  if (::statvfs(DatabaseFolder(path_).c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    sync_error_ = "cannot sync the log of " + path_ + ": the file system turned read-only";
    throw StoreError(sync_error_);
  }
}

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

}  // namespace ups_host
