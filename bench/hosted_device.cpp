/*
 * Gives the benchmarks devices from one shared plug-in, a scratch file that removes itself, and an
 * allocation counter. The first HostedDevice built loads the library; later ones reuse it.
 */
#include "bench/hosted_device.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "host/allocation_count.h"
#include "host/plugin_loader.h"

#ifndef VORLA_PLUGIN_PATH
#error "VORLA_PLUGIN_PATH must name the built plug-in"
#endif

namespace {

// Loaded once and kept until the program ends: devices are its code.
LoadedPlugin& Plugin() {
  static LoadedPlugin plugin(PluginPath());
  return plugin;
}

}  // namespace

std::string PluginPath() { return PluginPathFromEnvironment(VORLA_PLUGIN_PATH); }

HostedDevice::HostedDevice()
    : owner_(Plugin().CreateDevice()), device_(static_cast<QRXSPDevice*>(owner_.get())) {
  // quiet_ is declared before owner_, so it is destroyed after the device that was handed its
  // address.
  device_->SetHostBackend(&quiet_);
}

HostedDevice::~HostedDevice() = default;

TempFile::TempFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorla_bench_XXXXXX").string();
  // mkstemp fills in the X's in place, so pattern holds the real name from here on.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a file in " + pattern);
  ::close(fd);
  path_ = pattern;
  stream_.open(path_, std::ios::out | std::ios::trunc);
  if (!stream_) throw std::runtime_error("cannot open " + path_);
}

TempFile::~TempFile() {
  stream_.close();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void ReportAllocations(benchmark::State& state, std::size_t since) {
  // Counted before the counters map is touched, as a new entry there may allocate.
  const auto made = static_cast<double>(AllocationCount() - since);
  state.counters["allocs_per_call"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
}
