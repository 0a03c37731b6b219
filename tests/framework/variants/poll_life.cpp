// A host built on one header variant, taking a plug-in through one device's
// whole life: create, host data in every container the inline destructors
// destroy, a poll round with checks and rules, the host's own operations,
// deletion. Prints what the host saw and exits 0 when it was all right, 1 when
// the plug-in computed or left wrong data or memory (a block the life
// allocated and nobody freed: a destructor that ran on the wrong bytes); a
// layout the plug-in does not fit may instead end it with a signal.
//
//   poll_life PLUGIN.so
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "framework/qrx_spdevice.h"
#include "host/host_backend.h"
#include "host/plugin_loader.h"

namespace {
// Blocks allocated through operator new and not yet deleted, the plug-in's
// among them (it takes the process's operator new and delete).
std::size_t live_blocks = 0;
}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  ++live_blocks;
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  --live_blocks;
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

const char kReply[] = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001\r";
// Long enough that no string keeps it inline: destroying it frees memory.
const std::string kSignal = "input voltage of the UPS on the second floor";

std::vector<std::string> wrong;

void Expect(bool ok, const std::string& what) {
  if (!ok) wrong.push_back(what);
}

float FloatAt(const std::vector<unsigned char>& bytes, std::size_t offset) {
  float value = 0.0f;
  if (bytes.size() >= offset + sizeof value) std::memcpy(&value, &bytes[offset], sizeof value);
  return value;
}

class LifeBackend : public HostBackend {
 public:
  std::vector<unsigned char> published;
  int type_code = 0;
  std::vector<float> checked;
  std::vector<std::string> rules_seen;

  int SendSP(QRXVDevice&, int code, const unsigned char* data, unsigned int length,
             bool) override {
    type_code = code;
    published.assign(data, data + length);
    return 1;
  }
  bool CheckThreshold(QRXVDevice& device, const std::string&, const std::string&,
                      const float& value, int) override {
    checked.push_back(value);
    // The host's checks leave rule evaluations behind for the batch step.
    rule_value rule;
    rule.rule_id = 7;
    rule.signal = kSignal;
    rule.expression = "value > 250 or value < 200 (volts, sustained)";
    rule.value = 12.5;
    rule.unit = "volt, as the unit reports it in the reply";
    rule.message = "input voltage out of the band this site allows";
    rule.level = 2;
    device.rule_values_.push_back(rule);
    device.rule_values_.push_back(rule);
    return true;
  }
  bool DoBatchCheckThreshold(QRXVDevice&, const std::vector<rule_value>& rules) override {
    for (const rule_value& rule : rules) rules_seen.push_back(rule.signal);
    return false;
  }
};

void DeviceLife(const LoadedPlugin& plugin) {
  LifeBackend backend;
  std::shared_ptr<QRXVDevice> owner(plugin.CreateDevice().release());
  auto& device = static_cast<QRXSPDevice&>(*owner);
  AttachHostBackend(device, &backend);

  // Host data in the members the plug-in only destroys, and in those it reads.
  auto controller_owner = std::make_shared<int>(1);
  device.controller_ =
      std::shared_ptr<QRXController>(controller_owner, reinterpret_cast<QRXController*>(&device));
  device.bao_settings_["a setting name long enough to be on the heap"] = QRXVDevice::BAOSetting();
  device.alarm_states_["an alarm state name long enough to be on the heap"] = true;
  device.reported_values_["a reported value name long enough for the heap"] = 1.5f;
  device.di_names_.push_back("a digital input name long enough for the heap");
  device.ao_names_.push_back(kSignal);
  device.ao_values_[kSignal] = 231.5f;

  Expect(device.baud_rate_ == 2400, "baud_rate_ " + std::to_string(device.baud_rate_));
  device.RefreshStatus();
  std::vector<unsigned char> reply(kReply, kReply + sizeof kReply - 1);
  int result = device.process(reply.data(), static_cast<unsigned int>(reply.size()));
  Expect(result == 0, "process returned " + std::to_string(result));
  Expect(backend.type_code == 5035, "type code " + std::to_string(backend.type_code));
  Expect(backend.published.size() == 40, "published " + std::to_string(backend.published.size()));
  Expect(std::fabs(FloatAt(backend.published, 4) - 230.1f) < 1e-3f,
         "input_voltage " + std::to_string(FloatAt(backend.published, 4)));
  Expect(std::fabs(FloatAt(backend.published, 24) - 2.27f) < 1e-3f,
         "battery_voltage " + std::to_string(FloatAt(backend.published, 24)));
  Expect(backend.checked.size() == 1 && backend.checked[0] == 231.5f,
         "checked value " + (backend.checked.empty() ? std::string("none")
                                                     : std::to_string(backend.checked[0])));
  Expect(backend.rules_seen.size() == 2 && backend.rules_seen[0] == kSignal,
         "rules seen " + std::to_string(backend.rules_seen.size()));
  Expect(device.rule_values_.empty(), "rule_values_ not emptied");
  Expect(device.rx_length_ == 0, "rx_length_ " + std::to_string(device.rx_length_));
  Expect(device.data_ready_, "data_ready_ false");
#ifdef VORLA_LIFE_APPENDED_OPERATION
  // The host's own operation, appended after the last one the plug-in knows.
  int flushed = device.FlushPort();
  Expect(flushed == 7, "FlushPort returned " + std::to_string(flushed));
#endif
  AttachHostBackend(device, nullptr);
  owner.reset();
  Expect(controller_owner.use_count() == 1, "controller still referenced");
}

int Life(const std::string& path) {
  LoadedPlugin plugin(path);
  wrong.reserve(64);
  std::size_t before = live_blocks;
  DeviceLife(plugin);
  std::size_t after = live_blocks;
  if (wrong.empty() && after != before) {
    Expect(false, std::to_string(after - before) + " blocks the device's life left allocated");
  }
  return wrong.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: poll_life PLUGIN.so\n";
    return 2;
  }
  int status = 0;
  try {
    status = Life(argv[1]);
  } catch (const std::exception& e) {
    std::cout << "poll life: exception " << e.what() << std::endl;
    return 1;
  }
  for (const std::string& what : wrong) std::cout << "poll life: WRONG " << what << std::endl;
  if (status == 0) std::cout << "poll life: ok" << std::endl;
  return status;
}
