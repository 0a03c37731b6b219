// Room unit/: one unit's device and what its host operations reach (backend,
// thresholds, the plug-in's log, settings, the run's units, simulators).
// May use store/, output/ and, of line/, the serial port the backend writes to.
//
// The host operations of one unit's device, backed by its serial port, the
// shared SQLite store and the unit's threshold rules: what the plug-in's
// calls turn into here. Nothing is printed from inside a plug-in call: the
// round's record and events are kept until the call returns, and the record
// only once its history entry is stored, so that what is printed is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host_backend.h"
#include "ups_host/line/serial_port.h"
#include "ups_host/output/reading.h"
#include "ups_host/output/record_format.h"
#include "ups_host/store/history_store.h"
#include "ups_host/unit/thresholds.h"

namespace ups_host {

// What one plug-in call (process, LoadFromCache) completed.
struct PollRound {
  bool published = false;  // SendSP ran
  bool stored = false;     // and SaveDeviceHistory stored the record
  int type_code = 0;
  Bytes record;
  // The record read once, as published: what is stored, printed, followed
  // and summed up of this round.
  Reading reading;
  std::vector<LimitEvent> events;  // the round's threshold checks
  std::int64_t pruned = 0;         // history rows retention removed while storing
  std::string store_error;         // why the store refused the record
};

class UpsBackend : public HostBackend {
 public:
  // The store is shared by the units' threads; it serialises its own use.
  UpsBackend(SerialPort& port, HistoryStore& store) : port_(port), store_(store) {}

  // Starts a poll: forgets the last round and any port error. The inquiry
  // is written into `sent` with the time it went out.
  void BeginPoll(std::string* sent, std::chrono::steady_clock::time_point* sent_at) {
    round_ = PollRound();
    port_error_ = 0;
    sent_ = sent;
    sent_at_ = sent_at;
  }
  // What each stored row carries beside its record: the run it came in, and
  // the reply line it came from (a poll's; none while the cache is
  // restored), whose flags and fields that are not numbers go with it.
  void SetRun(std::int64_t run_id) { run_id_ = run_id; }
  void SetReplyLine(const std::string* line) { reply_line_ = line; }
  // The stored row the cache restore publishes again, whose note goes with
  // it; null once it is done.
  void SetRestoring(const StoredRecord* row) { restoring_ = row; }
  // The port was seen with no input waiting just before this poll: the
  // inquiry's flush of stale input is not needed.
  void PortSeenQuiet() { skip_flush_ = true; }
  // The round so far; TakeRound also forgets it.
  const PollRound& round() const { return round_; }
  PollRound TakeRound() {
    PollRound taken = std::move(round_);
    round_ = PollRound();
    return taken;
  }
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
  ThresholdRules rules_;
  std::string setting_error_;
  PollRound round_;
  int last_type_code_ = kRecordTypeCode;
  int port_error_ = 0;
  bool skip_flush_ = false;
  std::string* sent_ = nullptr;
  std::chrono::steady_clock::time_point* sent_at_ = nullptr;
  std::int64_t run_id_ = 0;
  const std::string* reply_line_ = nullptr;
  const StoredRecord* restoring_ = nullptr;
};

}  // namespace ups_host
