// Room store/: the history store, where its file lives and how its times
// read. May use output/.
//
// The host's history and cache: one SQLite file in write-ahead logging mode,
// shared by every unit of a run (and by other hosts and readers).
//
//   history(id, device_id, type_code, time, record,  every record saved, in order;
//           source, run_id, status_bits, note)       device_id is the unit's data id;
//                                                    a view of history_rows, which
//                                                    keeps them compactly (see
//                                                    store_statement.h)
//   cache(device_id, type_code, time, record, run_id) the last one per unit
//   runs(id, device_id, port, scenario, start_time,  every run of a unit (a bench run),
//        end_time, maker, model, firmware, rated_*,  its identity and ratings when
//        settings, summary, first_row, last_row,     the unit told them, and where its
//        unit_information)                           rows lie among the history's ids
//   events(id, run_id, time, device_id, kind, detail, what each run told besides records
//          test_kind)
//   plan_verdicts(run_id, plan_name, plan_file,      a run's acceptance plan and verdict
//                 plan_text, verdict, detail)
//   plan_criteria(id, run_id, name, kind, result,    each criterion's result in it
//                 limit_text, measured, crossed_at, reason)
//
// A Save returns once its record is committed to the file: a program that
// reads the file (ups-host history, sqlite3) sees it from then on, and a
// killed process (even kill -9) keeps it. Records, runs and events are all
// written one way: each waits in one queue, and the thread that finds no
// transaction running commits everything queued in one (the others wait
// for theirs); a change whose transaction failed throws, so that nothing
// is told as stored that was not.
//
// Durability against a power cut: a record committed is on the disk within
// StoreOptions::sync_every (5 s), whatever the units and the output do. A
// commit that comes when a sync is due soon (StoreOptions::sync_ahead), or
// of records that come further apart than that, is committed with
// synchronous = FULL, which syncs the log with it; when none came by the
// sync's time, the store's own timer thread syncs: it
// commits the cache entries so (or checkpoints the log, PRAGMA
// wal_checkpoint, which syncs the log before it copies it). A sync_every
// of 0 syncs every commit instead (synchronous = FULL). SQLite's log
// checksums keep a torn log from corrupting the file.
//
// Each unit's cache entry is kept in the history row it came in and
// copied to the cache table at the timer thread's syncs, before retention
// removes that row, and at Close, so that a poll writes one table.
// CachedRecord finds a newer row that was not copied.
//
// A store that fails stays failed: after the first failed write, or once
// the file at the path is not the one opened (removed, renamed away,
// replaced: checked every StoreOptions::watch_every by the same timer
// thread), every change throws StoreError with the cause. A file that lost
// its last name is copied first, whole, to a new name beside the path
// (Durability::kept_as).
//
// A file of an earlier version is brought up to this one when opened for
// writing (Migrate): the spools that version kept beside the file are
// merged once, then removed (see old_spool.h); a spool that was cut or
// damaged is merged, told, and kept.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ups_host {

struct OldSpool;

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
  // From schema 4 on; empty (0) for a row of an earlier version.
  std::string source;       // "line", or "cache" for the cache restore's record
  std::int64_t run_id = 0;  // the run it came in
  std::string status_bits;  // the eight status characters of the reply it came from
  std::string note;         // the reply's fields that were not numbers, a JSON array
};

// One run of one unit, as the store keeps it. What the unit did not tell
// stays empty (nothing).
struct BenchRun {
  std::int64_t id = 0;
  std::uint32_t device_id = 0;
  std::string port;      // the stable /dev/serial/by-id/ name when there is one
  std::string scenario;  // a simulated unit's
  std::string start;     // local time, "YYYY-MM-DD HH:MM:SS"
  std::string end;       // empty while it runs (or when it was killed)
  std::string maker;
  std::string model;
  std::string firmware;
  // From schema 6 on: the whole I answer when it is not of the fixed widths
  // (maker, model and firmware then stay empty).
  std::string unit_information;
  std::optional<double> rated_voltage;
  std::optional<double> rated_current;
  std::optional<double> rated_battery_voltage;
  std::optional<double> rated_frequency;
  std::string settings;  // the unit's settings, JSON
  std::string summary;   // the run's summary, a JSON object; empty until it ends
};

struct StoredEvent {
  std::int64_t run_id = 0;
  std::string time;  // local, "YYYY-MM-DD HH:MM:SS"
  std::uint32_t device_id = 0;
  std::string kind;  // "on battery", "no record", ...
  std::string detail;
  // From schema 6 on, for the events of a battery test: "quick",
  // "timed 5 min", "until low" (TestKindName), or "unknown" when the unit
  // showed a test no command of this run started.
  std::string test_kind;
};

// A criterion of a plan as its verdict left it.
struct StoredCriterion {
  std::string name;
  std::string kind;
  std::string result;  // "pass", "fail", "not measured"
  std::string limit;
  std::string measured;
  std::string crossed_at;  // a fail: local time of the reading that crossed the limit
  std::string reason;      // not measured: why
};

// The acceptance plan a run went through and its verdict.
struct StoredVerdict {
  std::int64_t run_id = 0;
  std::string plan_name;
  std::string plan_file;
  std::string plan_text;  // the plan file as it was read
  std::string verdict;    // "passed", "failed", "incomplete"
  std::string detail;     // the whole verdict, a JSON object
  std::vector<StoredCriterion> criteria;
};

// What one Save did besides storing the record.
struct SaveResult {
  std::int64_t pruned = 0;  // history rows removed by retention in this Save's commit
};

// Which history rows a query returns; empty bounds are open.
struct HistoryFilter {
  std::string since;  // "YYYY-MM-DD HH:MM:SS", inclusive
  std::string until;  // inclusive
  std::optional<std::uint32_t> data_id;
  long long limit = -1;  // the last N of the selection; negative: all
  std::string source;    // "line" or "cache"; empty: both (and rows of unknown source)
  std::optional<std::int64_t> run_id;  // only the rows of this run
};

// A chart's reading of the history: the rows a chart `columns` pixels wide
// draws, found by buckets of time as the selection streams once from SQL
// (which also tells which values the notes name), so that memory and the
// drawing do not grow with the history. Per bucket (one pixel column
// between the first record and the last) the first and the last row, and
// for each field the
// rows of its smallest and its largest value and for each of the first two
// status flags the first and the last row showing it; beside them every row
// a gap lies next to, and every restored row. A value the row's note names
// as not a number never counts as a field's smallest or largest, and the
// flags of a reply not in the Q1 form count for none (as ReadStored reads
// a row).
struct BucketQuery {
  HistoryFilter filter;
  int type_code = 0;                // rows of another record type are no records here
  std::vector<std::string> fields;  // record field names (AnalogFields' names)
  int columns = 512;
  bool with_cache = false;  // restored rows ("cache") taken, else left out
  // A step between two records is a gap when longer than this many
  // typical (median) steps and longer than the typical step by the slack.
  double gap_factor = 1.5;
  double gap_slack_seconds = 2;
};

struct BucketedRows {
  std::vector<StoredRecord> rows;       // the rows a chart draws, oldest first
  std::vector<std::int64_t> gap_after;  // the row (id) a gap follows, in order
  long long records = 0;                // the records of the selection in all
  std::vector<std::uint32_t> units;     // their units (data ids), smallest first
  std::vector<std::int64_t> runs;       // their runs (0: rows kept without one)
  // Of those records, per field the ones whose reply gave no number for it
  // (as the row's note says), and those whose reply was not in the Q1 form.
  std::map<std::string, std::size_t> not_numbers;
  std::size_t not_q1_form = 0;
};

struct StoreOptions {
  // Retention: rows older than this many days (local time) go; 0 keeps all.
  double keep_days = 0;
  // Retention: only the newest N rows stay; 0 keeps all.
  long long keep_rows = 0;
  // At most this long from a commit to its sync; 0 syncs every commit.
  std::chrono::milliseconds sync_every{5000};
  // A commit this close to a sync's time (or past it) carries the sync:
  // committed with synchronous = FULL, it syncs the log with every commit
  // before it, and the timer thread has none to do. So does one of records
  // that comes sync_every - sync_ahead or more after the last, every
  // record synced: the next would come too late to carry its sync.
  std::chrono::milliseconds sync_ahead{2000};
  // How often the file is checked to be the one at the path.
  std::chrono::milliseconds watch_every{1000};
  int busy_timeout_ms = 5000;
  // Called from the store's timer thread with a failure found there (the
  // file removed or replaced, a sync that failed); every later change
  // throws it too.
  std::function<void(const std::string&)> on_failure;
  // Test hook: a file that can grow to at most this many pages (0: no limit).
  long long max_page_count = 0;
};

// What is known to be on the disk, for a run's closing line.
struct Durability {
  // Records committed since the last sync that succeeded.
  long long unsynced = 0;
  // When that sync began (0: none since the file was opened).
  std::time_t synced_at = 0;
  // The file opened lost its last name (removed, or replaced by another):
  // what it holds goes once it is closed, unless it was copied to kept_as
  // (a replaced file is, a removed one is not).
  bool file_lost = false;
  std::string kept_as;
  std::string keep_error;  // why a replaced file could not be kept
};

class HistoryStore {
 public:
  enum class Mode { kReadWrite, kReadOnly };

  // The schema version this program writes (SQLite's user_version): 0 and 1
  // are the two tables alone, 2 added the spools' table, 3 has no spools.
  // 4 added the runs, their events and per row its source, run, flags and
  // note; 5 keeps each run's first and last row instead of an index of rows
  // by run; 6 the acceptance plans' verdicts and criteria; 7 a run's whole
  // unit information and an event's test kind; 8 keeps the rows compactly in
  // history_rows, shown as before by the view history. Older files are
  // brought up to it by Migrate; a newer one is refused.
  static constexpr int kSchemaVersion = 8;

  // Throws StoreError, naming the file and the cause, when the file cannot be
  // opened, is not a database of this schema, is of a newer schema, or
  // (kReadWrite) cannot be written or brought up to this schema, or is
  // found corrupt by the check a writer runs when the file's log has frames
  // left in it (it was not closed cleanly, or another writer has it open).
  // An empty path or ":memory:" (SQLite's private databases, gone at exit)
  // is refused.
  HistoryStore(const std::string& path, Mode mode, const StoreOptions& options = {});
  // Closes as Close does, without a word on failure.
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Stores a record in the history and as the unit's cache entry, and
  // returns once it is committed. Throws StoreError with the file and the
  // cause (disk full, I/O error, a read-only file system, locked past the
  // busy timeout, the file removed or replaced); the record is then not
  // stored, and neither is any later one. (But for a commit that carried a
  // sync and failed in it: its record may be in the file all the same.)
  SaveResult Save(const StoredRecord& record);

  // Writes the cache entries, checks the file a last time and syncs the
  // log. Throws StoreError when the store failed or the sync does;
  // durability() then says what may be lost.
  void Close();

  // What the migration at open did, one line each ("merged ... from the
  // spool"); for a reader, the spools of an earlier version it cannot show.
  const std::vector<std::string>& notes() const { return notes_; }
  Durability durability() const;
  // The store's first failure; empty while none.
  std::string failure() const;

  // The unit's last record: its newest history row, or the cache table's
  // copy when retention removed the rows after it.
  std::optional<StoredRecord> CachedRecord(std::uint32_t device_id);

  // The last `limit` history rows (all when `limit` is negative), oldest first.
  std::vector<StoredRecord> History(long long limit);
  // The rows the filter selects, oldest first.
  std::vector<StoredRecord> History(const HistoryFilter& filter);
  // The same rows handed one at a time to `visit` (false stops), so that a
  // long history is never held in memory whole, all from one read snapshot.
  // `visit` must not call the store.
  void ForEach(const HistoryFilter& filter, const std::function<bool(const StoredRecord&)>& visit);
  // What a chart of the selection draws (see BucketQuery), all from one
  // read snapshot; memory in proportion to the columns, not the rows.
  BucketedRows Buckets(const BucketQuery& query);
  // SQLite's quick_check of the whole file: empty when it passes, else
  // what it found, on one line. Reads every page: a long history takes a
  // while. (The store runs it at open only for a writer that finds a log
  // left over.)
  std::string IntegrityProblem();

  // Bench runs. BeginRun returns the new run's id; the others change it.
  // Each is committed on return; throws StoreError.
  std::int64_t BeginRun(const BenchRun& run);
  void SetRunIdentity(std::int64_t id, const BenchRun& identity);
  void EndRun(std::int64_t id, const std::string& end, const std::string& summary);
  void AddEvent(const StoredEvent& event);
  // The runs, oldest first (of one unit when given); one run; a run's events.
  // A file of an earlier schema has none.
  std::vector<BenchRun> Runs(std::optional<std::uint32_t> device_id = std::nullopt);
  std::optional<BenchRun> Run(std::int64_t id);
  std::vector<StoredEvent> Events(std::int64_t run_id);
  // A run's plan and verdict, with its criteria in plan order; replaces
  // what the run had. Committed on return; throws StoreError. A file of an
  // earlier schema has none.
  void SetVerdict(const StoredVerdict& verdict);
  std::optional<StoredVerdict> Verdict(std::int64_t run_id);

  const std::string& path() const { return path_; }

  class Statement;  // within the store (store_statement.h)

 private:
  struct Change;

  // With the connection held: each row of `sql`, its ?1 bound to `key`
  // (NULL when none), handed to `row`.
  void EachRow(const std::string& sql, std::optional<std::int64_t> key,
               const std::function<void(Statement&)>& row);

  void Open(Mode mode);
  // The filter's values for the statement of SelectionSql; a row of it read.
  static void BindSelection(Statement& query, const HistoryFilter& filter);
  void ReadRow(Statement& query, StoredRecord& row) const;
  // From version 8 a row keeps no unit of its own when it is its run's:
  // the runs' units, read once per query, and a row's unit (columns `unit`
  // and `run` of the statement).
  void LoadRunUnits();
  std::uint32_t RowUnit(sqlite3_stmt* stmt, int unit, int run) const;
  void Execute(const char* sql);
  int UserVersion();
  void CheckIntegrity();
  void CheckSchema();
  // Brings a file of schema `from` up to kSchemaVersion in one transaction
  // (spools of version 2 are merged in it and removed after its commit).
  void Migrate(int from);
  void NoteWaitingSpools();
  void MergeOldSpools(const std::vector<OldSpool>& spools, std::vector<std::string>& to_remove,
                      std::vector<std::string>& to_keep);
  const char* SynchronousPragma() const;
  [[noreturn]] void Fail();
  [[noreturn]] void Refuse(const std::string& cause);

  // The one way to write: queues the change, and commits what is queued
  // unless another thread does; returns once the change's transaction is
  // committed, or throws StoreError.
  void Write(Change& change);
  // One transaction of the changes (carrying a sync when one is due
  // soon); throws StoreError.
  void Commit(const std::vector<Change*>& batch);
  bool SyncDueSoon(bool with_records) const;
  void Store(const StoredRecord& record);
  std::int64_t Prune();
  void NoteCacheRow(std::uint32_t device_id, std::int64_t row);
  void CopyCacheRows();
  bool SyncByCacheRows();
  // Syncs what was committed (by a write of the cache entries when
  // `may_write`); throws StoreError.
  void SyncLog(bool may_write);
  // The timer thread: the syncs and the file's checks, on time.
  void Keep();
  // One round of Keep's work, with the connection held.
  void Maintain(bool sync, bool watch, bool may_write);
  // Empty while the path names the open file, else what happened to it.
  std::string Moved();
  // Checkpoints the log into the file opened, copies a file that lost its
  // last name beside the path, then throws StoreError(moved).
  [[noreturn]] void KeepInTheOpenFile(const std::string& moved);
  void KeepCopy();
  // With the connection taken for a record: waits a moment (at most
  // kGatherWindow) while records of the other units that saved lately are
  // still to come, so that the records of one poll go in one transaction.
  void GatherRecords(std::unique_lock<std::mutex>& lock);
  // Takes the connection for this thread (waits while another has it).
  void TakeConnection(std::unique_lock<std::mutex>& lock);
  void GiveConnection(std::unique_lock<std::mutex>& lock);
  class Connection;

  std::string path_;
  int version_ = 0;  // the file's schema version, once open
  Mode mode_;
  StoreOptions options_;
  std::vector<std::string> notes_;

  sqlite3* db_ = nullptr;                        // used by the thread that holds the connection
  std::string action_ = "cannot open database";  // what a failure is reported as
  std::unique_ptr<Statement> begin_;
  std::unique_ptr<Statement> commit_;
  std::unique_ptr<Statement> append_history_;
  std::unique_ptr<Statement> prune_cut_;
  std::unique_ptr<Statement> prune_rows_;
  std::unique_ptr<Statement> prune_keep_;
  std::unique_ptr<Statement> copy_cache_;
  // Per unit, the history row of its newest record not yet in the cache
  // table; used by the connection's holder.
  std::vector<std::pair<std::uint32_t, std::int64_t>> cache_rows_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> run_units_;  // see LoadRunUnits
  // The first sync or write that failed: no later sync proves anything.
  std::string sync_error_;
  // The file opened, as stat saw it.
  dev_t dev_ = 0;
  ino_t ino_ = 0;

  // The store's state, the queue and the connection's holder.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Change*> queue_;
  std::condition_variable arrived_;  // a change queued, for GatherRecords
  // Each unit's last Save.
  std::vector<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> unit_saves_;
  bool connection_taken_ = false;
  bool closed_ = false;
  std::string failure_;
  long long committed_ = 0;
  long long synced_count_ = 0;
  std::time_t synced_at_ = 0;
  // The last sync that the file system was seen writable after (by a later
  // commit): a sync that returns while the disk fails may have written
  // nothing, since a read-only ext4 answers it with success.
  long long confirmed_count_ = 0;
  std::time_t confirmed_at_ = 0;
  std::chrono::steady_clock::time_point first_unsynced_{};
  std::chrono::steady_clock::time_point last_records_at_{};  // the last commit of records
  bool file_lost_ = false;
  bool replaced_ = false;
  std::string kept_as_;
  std::string keep_error_;
  std::thread keeper_;
  // Descriptors of the file, its log and its shared memory, holding the
  // mark other ups-host processes see (MarkInUse); closed after the
  // connection.
  std::vector<int> marks_;
};

}  // namespace ups_host
