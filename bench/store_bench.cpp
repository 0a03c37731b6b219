// What storing one poll's record costs ups-host: one HistoryStore::Save (the
// record committed to SQLite's log, unsynced: the store's timer syncs it
// within 5 s), back to back on the temporary folder's file system and on a
// memory file system, and after an idle pause as between two polls, when the
// processor's caches no longer hold the store's code and data; the same
// with every commit synced (synchronous = FULL, the alternative to the
// timer); and several units' Saves at once, which go together in one
// transaction when they meet. Beside them the floor: the least program that
// stores the same row in SQLite with the same durability (one commit per
// row, the log synced every 5 s), for the bytes written per record.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hosted_device.h"
#include "host/allocation_count.h"
#include "ups_host/store/history_store.h"

namespace {

enum class Where { kTemporaryFolder, kMemory };

std::string FileSystemName(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown file system";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:
      return "ext4";
    case 0x01021994UL:
      return "tmpfs";
    case 0x58465342UL:
      return "xfs";
    case 0x9123683EUL:
      return "btrfs";
    case 0x794C7630UL:
      return "overlayfs";
    default:
      return "unknown file system";
  }
}

// A private folder for one run's database, removed with everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(Where where) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = where == Where::kMemory          ? "/dev/shm"
                       : tmp != nullptr && *tmp != '\0' ? tmp
                                                        : "/tmp";
    std::string pattern = base + "/store-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    if (DIR* dir = ::opendir(path_.c_str())) {
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
      for (const std::string& name : names) ::unlink((path_ + "/" + name).c_str());
    }
    ::rmdir(path_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Labels the run with the folder's file system, or skips it when there is no
// folder for the database.
bool Ready(benchmark::State& state, const ScratchFolder& folder) {
  if (folder.path().empty()) {
    state.SkipWithError("no temporary folder for the database");
    return false;
  }
  state.SetLabel(FileSystemName(folder.path()));
  return true;
}

ups_host::StoredRecord PollRecord() {
  ups_host::StoredRecord record;
  record.device_id = 1;
  record.type_code = 5035;
  record.time = "2026-12-18 20:00:00";
  record.record.assign(40, 0x5a);
  return record;
}

// Out of line, so that the first Save's one-time work (the statements
// prepared, the log made) is not charged to the loop.
[[gnu::noinline]] void WarmUpSave(ups_host::HistoryStore& store,
                                  const ups_host::StoredRecord& record) {
  store.Save(record);
}

// The CPU time of the whole process (the store's writer thread included).
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The process's CPU per record since `start`, as a counter.
void ReportProcessCpu(benchmark::State& state, double start, double records) {
  state.counters["process_cpu"] = benchmark::Counter((ProcessCpuSeconds() - start) / records * 1e6);
}

// Bytes this process handed to write calls so far (the store's only writes
// in this program): /proc/self/io's wchar.
double BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// `keep_rows` > 0: with retention at work, its prunes included.
void BM_HistorySave(benchmark::State& state, Where where, long long keep_rows) {
  ScratchFolder folder(where);
  if (!Ready(state, folder)) return;
  try {
    ups_host::StoreOptions options;
    options.keep_rows = keep_rows;
    ups_host::HistoryStore store(folder.path() + "/history.db",
                                 ups_host::HistoryStore::Mode::kReadWrite, options);
    const ups_host::StoredRecord record = PollRecord();
    WarmUpSave(store, record);
    const std::size_t allocations = AllocationCount();
    const double cpu = ProcessCpuSeconds();
    const double written = BytesWritten();
    for (auto _ : state) store.Save(record);
    ReportProcessCpu(state, cpu, static_cast<double>(state.iterations()));
    state.counters["bytes_per_record"] =
        benchmark::Counter((BytesWritten() - written) / static_cast<double>(state.iterations()));
    ReportAllocations(state, allocations);
  } catch (const ups_host::StoreError& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK_CAPTURE(BM_HistorySave, temporary_folder, Where::kTemporaryFolder, 0);
BENCHMARK_CAPTURE(BM_HistorySave, memory, Where::kMemory, 0);
BENCHMARK_CAPTURE(BM_HistorySave, keeping_rows, Where::kTemporaryFolder, 5000);

// Each Save after `idle_ms` of sleep, which is not timed: the cost a poll
// pays when nothing ran in between.
void BM_HistorySaveAfterIdle(benchmark::State& state) {
  ScratchFolder folder(Where::kTemporaryFolder);
  if (!Ready(state, folder)) return;
  const auto idle = std::chrono::milliseconds(state.range(0));
  try {
    ups_host::HistoryStore store(folder.path() + "/history.db",
                                 ups_host::HistoryStore::Mode::kReadWrite);
    const ups_host::StoredRecord record = PollRecord();
    WarmUpSave(store, record);
    const std::size_t allocations = AllocationCount();
    for (auto _ : state) {
      state.PauseTiming();
      std::this_thread::sleep_for(idle);
      state.ResumeTiming();
      store.Save(record);
    }
    ReportAllocations(state, allocations);
  } catch (const ups_host::StoreError& e) {
    state.SkipWithError(e.what());
  }
}
// A fixed count: each iteration sleeps, and the time-based count would run
// for minutes.
BENCHMARK(BM_HistorySaveAfterIdle)->ArgName("idle_ms")->Arg(200)->Iterations(20);

// The same pause with nothing after it: what the timer itself costs there,
// part of every row timed after a pause.
void BM_NothingAfterIdle(benchmark::State& state) {
  const auto idle = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(idle);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NothingAfterIdle)->ArgName("idle_ms")->Arg(200)->Iterations(20);

// A Save whose commit is synced, after a pause: what every Save would cost
// if each were synced (synchronous = FULL), against one sync every
// StoreOptions::sync_every.
void BM_HistorySaveSynced(benchmark::State& state) {
  ScratchFolder folder(Where::kTemporaryFolder);
  if (!Ready(state, folder)) return;
  const auto idle = std::chrono::milliseconds(state.range(0));
  try {
    ups_host::StoreOptions options;
    options.sync_every = std::chrono::milliseconds(0);
    ups_host::HistoryStore store(folder.path() + "/history.db",
                                 ups_host::HistoryStore::Mode::kReadWrite, options);
    const ups_host::StoredRecord record = PollRecord();
    WarmUpSave(store, record);
    for (auto _ : state) {
      state.PauseTiming();
      std::this_thread::sleep_for(idle);
      state.ResumeTiming();
      store.Save(record);
    }
  } catch (const ups_host::StoreError& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_HistorySaveSynced)->ArgName("idle_ms")->Arg(200)->Iterations(20);

// `units` threads, each a unit, Save one record each at the same moment,
// as the units of one host do at a poll; timed until the last is stored.
// per_record: the time per record; process_cpu: the process's CPU per
// record in µs, which falls as the writer commits the records that are
// ready together.
void BM_HistorySaveUnits(benchmark::State& state) {
  ScratchFolder folder(Where::kTemporaryFolder);
  if (!Ready(state, folder)) return;
  const auto units = static_cast<int>(state.range(0));
  try {
    ups_host::StoreOptions options;
    if (state.range(1) != 0) options.sync_every = std::chrono::milliseconds(0);
    ups_host::HistoryStore store(folder.path() + "/history.db",
                                 ups_host::HistoryStore::Mode::kReadWrite, options);
    WarmUpSave(store, PollRecord());
    std::mutex mutex;
    std::condition_variable changed;
    long long round = 0;
    int left = 0;
    bool stop = false;
    std::vector<std::thread> threads;
    for (int u = 0; u < units; ++u) {
      threads.emplace_back([&, u] {
        ups_host::StoredRecord record = PollRecord();
        record.device_id = static_cast<std::uint32_t>(u + 1);
        long long seen = 0;
        for (;;) {
          {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return stop || round != seen; });
            if (stop) return;
            seen = round;
          }
          store.Save(record);
          std::lock_guard<std::mutex> lock(mutex);
          if (--left == 0) changed.notify_all();
        }
      });
    }
    const double cpu = ProcessCpuSeconds();
    const double written = BytesWritten();
    for (auto _ : state) {
      std::unique_lock<std::mutex> lock(mutex);
      left = units;
      ++round;
      changed.notify_all();
      changed.wait(lock, [&] { return left == 0; });
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (auto& thread : threads) thread.join();
    const double records = static_cast<double>(units) * static_cast<double>(state.iterations());
    ReportProcessCpu(state, cpu, records);
    state.counters["bytes_per_record"] = benchmark::Counter((BytesWritten() - written) / records);
    state.counters["per_record"] =
        benchmark::Counter(static_cast<double>(units) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  } catch (const ups_host::StoreError& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_HistorySaveUnits)
    ->ArgNames({"units", "synced"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({1, 1})
    ->Args({32, 1})
    ->UseRealTime();

// The floor: one table of the same row (as history_rows keeps it), one
// commit per row in write-ahead logging, the log synced by a checkpoint
// every 5 s, nothing else.
void BM_FloorSave(benchmark::State& state) {
  ScratchFolder folder(Where::kTemporaryFolder);
  if (!Ready(state, folder)) return;
  sqlite3* db = nullptr;
  const std::string path = folder.path() + "/floor.db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                   "CREATE TABLE history_rows (id INTEGER PRIMARY KEY, run_id INTEGER,"
                   " time NOT NULL, record BLOB NOT NULL, flags, source, note TEXT,"
                   " device_id INTEGER, type_code INTEGER)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot make the floor's database");
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO history_rows (time, record, source, run_id, flags)"
                     " VALUES (1797595200, ?2, 0, 1, 9)",
                     -1, &insert, nullptr);
  const ups_host::StoredRecord record = PollRecord();
  auto next_sync = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const double written = BytesWritten();
  for (auto _ : state) {
    sqlite3_bind_blob(insert, 2, record.record.data(), static_cast<int>(record.record.size()),
                      SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (std::chrono::steady_clock::now() >= next_sync) {
      sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      next_sync = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
  }
  state.counters["bytes_per_record"] =
      benchmark::Counter((BytesWritten() - written) / static_cast<double>(state.iterations()));
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_FloorSave);

}  // namespace
