// A small stand-in for a host built on the second header set: the
// out-of-line operations of its device base classes, each handed to the
// device's backend like the project's own host layer does. These headers have
// no member for that link, so the host keeps it beside the devices, in a table
// keyed by the device's address.
#include <cstring>
#include <map>
#include <mutex>

#include "framework/qrx_spdevice.h"
#include "framework/qrx_vdevice.h"
#include "host/host_backend.h"

namespace {

std::mutex table_mutex;

std::map<const QRXVDevice*, HostBackend*>& Table() {
  static std::map<const QRXVDevice*, HostBackend*> table;
  return table;
}

HostBackend& Backend(const QRXVDevice& device) {
  std::lock_guard<std::mutex> lock(table_mutex);
  const auto entry = Table().find(&device);
  return entry != Table().end() && entry->second != nullptr ? *entry->second : DefaultHostBackend();
}

}  // namespace

void AttachHostBackend(QRXVDevice& device, HostBackend* backend) {
  std::lock_guard<std::mutex> lock(table_mutex);
  Table()[&device] = backend;
}

int QRXVDevice::DeviceIoControl(int code, const void* in, int in_size, void* out, int out_size,
                                int& returned) {
  return Backend(*this).DeviceIoControl(*this, code, in, in_size, out, out_size, returned);
}
void QRXVDevice::Reset() { Backend(*this).Reset(*this); }
bool QRXVDevice::InitV(QRXVDevice* parent, unsigned int data_id, const Json::Value& setting) {
  return Backend(*this).InitV(*this, parent, data_id, setting);
}
bool QRXVDevice::Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
                      const Json::Value& setting) {
  sdk_owner_ = std::move(controller);
  return Backend(*this).Init(*this, data_id, setting);
}
bool QRXVDevice::InitSetting(const Json::Value& setting) {
  return Backend(*this).InitSetting(*this, setting);
}
bool QRXVDevice::IsSupportDevice(const std::string& device_type) const {
  return Backend(*this).IsSupportDevice(*this, device_type);
}
int QRXVDevice::SendSP(int type_code, const unsigned char* data, unsigned int length, bool urgent) {
  return Backend(*this).SendSP(*this, type_code, data, length, urgent);
}
int QRXVDevice::SendDelayData(int delay_ms) {
  return Backend(*this).SendDelayData(*this, delay_ms);
}
int QRXVDevice::SendDoData(int channel, char value) {
  return Backend(*this).SendDoData(*this, channel, value);
}
int QRXVDevice::ReadDi(int channel) { return Backend(*this).ReadDi(*this, channel); }
float QRXVDevice::ReadAi(int channel) { return Backend(*this).ReadAi(*this, channel); }
float QRXVDevice::Get_SP_Value(unsigned int var_id, const std::string& name) {
  return Backend(*this).Get_SP_Value(*this, var_id, name);
}
bool QRXVDevice::CheckAOReport(const std::string& name, float value) {
  return Backend(*this).CheckAOReport(*this, name, value);
}
bool QRXVDevice::CheckThreshold(const std::string& name, const std::string& unit,
                                const float& value, int source) {
  return Backend(*this).CheckThreshold(*this, name, unit, value, source);
}
bool QRXVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  return Backend(*this).DoBatchCheckThreshold(*this, rules);
}
bool QRXVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  return Backend(*this).SaveDeviceHistory(*this, data, length);
}

// A device's destructor is the driver's, inline, so the host never hears of
// it; the constructor is the host's, and it replaces whatever a device that
// lived at the same address left in the table.
QRXSPDevice::QRXSPDevice() {
  std::memset(rx_buffer_, 0, sizeof rx_buffer_);
  AttachHostBackend(*this, &DefaultHostBackend());
}
void QRXSPDevice::Reset() {
  rx_length_ = 0;
  Backend(*this).Reset(*this);
}
bool QRXSPDevice::Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
                       const Json::Value& setting) {
  return QRXVDevice::Init(std::move(controller), data_id, setting);
}
int QRXSPDevice::RefreshStatus() { return Backend(*this).RefreshStatus(*this); }
int QRXSPDevice::process(unsigned char* data, unsigned int length) {
  return Backend(*this).process(*this, data, length);
}
bool QRXSPDevice::IsProcessing() { return Backend(*this).IsProcessing(*this); }
bool QRXSPDevice::IsStalled() { return Backend(*this).IsStalled(*this); }
int QRXSPDevice::SendData(const unsigned char* data, unsigned int length) {
  return Backend(*this).SendData(*this, data, length);
}
int QRXSPDevice::SendParityData(const unsigned char* data, unsigned int length, EnumParity parity) {
  return Backend(*this).SendParityData(*this, data, length, parity);
}
bool QRXSPDevice::OpenPort() { return Backend(*this).OpenPort(*this); }
void QRXSPDevice::ClosePort() { Backend(*this).ClosePort(*this); }
