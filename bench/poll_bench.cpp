// What one poll costs the controller's CPU, through the loaded .so: gathering
// chunks, completing a reply, restoring from the cache and reading settings,
// each with the heap allocations it makes; and, beside them, the floor that a
// conversion of the same reply cannot go below.
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "bench/hosted_device.h"
#include "bench/reference_check.h"
#include "bench/reference_conversion.h"
#include "host/allocation_count.h"

namespace {

using Record = VORLA_UPS_MEGATEC_Data_t;

// A "Q1" reply as held when its carriage return arrives: 46 bytes.
constexpr char kHeld[] = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";
constexpr unsigned int kHeldLength = sizeof kHeld - 1;
static_assert(kHeldLength == 46, "a full reply is 46 bytes before its carriage return");

const unsigned char* HeldBytes() { return reinterpret_cast<const unsigned char*>(kHeld); }

enum class Sink { kNull, kFile };

// Chunks of a reply without its carriage return, as the host hands them over.
void BM_Gather(benchmark::State& state) {
  const auto length = static_cast<unsigned int>(state.range(0));
  unsigned char chunk[kHeldLength];
  std::memcpy(chunk, kHeld, length);

  HostedDevice hosted;
  QRXSPDevice& device = hosted.device();
  std::int32_t& held = hosted.ups().rx_length_;

  const std::size_t allocations = AllocationCount();
  for (auto _ : state) {
    // A full reply is 46 bytes: empty the buffer where the chunk holding its
    // carriage return would have. One compare and one store.
    if (static_cast<unsigned int>(held) + length > kHeldLength) held = 0;
    benchmark::DoNotOptimize(device.process(chunk, length));
  }
  ReportAllocations(state, allocations);

  const auto bytes = static_cast<std::int64_t>(state.iterations()) * length;
  state.SetBytesProcessed(bytes);
  state.counters["time_per_byte"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Gather)->ArgName("chunk")->Arg(1)->Arg(8)->Arg(46);

// What gathering leaves when the carriage return arrives: the 46 bytes.
void HoldReply(VORLA_UPS_MEGATEC& ups) {
  std::memcpy(ups.rx_buffer_, kHeld, kHeldLength);
  ups.rx_length_ = kHeldLength;
}

// One call before anything is counted, so that what the first call sets up
// once per process is not charged to the rest. Out of line, so that a
// per-caller instruction count (callgrind) leaves the warm-up out too.
[[gnu::noinline]] void WarmUpReply(QRXSPDevice& device, VORLA_UPS_MEGATEC& ups) {
  HoldReply(ups);
  unsigned char cr = '\r';
  device.process(&cr, 1);
}
[[gnu::noinline]] void WarmUpRound(QRXSPDevice& device) { device.RoundDone(); }
[[gnu::noinline]] void WarmUpRestore(QRXSPDevice& device, const unsigned char* image) {
  device.LoadFromCache(image, static_cast<int>(sizeof(Record)));
}
[[gnu::noinline]] void WarmUpIntake(QRXSPDevice& device, const Json::Value& setting) {
  device.InitSetting(setting);
}

// One complete reply: the chunk holding the carriage return, through the
// split, the conversion and the whole poll round, with the round's line on
// standard output swallowed or written to a real file.
void BM_CompleteReply(benchmark::State& state, Sink sink) {
  HostedDevice hosted;
  QRXSPDevice& device = hosted.device();
  VORLA_UPS_MEGATEC& ups = hosted.ups();
  device.RefreshStatus();  // a status poll in flight

  NullBuffer null;
  TempFile file;
  const CoutTo out(sink == Sink::kNull ? static_cast<std::streambuf*>(&null)
                                       : file.stream().rdbuf());
  WarmUpReply(device, ups);
  unsigned char cr = '\r';

  const std::size_t allocations = AllocationCount();
  for (auto _ : state) {
    HoldReply(ups);
    benchmark::DoNotOptimize(device.process(&cr, 1));
  }
  ReportAllocations(state, allocations);
}
BENCHMARK_CAPTURE(BM_CompleteReply, null_sink, Sink::kNull);
BENCHMARK_CAPTURE(BM_CompleteReply, file, Sink::kFile);

// The poll round alone, as a completed reply ends it: what is left of a
// complete reply once the split and the conversion are taken away.
void BM_PollRound(benchmark::State& state) {
  HostedDevice hosted;
  QRXSPDevice& device = hosted.device();
  NullBuffer null;
  const CoutTo out(&null);
  WarmUpRound(device);

  const std::size_t allocations = AllocationCount();
  for (auto _ : state) device.RoundDone();
  ReportAllocations(state, allocations);
}
BENCHMARK(BM_PollRound);

// The floor: the same held reply into the same record bytes, by the
// reference conversion.
void BM_ReferenceConversion(benchmark::State& state) {
  Record record;
  std::memset(&record, 0, sizeof record);

  const std::size_t allocations = AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReferenceConvert(HeldBytes(), kHeldLength, record));
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, allocations);
}
BENCHMARK(BM_ReferenceConversion);

// A 40-byte image out of the host's cache; the restore completes a round.
void BM_LoadFromCache(benchmark::State& state) {
  HostedDevice hosted;
  QRXSPDevice& device = hosted.device();
  NullBuffer null;
  const CoutTo out(&null);

  unsigned char image[sizeof(Record)];
  Record record;
  std::memset(&record, 0, sizeof record);
  ReferenceConvert(HeldBytes(), kHeldLength, record);
  std::memcpy(image, &record, sizeof image);
  WarmUpRestore(device, image);

  const std::size_t allocations = AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.LoadFromCache(image, static_cast<int>(sizeof image)));
  }
  ReportAllocations(state, allocations);
}
BENCHMARK(BM_LoadFromCache);

Json::Value ModeThreeSettings(int thresholds) {
  Json::Value setting(Json::objectValue);
  setting["appSetting"]["b_mode"] = "3";
  Json::Value& table = setting["thresholdSetting"];
  table = Json::Value(Json::objectValue);
  for (int i = 0; i < thresholds; ++i) {
    const std::string n = std::to_string(i + 1);
    Json::Value entry(Json::objectValue);
    entry["SignalName"] = "ups input voltage " + n;
    entry["NMAlarmID"] = "0406" + n;
    entry["ID"] = 1000 + i;
    entry["SignalNumber"] = n;
    table["threshold_" + n] = entry;
  }
  return setting;
}

// Settings intake in mode 3, by number of thresholds; the device keeps its
// maps from one call to the next, as it would when the host re-reads them.
void BM_InitSetting(benchmark::State& state) {
  const auto thresholds = static_cast<int>(state.range(0));
  const Json::Value setting = ModeThreeSettings(thresholds);
  HostedDevice hosted;
  QRXSPDevice& device = hosted.device();
  device.data_id_ = 17;
  NullBuffer null;
  const CoutTo out(&null);
  WarmUpIntake(device, setting);  // inserts every key; later intakes find them

  const std::size_t allocations = AllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(device.InitSetting(setting));
  ReportAllocations(state, allocations);

  state.counters["time_per_threshold"] = benchmark::Counter(
      thresholds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InitSetting)->ArgName("thresholds")->Arg(1)->Arg(10)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;

  if (!ReferenceAgreesWithPlugin(std::cerr)) {
    std::cerr << "the reference conversion is not a floor for this plug-in: nothing measured\n";
    return EXIT_FAILURE;
  }

  benchmark::AddCustomContext("plugin", PluginPath());
#if defined(__clang__)
  benchmark::AddCustomContext("compiler", "clang++ " __clang_version__);
#elif defined(__GNUC__)
  benchmark::AddCustomContext("compiler", "g++ " __VERSION__);
#endif
  benchmark::AddCustomContext("device_sizeof", std::to_string(sizeof(VORLA_UPS_MEGATEC)));
  benchmark::AddCustomContext("record_sizeof", std::to_string(sizeof(Record)));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
