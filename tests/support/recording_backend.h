// One recorder of the host's operations, shared by every test: each call is
// logged with its arguments, and results are scripted per test.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/host_backend.h"

// One logged operation. Text and bytes are copies owned by the entry, so they can be checked long
// after the call returned.
struct HostCall {
  std::string op;
  std::string args;                 // rendered arguments, e.g. "5035,40,false"
  std::vector<std::uint8_t> bytes;  // data block passed, if any
  // Null for operations that log no address. The object behind it may be gone by the time a test
  // looks, so compare it and do not read through it.
  const void* ref = nullptr;        // address of a by-reference argument
};

class RecordingBackend : public HostBackend {
 public:
  // Scripted results.
  std::map<std::string, bool> ao_report_due;  // CheckAOReport result per name
  // Returned by DoBatchCheckThreshold whatever rules it is given.
  bool batch_report_due = false;
  // Returned by InitSetting after the setting has been recorded, so a refused setting is still
  // found in the lists.
  bool init_setting_result = true;
  int io_control_result = -1;

  // Grows until Clear and has no lock, so a recorder belongs to one thread at a time.
  std::vector<HostCall> calls;
  std::vector<Json::Value> settings_seen;
  // Runs parallel to `settings_seen`: entry i is the address of the setting whose copy is entry i
  // there, which tells a setting passed by reference from an equal copy.
  std::vector<const Json::Value*> settings_addresses;

  std::vector<std::string> Ops() const;
  // Matches the operation's name exactly and keeps call order; empty when there was none.
  std::vector<const HostCall*> Find(const std::string& op) const;
  void Clear();

  void Reset(QRXVDevice& device) override;
  bool InitV(QRXVDevice& device, QRXVDevice* parent, unsigned int data_id,
             const Json::Value& setting) override;
  bool Init(QRXVDevice& device, unsigned int data_id, const Json::Value& setting) override;
  bool InitSetting(QRXVDevice& device, const Json::Value& setting) override;
  bool IsSupportDevice(const QRXVDevice& device, const std::string& device_type) override;
  int DeviceIoControl(QRXVDevice& device, int code, const void* in, int in_size, void* out,
                      int out_size, int& returned) override;
  int SendSP(QRXVDevice& device, int type_code, const unsigned char* data, unsigned int length,
             bool urgent) override;
  bool CheckAOReport(QRXVDevice& device, const std::string& name, float value) override;
  bool CheckThreshold(QRXVDevice& device, const std::string& name, const std::string& unit,
                      const float& value, int source) override;
  bool DoBatchCheckThreshold(QRXVDevice& device, const std::vector<rule_value>& rules) override;
  bool SaveDeviceHistory(QRXVDevice& device, const unsigned char* data,
                         unsigned int length) override;
  int RefreshStatus(QRXSPDevice& device) override;
  int SendData(QRXSPDevice& device, const unsigned char* data, unsigned int length) override;

 private:
  // The defaults suit operations without a data block or a by-reference argument.
  void Log(std::string op, std::string args, const unsigned char* data = nullptr,
           unsigned int length = 0, const void* ref = nullptr);
};
