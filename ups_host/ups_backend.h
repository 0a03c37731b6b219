// The host operations of a device, backed by a real serial port, the SQLite
// store and the host's output: what the plug-in's calls turn into here.
#pragma once

#include <ostream>
#include <string>

#include "host/host_backend.h"
#include "ups_host/history_store.h"
#include "ups_host/output.h"
#include "ups_host/serial_port.h"
#include "ups_host/thresholds.h"

namespace ups_host {

class UpsBackend : public HostBackend {
 public:
  // `log` takes the host's diagnostic lines (alarms), `errors` its failures.
  UpsBackend(SerialPort& port, HistoryStore& store, HostOutput& output, std::ostream& log,
             std::ostream& errors)
      : port_(port), store_(store), output_(output), log_(log), errors_(errors) {}

  // Starts a poll: forgets whether a record was published and any port error.
  void BeginPoll() {
    published_ = false;
    port_error_ = 0;
  }
  bool published() const { return published_; }
  // The errno value of a port failure that means the device went away, or 0.
  int port_error() const { return port_error_; }
  // Why InitSetting refused the settings.
  const std::string& setting_error() const { return setting_error_; }

  bool InitSetting(QRXVDevice& device, const Json::Value& setting) override;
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
  void NotePortError(int error);

  SerialPort& port_;
  HistoryStore& store_;
  HostOutput& output_;
  std::ostream& log_;
  std::ostream& errors_;
  ThresholdRules rules_;
  std::string setting_error_;
  int last_type_code_ = kRecordTypeCode;
  bool published_ = false;
  int port_error_ = 0;
};

}  // namespace ups_host
