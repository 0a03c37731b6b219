// What storing one poll's record costs ups-host: one HistoryStore::Save (its
// transaction: the history row, the unit's cache entry, the log's sync when
// due), back to back on the temporary folder's file system and on a memory
// file system, and after an idle pause as between two polls, when the
// processor's caches no longer hold the store's code and data.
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
#include "ups_host/history_store.h"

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

ups_host::StoredRecord PollRecord() {
  ups_host::StoredRecord record;
  record.device_id = 1;
  record.type_code = 5035;
  record.time = "2026-12-18 20:00:00";
  record.record.assign(40, 0x5a);
  return record;
}

// Out of line, so that the first Save's one-time work (statements prepared,
// the first sync of the log) is not charged to the loop.
[[gnu::noinline]] void WarmUpSave(ups_host::HistoryStore& store,
                                  const ups_host::StoredRecord& record) {
  store.Save(record);
}

// `keep_rows` > 0: with retention at work, its prunes included.
void BM_HistorySave(benchmark::State& state, Where where, long long keep_rows) {
  ScratchFolder folder(where);
  if (folder.path().empty()) {
    state.SkipWithError("no temporary folder for the database");
    return;
  }
  state.SetLabel(FileSystemName(folder.path()));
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
  if (folder.path().empty()) {
    state.SkipWithError("no temporary folder for the database");
    return;
  }
  state.SetLabel(FileSystemName(folder.path()));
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

}  // namespace
