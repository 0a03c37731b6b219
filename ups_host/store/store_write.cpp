#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ups_host/store/history_store.h"
#include "ups_host/store/history_time.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {
namespace {

// How a sync that a reader held back starts: not a failure, tried again.
constexpr const char* kHeldBack = "held back: ";

// How long a commit waits for the records of the other units of a poll
// (their polls keep to one grid, see PollLoop::Run). A unit is waited for
// when it saved lately, but not just now: then its record of this poll is
// in already (or it saves in a thread with the others, or polls faster).
constexpr std::chrono::milliseconds kGatherWindow{20};
constexpr std::chrono::seconds kRecentSave{10};
constexpr std::chrono::milliseconds kJustSaved{100};

}  // namespace

// One change waiting for its transaction, and what became of it: a record,
// or a statement of a run or an event.
struct HistoryStore::Change {
  const StoredRecord* record = nullptr;
  std::function<void()> apply;
  const char* action = "cannot store a record in";  // how its failure starts
  bool done = false;
  std::string error;
  std::int64_t pruned = 0;
};

void HistoryStore::TakeConnection(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !connection_taken_; });
  connection_taken_ = true;
}

void HistoryStore::GiveConnection(std::unique_lock<std::mutex>&) {
  connection_taken_ = false;
  changed_.notify_all();
}

// Removes the rows retention lets go: those before the first row kept.
// A unit's newest row not yet copied to the cache table is copied first.
std::int64_t HistoryStore::Prune() {
  if (!prune_cut_) {
    // Rows are appended in time order, so the oldest row still kept is the
    // first one at or after the cutoff; ids grow by one per row and only
    // the oldest rows are ever removed.
    prune_cut_ = std::make_unique<Statement>(
        *this,
        "SELECT max(CASE WHEN ?1 = '' THEN 0 ELSE coalesce("
        "(SELECT id FROM history WHERE time >= ?1 ORDER BY id LIMIT 1),"
        " (SELECT max(id) + 1 FROM history_rows)) END,"
        " CASE WHEN ?2 <= 0 THEN 0 ELSE (SELECT max(id) FROM history_rows) - ?2 + 1 END)");
    prune_rows_ = std::make_unique<Statement>(*this, "DELETE FROM history_rows WHERE id < ?1");
    // A unit whose every row goes, and whose newest is newer than its cache
    // row (or that has none: a host killed before it copied any, another
    // host's perhaps), keeps that row in the cache table.
    prune_keep_ = std::make_unique<Statement>(
        *this,
        "INSERT OR REPLACE INTO cache (device_id, type_code, time, record, run_id, row_id)"
        " SELECT device_id, type_code, time, record, run_id, id FROM history h"
        " WHERE id IN (SELECT max(id) FROM history WHERE id < ?1 GROUP BY device_id)"
        " AND NOT EXISTS (SELECT 1 FROM history n WHERE n.id >= ?1 AND n.device_id = h.device_id)"
        " AND h.id > coalesce((SELECT row_id FROM cache c WHERE c.device_id = h.device_id), 0)");
  }
  std::string cutoff;
  if (options_.keep_days > 0) {
    const auto age = static_cast<std::time_t>(options_.keep_days * 86400.0);
    cutoff = StoredTime(std::time(nullptr) - age);
  }
  prune_cut_->Bind(1, cutoff);
  prune_cut_->Bind(2, static_cast<std::int64_t>(options_.keep_rows));
  const std::int64_t cut = prune_cut_->Step() ? prune_cut_->Int(0) : 0;
  prune_cut_->Reset();
  if (cut <= 1) return 0;
  const bool uncopied = std::any_of(cache_rows_.begin(), cache_rows_.end(),
                                    [cut](const auto& entry) { return entry.second < cut; });
  if (uncopied) CopyCacheRows();
  prune_keep_->Bind(1, cut);
  prune_keep_->Run();
  prune_rows_->Bind(1, cut);
  prune_rows_->Run();
  return sqlite3_changes(db_);
}

// The row kept compactly (see kTimeText): what the view shows it as is what
// was given.
void HistoryStore::Store(const StoredRecord& r) {
  if (!append_history_) {
    append_history_ = std::make_unique<Statement>(
        *this,
        "INSERT INTO history_rows (device_id, type_code, time, record, source, run_id, flags,"
        " note) VALUES (CASE WHEN ?1 IS (SELECT device_id FROM runs WHERE id = ?6) THEN NULL"
        " ELSE ?1 END, nullif(?2, 5035), ?3, ?4, ?5, ?6, ?7, ?8)");
  }
  append_history_->Bind(1, static_cast<std::int64_t>(r.device_id));
  append_history_->Bind(2, static_cast<std::int64_t>(r.type_code));
  if (const auto seconds = WallSeconds(r.time)) {
    append_history_->Bind(3, *seconds);
  } else {
    append_history_->BindView(3, r.time);
  }
  append_history_->BindView(4, r.record.data(), r.record.size());
  // What is not known stays NULL.
  if (r.source == "line" || r.source == "cache") {
    append_history_->Bind(5, std::int64_t{r.source == "line" ? 0 : 1});
  } else if (!r.source.empty()) {
    append_history_->BindView(5, r.source);
  }
  if (r.run_id > 0) append_history_->Bind(6, r.run_id);
  if (const auto flags = FlagsNumber(r.status_bits)) {
    append_history_->Bind(7, *flags);
  } else if (!r.status_bits.empty()) {
    append_history_->BindView(7, r.status_bits);
  }
  if (!r.note.empty()) append_history_->BindView(8, r.note);
  append_history_->Run();
}

void HistoryStore::Commit(const std::vector<Change*>& batch) {
  // Prepared once and reused: every commit runs them.
  if (!begin_) begin_ = std::make_unique<Statement>(*this, "BEGIN IMMEDIATE");
  if (!commit_) commit_ = std::make_unique<Statement>(*this, "COMMIT");
  long long records = 0;
  const bool carries_sync = SyncDueSoon(std::any_of(
      batch.begin(), batch.end(), [](const Change* change) { return change->record != nullptr; }));
  const std::time_t began = std::time(nullptr);
  try {
    action_ = batch.front()->action;
    if (carries_sync) Execute("PRAGMA synchronous = FULL");
    begin_->Run();
    for (Change* change : batch) {
      action_ = change->action;
      if (change->record == nullptr) {
        change->apply();
        continue;
      }
      Store(*change->record);
      NoteCacheRow(change->record->device_id, sqlite3_last_insert_rowid(db_));
      ++records;
    }
    if (records > 0 && (options_.keep_days > 0 || options_.keep_rows > 0)) {
      batch.front()->pruned = Prune();
    }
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
    for (auto* statement : {&begin_, &commit_, &append_history_, &prune_cut_, &prune_rows_,
                          &prune_keep_}) {
      if (*statement) (*statement)->Reset();
    }
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (carries_sync) sqlite3_exec(db_, SynchronousPragma(), nullptr, nullptr, nullptr);
    throw;
  }
  // The commit is made: a pragma that fails now costs syncs, not records.
  if (carries_sync) sqlite3_exec(db_, SynchronousPragma(), nullptr, nullptr, nullptr);
  // As after the timer thread's sync (SyncLog): a read-only file system
  // may have taken none of it, and then no later sync counts either; the
  // timer thread says so when the sync is due.
  const bool carried = carries_sync && FileSystemWritable(path_).value_or(true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (carries_sync && !carried) {
    sync_error_ = "cannot sync the log of " + path_ + ": the file system turned read-only";
  }
  // This commit wrote after the last sync returned: the disk took it.
  confirmed_count_ = synced_count_;
  confirmed_at_ = synced_at_;
  if (records == 0 && !carried) return;
  const auto now = std::chrono::steady_clock::now();
  if (committed_ == synced_count_) first_unsynced_ = now;
  if (records > 0) last_records_at_ = now;
  committed_ += records;
  if (carried || options_.sync_every.count() == 0) {
    // Synced by the commit itself (synchronous = FULL), with every commit
    // before it.
    synced_count_ = committed_;
    synced_at_ = options_.sync_every.count() == 0 ? std::time(nullptr) : began;
    return;
  }
  changed_.notify_all();  // the timer thread: a sync is now due at a time
}

// With the connection held: a sync is due within sync_ahead, or (with
// every record synced) the records come too far apart for the next commit
// to carry this one's sync; and one that comes with a commit counts (none
// failed before).
bool HistoryStore::SyncDueSoon(bool with_records) const {
  if (options_.sync_every.count() == 0 || !sync_error_.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (committed_ == synced_count_) {
    return with_records && committed_ > 0 &&
           now + options_.sync_ahead >= last_records_at_ + options_.sync_every;
  }
  return now + options_.sync_ahead >= first_unsynced_ + options_.sync_every;
}

void HistoryStore::Write(Change& change) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!failure_.empty()) throw StoreError(failure_);
  if (closed_ || mode_ == Mode::kReadOnly) {
    throw StoreError(change.action + (" " + path_) + ": " +
                     (mode_ == Mode::kReadOnly ? "it is open for reading only" : "it is closed"));
  }
  queue_.push_back(&change);
  if (change.record != nullptr) {
    const auto now = std::chrono::steady_clock::now();
    const auto unit = std::find_if(unit_saves_.begin(), unit_saves_.end(), [&](const auto& u) {
      return u.first == change.record->device_id;
    });
    if (unit != unit_saves_.end()) {
      unit->second = now;
    } else {
      unit_saves_.emplace_back(change.record->device_id, now);
    }
    arrived_.notify_one();
  }
  // Whoever takes the connection first commits everything queued by then:
  // the changes that came while a transaction ran go together in the next.
  changed_.wait(lock, [this, &change] { return change.done || !connection_taken_; });
  if (!change.done) {
    connection_taken_ = true;
    if (change.record != nullptr) GatherRecords(lock);
    std::vector<Change*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    std::string error = failure_;
    lock.unlock();
    if (error.empty()) {
      try {
        Commit(batch);
      } catch (const StoreError& e) {
        error = e.what();
      }
    }
    lock.lock();
    if (!error.empty() && failure_.empty()) failure_ = error;
    for (Change* c : batch) {
      c->done = true;
      c->error = error;
    }
    GiveConnection(lock);
  }
  if (!change.error.empty()) throw StoreError(change.error);
}

void HistoryStore::GatherRecords(std::unique_lock<std::mutex>& lock) {
  const auto now = std::chrono::steady_clock::now();
  const auto awaited = static_cast<std::size_t>(
      std::count_if(unit_saves_.begin(), unit_saves_.end(), [&](const auto& unit) {
        return now - unit.second < kRecentSave && now - unit.second >= kJustSaved;
      }));
  if (awaited == 0) return;
  const auto queued = [this] {
    return static_cast<std::size_t>(std::count_if(
        queue_.begin(), queue_.end(), [](const Change* c) { return c->record != nullptr; }));
  };
  const std::size_t wanted = queued() + awaited;
  arrived_.wait_until(lock, now + kGatherWindow,
                      [&] { return queued() >= wanted || closed_ || !failure_.empty(); });
}

SaveResult HistoryStore::Save(const StoredRecord& record) {
  Change change;
  change.record = &record;
  Write(change);
  SaveResult result;
  result.pruned = change.pruned;
  return result;
}

void HistoryStore::NoteCacheRow(std::uint32_t device_id, std::int64_t row) {
  for (auto& entry : cache_rows_) {
    if (entry.first == device_id) {
      entry.second = row;
      return;
    }
  }
  cache_rows_.emplace_back(device_id, row);
}

// Within a transaction: each unit's newest row into the cache table.
void HistoryStore::CopyCacheRows() {
  if (!copy_cache_) {
    copy_cache_ = std::make_unique<Statement>(
        *this,
        "INSERT OR REPLACE INTO cache (device_id, type_code, time, record, run_id, row_id)"
        " SELECT device_id, type_code, time, record, run_id, id FROM history WHERE id = ?1");
  }
  for (const auto& entry : cache_rows_) {
    copy_cache_->Bind(1, entry.second);
    copy_cache_->Run();
  }
  cache_rows_.clear();
}

// The cache entries in a transaction of their own, synced as it commits:
// the sync of every commit before it. False when there was none to write.
bool HistoryStore::SyncByCacheRows() {
  if (cache_rows_.empty()) return false;
  Execute("PRAGMA synchronous = FULL");
  try {
    Execute("BEGIN IMMEDIATE");
    CopyCacheRows();
    Execute("COMMIT");
  } catch (...) {
    if (copy_cache_) copy_cache_->Reset();
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, SynchronousPragma(), nullptr, nullptr, nullptr);
    throw;
  }
  Execute(SynchronousPragma());
  return true;
}

void HistoryStore::SyncLog(bool may_write) {
  // After a failed sync the pages it did not write may be gone, and the
  // kernel says so only once: a later sync that succeeds proves nothing.
  if (!sync_error_.empty()) throw StoreError(sync_error_);
  bool synced = false;
  try {
    synced = may_write && SyncByCacheRows();
  } catch (const StoreError& e) {
    sync_error_ = e.what();
    throw;
  }
  if (!synced) {
    // Nothing to write (or no write allowed): a checkpoint syncs the log
    // before it copies it into the file. A reader's snapshot can hold back
    // the whole copy, and with it the sync; then nothing counts as synced.
    int log_frames = 0;
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY) {
      const int error = sqlite3_system_errno(db_);
      sync_error_ = "cannot sync the log of " + path_ + ": " + sqlite3_errmsg(db_) +
                    (error != 0 ? std::string(" (") + std::strerror(error) + ")" : "");
      throw StoreError(sync_error_);
    }
    if (rc != SQLITE_OK || copied < log_frames) {
      throw StoreError(kHeldBack + ("a reader holds the log of " + path_));
    }
  }
  if (!FileSystemWritable(path_).value_or(true)) {
    sync_error_ = "cannot sync the log of " + path_ + ": the file system turned read-only";
    throw StoreError(sync_error_);
  }
}

// With the connection held: the cache entries and the sync when due, the
// file's check when due. Throws StoreError.
void HistoryStore::Maintain(bool sync, bool watch, bool may_write) {
  if (watch) {
    const std::string moved = Moved();
    if (!moved.empty()) KeepInTheOpenFile(moved);
  }
  if (!sync) return;
  long long count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = committed_;
  }
  const std::time_t began = std::time(nullptr);
  action_ = "cannot sync the log of";
  SyncLog(may_write);
  std::lock_guard<std::mutex> lock(mutex_);
  synced_count_ = std::max(synced_count_, count);
  synced_at_ = began;
  if (committed_ > synced_count_) first_unsynced_ = std::chrono::steady_clock::now();
}

void HistoryStore::Keep() {
  using Clock = std::chrono::steady_clock;
  auto next_watch = Clock::now() + options_.watch_every;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closed_ && failure_.empty()) {
    const bool unsynced = committed_ > synced_count_ && options_.sync_every.count() > 0;
    const auto next_sync =
        unsynced ? first_unsynced_ + options_.sync_every : Clock::time_point::max();
    const auto wake = std::min(next_watch, next_sync);
    changed_.wait_until(lock, wake);
    if (closed_ || !failure_.empty()) break;
    const auto now = Clock::now();
    const bool watch = now >= next_watch;
    const bool sync = committed_ > synced_count_ && options_.sync_every.count() > 0 &&
                      now >= first_unsynced_ + options_.sync_every;
    if (!watch && !sync) continue;
    TakeConnection(lock);
    lock.unlock();
    std::string error;
    bool held_back = false;
    try {
      Maintain(sync, watch, true);
    } catch (const StoreError& e) {
      error = e.what();
      held_back = error.rfind(kHeldBack, 0) == 0;
    }
    lock.lock();
    GiveConnection(lock);
    if (watch) next_watch = Clock::now() + options_.watch_every;
    if (held_back) {
      // Tried again soon; the records wait unsynced, and are counted so.
      first_unsynced_ = Clock::now() - options_.sync_every + std::chrono::milliseconds(100);
      continue;
    }
    if (!error.empty() && failure_.empty()) {
      failure_ = error;
      if (options_.on_failure) {
        lock.unlock();
        options_.on_failure(error);
        lock.lock();
      }
    }
  }
}

void HistoryStore::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || mode_ == Mode::kReadOnly) return;
  closed_ = true;
  changed_.notify_all();
  lock.unlock();
  if (keeper_.joinable()) keeper_.join();
  lock.lock();
  TakeConnection(lock);
  const bool failed = !failure_.empty();
  const bool unsynced = committed_ > synced_count_;
  lock.unlock();
  std::string error;
  try {
    if (!failed) {
      Maintain(unsynced || !cache_rows_.empty(), true, true);
    } else if (unsynced) {
      // A store that failed still syncs what it committed before, if it
      // can (not after a failed write or sync: see SyncLog).
      Maintain(true, false, false);
    }
  } catch (const StoreError& e) {
    // A sync a reader held back leaves its records counted as unsynced.
    if (std::string(e.what()).rfind(kHeldBack, 0) != 0) error = e.what();
  }
  lock.lock();
  GiveConnection(lock);
  if (!error.empty() && failure_.empty()) failure_ = error;
  if (!failure_.empty()) throw StoreError(failure_);
}

std::int64_t HistoryStore::BeginRun(const BenchRun& run) {
  std::int64_t id = 0;
  Change change;
  change.action = "cannot store a run in";
  change.apply = [this, &run, &id] {
    // Every row of the run comes after the rows there are now.
    Statement insert(
        *this,
        "INSERT INTO runs (device_id, port, scenario, start_time, settings, first_row)"
        " VALUES (?1, ?2, ?3, ?4, ?5, (SELECT coalesce(max(id), 0) + 1 FROM history_rows))");
    insert.Bind(1, static_cast<std::int64_t>(run.device_id));
    insert.Bind(2, run.port);
    if (!run.scenario.empty()) insert.Bind(3, run.scenario);
    insert.Bind(4, run.start);
    if (!run.settings.empty()) insert.Bind(5, run.settings);
    insert.Run();
    id = sqlite3_last_insert_rowid(db_);
  };
  Write(change);
  return id;
}

void HistoryStore::SetRunIdentity(std::int64_t id, const BenchRun& identity) {
  Change change;
  change.action = "cannot store a run in";
  change.apply = [this, id, &identity] {
    Statement update(*this,
                     "UPDATE runs SET maker = ?2, model = ?3, firmware = ?4,"
                     " unit_information = ?5, rated_voltage = ?6, rated_current = ?7,"
                     " rated_battery_voltage = ?8, rated_frequency = ?9 WHERE id = ?1");
    update.Bind(1, id);
    int column = 2;
    for (const std::string* text :
         {&identity.maker, &identity.model, &identity.firmware, &identity.unit_information}) {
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
  };
  Write(change);
}

void HistoryStore::EndRun(std::int64_t id, const std::string& end, const std::string& summary) {
  Change change;
  change.action = "cannot store a run in";
  change.apply = [this, id, &end, &summary] {
    // And none comes after the rows there are now.
    Statement update(*this,
                     "UPDATE runs SET end_time = ?2, summary = ?3,"
                     " last_row = (SELECT max(id) FROM history_rows) WHERE id = ?1");
    update.Bind(1, id);
    update.Bind(2, end);
    update.Bind(3, summary);
    update.Run();
  };
  Write(change);
}

void HistoryStore::AddEvent(const StoredEvent& event) {
  Change change;
  change.action = "cannot store an event in";
  change.apply = [this, &event] {
    Statement insert(*this,
                     "INSERT INTO events (run_id, time, device_id, kind, detail, test_kind)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.Bind(1, event.run_id);
    insert.Bind(2, event.time);
    insert.Bind(3, static_cast<std::int64_t>(event.device_id));
    insert.Bind(4, event.kind);
    if (!event.detail.empty()) insert.Bind(5, event.detail);
    if (!event.test_kind.empty()) insert.Bind(6, event.test_kind);
    insert.Run();
  };
  Write(change);
}

void HistoryStore::SetVerdict(const StoredVerdict& verdict) {
  Change change;
  change.action = "cannot store a verdict in";
  change.apply = [this, &verdict] {
    Statement insert(*this,
                     "INSERT OR REPLACE INTO plan_verdicts"
                     " (run_id, plan_name, plan_file, plan_text, verdict, detail)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.Bind(1, verdict.run_id);
    insert.Bind(2, verdict.plan_name);
    if (!verdict.plan_file.empty()) insert.Bind(3, verdict.plan_file);
    if (!verdict.plan_text.empty()) insert.Bind(4, verdict.plan_text);
    insert.Bind(5, verdict.verdict);
    if (!verdict.detail.empty()) insert.Bind(6, verdict.detail);
    insert.Run();
    Statement clear(*this, "DELETE FROM plan_criteria WHERE run_id = ?1");
    clear.Bind(1, verdict.run_id);
    clear.Run();
    for (const StoredCriterion& c : verdict.criteria) {
      Statement row(*this,
                    "INSERT INTO plan_criteria (run_id, name, kind, result, limit_text, measured,"
                    " crossed_at, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      row.Bind(1, verdict.run_id);
      row.Bind(2, c.name);
      row.Bind(3, c.kind);
      row.Bind(4, c.result);
      int column = 5;
      for (const std::string* text : {&c.limit, &c.measured, &c.crossed_at, &c.reason}) {
        if (!text->empty()) row.Bind(column, *text);
        ++column;
      }
      row.Run();
    }
  };
  Write(change);
}

}  // namespace ups_host
