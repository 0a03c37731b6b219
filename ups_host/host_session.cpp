/*
 * Runs a device's session in a fixed order and undoes it at the end. Settings are read and
 * standard output is split from the log first; then come the store, the optional simulator and the
 * port backend, and only then the plug-in's device, which needs that backend before Init. The port
 * opens at the device's own baud rate, a cached record is offered to the device, and PollLoop
 * holds control until the run ends. Setup failures detected here leave as UsageError, and the
 * declaration order of the locals releases everything on that path too.
 */
#include "ups_host/host_session.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/provider.h"
#include "framework/qrx_spdevice.h"
#include "host/plugin_loader.h"
#include "ups_host/db_location.h"
#include "ups_host/history_store.h"
#include "ups_host/output.h"
#include "ups_host/poll_loop.h"
#include "ups_host/port_hints.h"
#include "ups_host/serial_port.h"
#include "ups_host/settings.h"
#include "ups_host/simulator.h"
#include "ups_host/stop_signal.h"
#include "ups_host/ups_backend.h"
#include "ups_host/usage_error.h"

namespace ups_host {
namespace {

// The folder of the running executable, where the plug-in and the simulator
// are built and installed beside it.
std::string ExecutableDir() {
  char path[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string dir(path, static_cast<std::size_t>(n));
  const auto slash = dir.rfind('/');
  // "/opt/ups/host" gives "/opt/ups"; "/host" gives "/" rather than an empty string.
  return slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
}

// Keeps standard output for records alone: the host's own output goes to a
// copy of it, and descriptor 1 (where std::cout, and so the plug-in, writes)
// is pointed at the log. Returns the copy.
int SeparateOutputFromLog(const std::string& log_path) {
  // The copy gets descriptor 3 or higher, so it never takes a standard slot that happens to be
  // closed.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) throw UsageError("standard output is not open");
  int log = STDERR_FILENO;
  if (!log_path.empty()) {
    log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      ::close(out);
      throw UsageError("cannot open log " + log_path + ": " + std::strerror(errno));
    }
  }
  // Text still buffered in std::cout must leave before dup2, or it would end up in the log.
  std::cout.flush();
  ::dup2(log, STDOUT_FILENO);
  // Descriptor 1 now refers to the same open file, so the extra descriptor can go; standard error,
  // used when no log path is given, must stay open.
  if (log != STDERR_FILENO) ::close(log);
  return out;
}

std::vector<std::string> SimulatorArgs(const RunOptions& options) {
  std::vector<std::string> args;
  if (!options.scenario.empty()) {
    args.push_back("--scenario");
    args.push_back(options.scenario);
  }
  // The caller's own arguments follow the scenario pair, in the order given.
  args.insert(args.end(), options.sim_args.begin(), options.sim_args.end());
  return args;
}

std::unique_ptr<HistoryStore> OpenStore(const RunOptions& options) {
  if (options.db_default) {
    if (options.db.empty()) {
      throw UsageError("no --db given and no default location: set XDG_STATE_HOME or HOME");
    }
    // Only the default location gets its folder created; a path the user named is opened as it
    // stands.
    CreateDbFolder(options.db);
  }
  StoreOptions store_options;
  store_options.keep_days = options.keep_days;
  store_options.keep_rows = options.keep_rows;
  try {
    return std::make_unique<HistoryStore>(options.db, HistoryStore::Mode::kReadWrite,
                                          store_options);
  } catch (const StoreError& e) {
    throw UsageError(e.what());
  }
}

}  // namespace

std::string DefaultPluginPath() { return ExecutableDir() + "/vorla_ups_megatec.so"; }

int RunHost(const RunOptions& options) {
  const Json::Value settings = ReadSettings(options.settings);
  const int out_fd = SeparateOutputFromLog(options.log);
  HostOutput output(out_fd, options.json);
  StopSignal stop;

  std::unique_ptr<HistoryStore> store = OpenStore(options);

  std::optional<Simulator> simulator;
  std::string port_path = options.port;
  if (options.simulate) {
    simulator.emplace(
        options.sim_program.empty() ? ExecutableDir() + "/megatec-sim" : options.sim_program,
        SimulatorArgs(options));
    // The simulator's port replaces options.port, and the simulator outlives the polling because
    // it is declared before the port and the device.
    port_path = simulator->port();
  }

  SerialPort port;
  // std::cout already writes to the log here, since descriptor 1 was redirected above.
  UpsBackend backend(port, *store, output, std::cout, std::cerr);

  // Declared in the order of their life, so that however this function is
  // left the device goes first, then the providers, and the library last.
  std::optional<LoadedPlugin> plugin;
  std::vector<std::shared_ptr<Provider>> providers;
  std::shared_ptr<QRXSPDeviceProvider> provider;
  std::unique_ptr<QRXVDevice> owner;
  try {
    plugin.emplace(options.plugin.empty() ? DefaultPluginPath() : options.plugin);
    provider = plugin->FirstSerialProvider(providers);
  } catch (const PluginError& e) {
    throw UsageError(e.what());
  }
  owner.reset(provider->create());
  // The cast is unchecked: it relies on the provider creating a QRXSPDevice.
  auto& device = static_cast<QRXSPDevice&>(*owner);
  device.SetHostBackend(&backend);
  device.data_id_ = options.data_id;

  if (!device.Init(std::weak_ptr<QRXController>(), options.data_id, settings)) {
    throw UsageError("settings " + (options.settings.empty() ? "{}" : options.settings) +
                     " refused: " + backend.setting_error());
  }

  std::string error;
  // Opening waits until after Init because the rate is taken from the device.
  if (!port.Open(port_path, device.baud_rate_, error)) {
    throw UsageError("cannot open port " + port_path + ": " + error + PortHint(port_path));
  }

  // A refused cache record is only logged, and polling starts regardless.
  if (const auto cached = store->CachedRecord(device.DataId())) {
    const std::string image(cached->record.begin(), cached->record.end());
    if (device.LoadFromCache(image) != 1) {
      std::cerr << "ups-host: cached record of " << image.size() << " bytes refused by the device"
                << std::endl;
    }
  }

  PollSchedule schedule;
  schedule.interval_s = options.interval_s;
  schedule.timeout_s = options.timeout_s;
  schedule.polls = options.polls;
  PollLoop(device, backend, port, port_path, output, stop, std::cerr).Run(schedule);

  // Both provider and the providers vector can hold shared ownership, so both are released before
  // the library that contains their code.
  owner.reset();
  provider.reset();
  providers.clear();
  plugin.reset();
  ::close(out_fd);
  return 0;
}

}  // namespace ups_host
