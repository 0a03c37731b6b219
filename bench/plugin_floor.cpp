// The least host of the plug-in: it loads vorla_ups_megatec.so, makes one
// device, and polls one unit with it in poll-floor's loop (wait for the
// interval, the device's RefreshStatus drops stale input and sends Q1, sleep
// until a normal reply's bytes are all in, read them, hand them to the
// device, print one line per record it publishes). No store, no threshold
// rules, no formatting of the record: every host operation but the port's
// and the published flag does what the quiet default does.
//
// bench/host_bench.py measures it beside poll-floor and ups-host:
// what hosting the plug-in costs on this machine by itself, in CPU per poll
// and above all in peak RSS, since a process that loads the plug-in holds
// libstdc++, libm, libgcc_s, jsoncpp and the host's operations whatever else
// it does. Linked as the stand-in host is, so that the plug-in resolves those
// operations from this executable.
//
// usage: plugin-floor PORT INTERVAL_S   (the plug-in: $VORLA_PLUGIN, or the
// one this build made)
#include <json/value.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include "bench/floor_loop.h"
#include "framework/qrx_spdevice.h"
#include "host/host_backend.h"
#include "host/plugin_loader.h"
#include "tests/support/stream_redirect.h"

#ifndef VORLA_PLUGIN_PATH
#error "VORLA_PLUGIN_PATH must name the built plug-in"
#endif

namespace {

// The port behind the device's host operations; every other one is quiet.
class PortBackend : public HostBackend {
 public:
  explicit PortBackend(int fd) : fd_(fd) {}

  // Stale input goes before the inquiry, as in the stand-in host.
  int RefreshStatus(QRXSPDevice&) override {
    tcflush(fd_, TCIFLUSH);
    return 1;
  }
  int SendData(QRXSPDevice&, const unsigned char* data, unsigned int length) override {
    if (write(fd_, data, length) == static_cast<ssize_t>(length)) return static_cast<int>(length);
    failed_ = true;
    return 0;
  }
  int SendSP(QRXVDevice& device, int type_code, const unsigned char* data, unsigned int length,
             bool urgent) override {
    published_ = true;
    return HostBackend::SendSP(device, type_code, data, length, urgent);
  }

  // Whether a record was published since the last call; forgets it.
  bool TakePublished() {
    const bool was = published_;
    published_ = false;
    return was;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool published_ = false;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const double interval_s = argc == 3 ? std::atof(argv[2]) : 0;
  if (argc != 3 || !(interval_s > 0)) {
    std::fprintf(stderr, "usage: plugin-floor PORT INTERVAL_S\n");
    return 2;
  }
  const long long interval_ns = static_cast<long long>(interval_s * 1e9);
  const int fd = floor_loop::OpenPort(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "plugin-floor: cannot use %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }

  // The plug-in's diagnostic line of every round goes to std::cout. A buffer
  // that swallows it is cheaper than pointing descriptor 1 elsewhere:
  // /dev/null would still cost a write() per round, this costs none, and
  // standard output stays for the program's own line.
  NullBuffer null_buffer;
  const StreamRedirect quiet_cout(std::cout, &null_buffer);

  PortBackend backend(fd);
  // The library outlives the device: the device is its code.
  std::unique_ptr<LoadedPlugin> plugin;
  std::unique_ptr<QRXVDevice> owner;
  try {
    plugin = std::make_unique<LoadedPlugin>(PluginPathFromEnvironment(VORLA_PLUGIN_PATH));
    owner = plugin->CreateDevice();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plugin-floor: %s\n", e.what());
    return 1;
  }
  auto& device = static_cast<QRXSPDevice&>(*owner);
  device.SetHostBackend(&backend);
  // The least settings a device takes: none, so the defaults of each.
  constexpr unsigned int kDataId = 1;
  device.data_id_ = kDataId;
  if (!device.Init(std::weak_ptr<QRXController>(), kDataId, Json::Value(Json::objectValue))) {
    std::fprintf(stderr, "plugin-floor: the device refused its settings\n");
    return 1;
  }

  long long next = floor_loop::NowNs();
  unsigned char reply[512];
  for (;;) {
    floor_loop::WaitForPoll(next, interval_ns);
    device.RefreshStatus();
    if (backend.failed()) return 1;
    const long got = floor_loop::ReadReply(fd, reply, sizeof reply);
    if (got < 0) return 1;
    if (got == 0) continue;
    device.process(reply, static_cast<unsigned int>(got));
    if (!backend.TakePublished()) {
      // A part of a reply must not be glued to the next one.
      device.Reset();
      continue;
    }
    const auto* cr = static_cast<const unsigned char*>(std::memchr(reply, '\r', got));
    const int text = static_cast<int>(cr != nullptr ? cr - reply : got);
    char line[600];
    const int length =
        std::snprintf(line, sizeof line, "%.*s\n", text, reinterpret_cast<const char*>(reply));
    if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) return 1;
  }
}
