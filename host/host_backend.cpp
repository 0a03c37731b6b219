/*
 * Supplies the behaviour of a host with no port and no database, for backends that override only
 * the hooks they care about. Most hooks ignore their arguments and return a fixed answer. InitV
 * and Init instead lead back into the device through its InitSetting. The end of the file holds
 * the process-wide default backend, with a quiet instance to fall back on.
 */
#include "host/host_backend.h"

#include "framework/qrx_vdevice.h"

HostBackend::~HostBackend() = default;

void HostBackend::Reset(QRXVDevice&) {}
// The id is stored before InitSetting runs, because the device copies it into its record during
// that call. The parent is ignored.
bool HostBackend::InitV(QRXVDevice& device, QRXVDevice*, unsigned int data_id,
                        const Json::Value& setting) {
  device.data_id_ = data_id;
  return device.InitSetting(setting);
}
bool HostBackend::Init(QRXVDevice& device, unsigned int data_id, const Json::Value& setting) {
  device.data_id_ = data_id;
  return device.InitSetting(setting);
}
bool HostBackend::InitSetting(QRXVDevice&, const Json::Value&) { return true; }
// An exact, case-sensitive match with the type the device itself reports.
bool HostBackend::IsSupportDevice(const QRXVDevice& device, const std::string& device_type) {
  return device.DeviceType() == device_type;
}
// Neither the output buffer nor the returned count is written, so callers must not read them after
// -1.
int HostBackend::DeviceIoControl(QRXVDevice&, int, const void*, int, void*, int, int&) {
  return -1;
}
int HostBackend::SendSP(QRXVDevice&, int, const unsigned char*, unsigned int, bool) { return 1; }
int HostBackend::SendDelayData(QRXVDevice&, int) { return 0; }
int HostBackend::SendDoData(QRXVDevice&, int, char) { return 0; }
int HostBackend::ReadDi(QRXVDevice&, int) { return 0; }
float HostBackend::ReadAi(QRXVDevice&, int) { return 0.0f; }
float HostBackend::Get_SP_Value(QRXVDevice&, unsigned int, const std::string&) { return 0.0f; }
bool HostBackend::CheckAOReport(QRXVDevice&, const std::string&, float) { return false; }
bool HostBackend::CheckThreshold(QRXVDevice&, const std::string&, const std::string&, const float&,
                                 int) {
  return false;
}
bool HostBackend::DoBatchCheckThreshold(QRXVDevice&, const std::vector<rule_value>&) {
  return false;
}
bool HostBackend::SaveDeviceHistory(QRXVDevice&, const unsigned char*, unsigned int) {
  return true;
}
int HostBackend::RefreshStatus(QRXSPDevice&) { return 1; }
// Reports the full length as sent although nothing goes out.
int HostBackend::SendData(QRXSPDevice&, const unsigned char*, unsigned int length) {
  return static_cast<int>(length);
}
int HostBackend::SendParityData(QRXSPDevice&, const unsigned char*, unsigned int length,
                                EnumParity) {
  return static_cast<int>(length);
}
bool HostBackend::IsProcessing(QRXSPDevice&) { return false; }
bool HostBackend::IsStalled(QRXSPDevice&) { return false; }
bool HostBackend::OpenPort(QRXSPDevice&) { return false; }
void HostBackend::ClosePort(QRXSPDevice&) {}
int HostBackend::process(QRXSPDevice&, unsigned char*, unsigned int) { return 1; }

namespace {
HostBackend quiet_backend;
HostBackend* default_backend = nullptr;
}  // namespace

// The pointer is kept but not owned: the backend must live until another one, or nullptr, is set
// here.
void SetDefaultHostBackend(HostBackend* backend) { default_backend = backend; }

HostBackend& DefaultHostBackend() {
  return default_backend != nullptr ? *default_backend : quiet_backend;
}
