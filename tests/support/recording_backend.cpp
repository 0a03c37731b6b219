/*
 * Every overridden operation goes through Log, which appends one entry to `calls`, so that the
 * vector is the order in which the operations arrived. InitV, Init and IsSupportDevice then go on
 * to HostBackend, while the others stop here and answer with a scripted or fixed result. Tests
 * read the entries back through Ops and Find, and Clear starts a new stretch of recording.
 */
#include "tests/support/recording_backend.h"

#include <sstream>

#include "framework/qrx_spdevice.h"

// The data block is copied, so an entry outlives the caller's buffer; `ref` stays a bare address
// and is good for comparing only. Null data leaves `bytes` empty whatever the length.
void RecordingBackend::Log(std::string op, std::string args, const unsigned char* data,
                           unsigned int length, const void* ref) {
  HostCall call{std::move(op), std::move(args), {}, ref};
  if (data != nullptr) call.bytes.assign(data, data + length);
  calls.push_back(std::move(call));
}

std::vector<std::string> RecordingBackend::Ops() const {
  std::vector<std::string> ops;
  for (const auto& call : calls) ops.push_back(call.op);
  return ops;
}

// The pointers lead into `calls`, so the next logged operation or a Clear may leave them dangling:
// use them before driving the device again.
std::vector<const HostCall*> RecordingBackend::Find(const std::string& op) const {
  std::vector<const HostCall*> found;
  for (const auto& call : calls) {
    if (call.op == op) found.push_back(&call);
  }
  return found;
}

// Forgets what was recorded but keeps the scripted results, so a test can script once and clear
// between steps.
void RecordingBackend::Clear() {
  calls.clear();
  settings_seen.clear();
  settings_addresses.clear();
}

void RecordingBackend::Reset(QRXVDevice&) { Log("Reset", ""); }

bool RecordingBackend::InitV(QRXVDevice& device, QRXVDevice* parent, unsigned int data_id,
                             const Json::Value& setting) {
  // Logged before the base runs, so an operation the base calls on this object in turn comes later
  // in `calls`.
  Log("InitV", std::to_string(data_id));
  return HostBackend::InitV(device, parent, data_id, setting);
}

bool RecordingBackend::Init(QRXVDevice& device, unsigned int data_id, const Json::Value& setting) {
  Log("Init", std::to_string(data_id));
  return HostBackend::Init(device, data_id, setting);
}

bool RecordingBackend::InitSetting(QRXVDevice&, const Json::Value& setting) {
  Log("InitSetting", "", nullptr, 0, &setting);
  settings_seen.push_back(setting);
  settings_addresses.push_back(&setting);
  return init_setting_result;
}

bool RecordingBackend::IsSupportDevice(const QRXVDevice& device, const std::string& type) {
  Log("IsSupportDevice", type);
  return HostBackend::IsSupportDevice(device, type);
}

int RecordingBackend::DeviceIoControl(QRXVDevice&, int code, const void*, int, void*, int, int&) {
  Log("DeviceIoControl", std::to_string(code));
  return io_control_result;
}

int RecordingBackend::SendSP(QRXVDevice&, int type_code, const unsigned char* data,
                             unsigned int length, bool urgent) {
  // The arguments are joined without spaces: type 5035 with 40 bytes, not urgent, gives
  // "5035,40,false".
  Log("SendSP",
      std::to_string(type_code) + "," + std::to_string(length) + "," + (urgent ? "true" : "false"),
      data, length);
  return 1;
}

bool RecordingBackend::CheckAOReport(QRXVDevice&, const std::string& name, float value) {
  std::ostringstream args;
  args << name << "," << value;
  Log("CheckAOReport", args.str());
  // A name that was not scripted is not due; find, unlike operator[], adds no entry to the map.
  const auto due = ao_report_due.find(name);
  return due != ao_report_due.end() && due->second;
}

bool RecordingBackend::CheckThreshold(QRXVDevice&, const std::string& name, const std::string& unit,
                                      const float& value, int source) {
  std::ostringstream args;
  args << name << ",\"" << unit << "\"," << value << "," << source;
  // The address of `value` is logged beside its text, so a test can tell which variable was passed
  // and not just what it held.
  Log("CheckThreshold", args.str(), nullptr, 0, &value);
  return false;
}

bool RecordingBackend::DoBatchCheckThreshold(QRXVDevice&, const std::vector<rule_value>& rules) {
  Log("DoBatchCheckThreshold", std::to_string(rules.size()), nullptr, 0, &rules);
  return batch_report_due;
}

bool RecordingBackend::SaveDeviceHistory(QRXVDevice&, const unsigned char* data,
                                         unsigned int length) {
  Log("SaveDeviceHistory", std::to_string(length), data, length);
  return true;
}

int RecordingBackend::RefreshStatus(QRXSPDevice& device) {
  Log("RefreshStatus", std::to_string(device.command_code_));
  return 7;
}

int RecordingBackend::SendData(QRXSPDevice&, const unsigned char* data, unsigned int length) {
  Log("SendData", std::to_string(length), data, length);
  return -1;
}
