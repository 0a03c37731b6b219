// What storing one poll's record costs ups-host: one HistoryStore::Save (a
// frame copied into the spool's mapping, and every 1,000 records the merge
// into SQLite), back to back on the temporary folder's file system and on a
// memory file system, and after an idle pause as between two polls, when the
// processor's caches no longer hold the store's code and data; and what one
// merge costs (its transaction: the frames' history rows, the units' cache
// entries, the spool's merged number, the synced commit), back to back and
// after an idle pause.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// Out of line, so that the first Save's one-time work (the spool's first page
// touched) is not charged to the loop.
[[gnu::noinline]] void WarmUpSave(ups_host::HistoryStore& store,
                                  const ups_host::StoredRecord& record) {
  store.Save(record);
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
    for (auto _ : state) store.Save(record);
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

// The store's clock, moved on by a sync period at every reading: every Save
// is then the one that syncs the spool.
std::chrono::steady_clock::time_point sync_clock;
std::chrono::steady_clock::time_point SyncDueEveryTime() {
  sync_clock += std::chrono::seconds(30);
  return sync_clock;
}

// A Save that syncs the spool, as one every 30 s does, after a pause.
void BM_HistorySaveThatSyncs(benchmark::State& state) {
  ScratchFolder folder(Where::kTemporaryFolder);
  if (!Ready(state, folder)) return;
  const auto idle = std::chrono::milliseconds(state.range(0));
  try {
    ups_host::StoreOptions options;
    options.clock = &SyncDueEveryTime;
    options.merge_every_saves = 0;
    options.merge_every = std::chrono::hours(24 * 365);
    ups_host::HistoryStore store(folder.path() + "/history.db",
                                 ups_host::HistoryStore::Mode::kReadWrite, options);
    const ups_host::StoredRecord record = PollRecord();
    WarmUpSave(store, record);
    for (auto _ : state) {
      state.PauseTiming();
      std::this_thread::sleep_for(idle);
      state.ResumeTiming();
      if (!store.Save(record).synced) {
        state.SkipWithError("the Save did not sync");
        break;
      }
    }
  } catch (const ups_host::StoreError& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_HistorySaveThatSyncs)->ArgName("idle_ms")->Arg(200)->Iterations(20);

// One merge of `records` frames, the Saves before it not timed; with
// `idle_ms`, after that long a pause, as a merge once a minute meets cold
// caches. 12 records are a minute of one unit at the default interval.
void BM_HistoryMerge(benchmark::State& state) {
  ScratchFolder folder(Where::kTemporaryFolder);
  if (!Ready(state, folder)) return;
  const auto records = static_cast<int>(state.range(0));
  const auto idle = std::chrono::milliseconds(state.range(1));
  try {
    ups_host::StoreOptions options;
    options.merge_every_saves = records;
    ups_host::HistoryStore store(folder.path() + "/history.db",
                                 ups_host::HistoryStore::Mode::kReadWrite, options);
    const ups_host::StoredRecord record = PollRecord();
    for (int i = 0; i < records; ++i) WarmUpSave(store, record);  // statements prepared
    for (auto _ : state) {
      state.PauseTiming();
      for (int i = 1; i < records; ++i) store.Save(record);
      if (idle.count() > 0) std::this_thread::sleep_for(idle);
      state.ResumeTiming();
      if (!store.Save(record).merged) {
        state.SkipWithError("the Save did not merge");
        break;
      }
    }
    state.counters["records"] = records;
    state.counters["per_record"] =
        benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  } catch (const ups_host::StoreError& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_HistoryMerge)->ArgNames({"records", "idle_ms"})->Args({12, 0})->Args({1000, 0});
BENCHMARK(BM_HistoryMerge)->ArgNames({"records", "idle_ms"})->Args({12, 200})->Iterations(20);

}  // namespace
