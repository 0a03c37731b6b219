// What storing one record costs the host: HistoryStore::Save on a file in
// $TMPDIR (write-ahead log, synchronous=NORMAL), checkpoints and their syncs
// included, with and without retention at work, and after a pause as long
// as a poll's, when the caches are cold.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ups_host/history_store.h"

namespace {

class TempFile {
 public:
  TempFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/history-bench.XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    path_ = pattern;
  }
  ~TempFile() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Save(benchmark::State& state, const ups_host::StoreOptions& options, int pause_ms = 0) {
  TempFile file;
  std::remove(file.path().c_str());
  ups_host::HistoryStore store(file.path(), ups_host::HistoryStore::Mode::kReadWrite, options);
  ups_host::StoredRecord record;
  record.device_id = 1;
  record.type_code = 5035;
  record.time = "2026-12-18 12:00:00";
  record.record.assign(40, 0x5a);
  std::int64_t pruned = 0;
  for (auto _ : state) {
    if (pause_ms > 0) {
      // As between two polls: the caches go cold while the host sleeps.
      state.PauseTiming();
      ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
      state.ResumeTiming();
    }
    record.record[0] = static_cast<std::uint8_t>(state.iterations());
    pruned += store.Save(record).pruned;
  }
  state.counters["pruned"] = static_cast<double>(pruned);
}

void BM_Save(benchmark::State& state) { Save(state, {}); }
BENCHMARK(BM_Save)->Iterations(20000);

void BM_SaveKeepingRows(benchmark::State& state) {
  ups_host::StoreOptions options;
  options.keep_rows = 5000;
  Save(state, options);
}
BENCHMARK(BM_SaveKeepingRows)->Iterations(20000);

void BM_SaveAfterAPause(benchmark::State& state) {
  Save(state, {}, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SaveAfterAPause)->Arg(20)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
