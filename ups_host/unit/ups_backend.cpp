#include "ups_host/unit/ups_backend.h"

#include <cmath>

#include "framework/qrx_spdevice.h"
#include "framework/ttime.h"

namespace ups_host {

bool UpsBackend::InitSetting(QRXVDevice& device, const Json::Value& setting) {
  return rules_.Configure(device, setting, setting_error_);
}

int UpsBackend::SendSP(QRXVDevice& device, int type_code, const unsigned char* data,
                       unsigned int length, bool) {
  round_.published = true;
  round_.stored = false;
  round_.type_code = type_code;
  round_.record.assign(data, data + length);
  last_type_code_ = type_code;
  // A poll has an inquiry; the cache restore has none.
  if (sent_ != nullptr) {
    round_.reading =
        ReadReply(type_code, round_.record, reply_line_ != nullptr ? *reply_line_ : std::string());
  } else {
    // A restored record keeps the note of the row it was stored as; the
    // flags of a reply long gone tell no state now.
    round_.reading = ReadStored(type_code, round_.record, "cache", std::string(),
                                restoring_ != nullptr ? restoring_->note : std::string());
  }
  // The checks of this same round run on the values just published.
  if (round_.reading.decoded) rules_.Fill(device, round_.reading.values);
  return 1;
}

bool UpsBackend::CheckAOReport(QRXVDevice& device, const std::string& name, float value) {
  // A value the reply gave as no number is neither reported nor the base of a report.
  if (round_.published && round_.reading.IsSuspect(name)) value = NAN;
  return rules_.ReportDue(device, name, value);
}

bool UpsBackend::CheckThreshold(QRXVDevice& device, const std::string& name, const std::string&,
                                const float& value, int) {
  // A value the reply gave as no number is no reading: it neither raises an
  // alarm nor clears one, and says so, with the text the reply had.
  if (round_.published) {
    for (const SuspectField& f : round_.reading.suspect) {
      if (f.field != name) continue;
      rules_.Check(device, name, NAN, round_.events, &f.text);
      return true;
    }
  }
  rules_.Check(device, name, value, round_.events);
  return true;
}

bool UpsBackend::DoBatchCheckThreshold(QRXVDevice&, const std::vector<rule_value>& rules) {
  return rules_.BatchDue(rules);
}

bool UpsBackend::SaveDeviceHistory(QRXVDevice& device, const unsigned char* data,
                                   unsigned int length) {
  StoredRecord record;
  record.device_id = device.DataId();
  record.type_code = last_type_code_;
  record.time = FormatTime(DecodeTime(get_ttime(device.last_update_)));
  record.record.assign(data, data + length);
  record.run_id = run_id_;
  // What the round's reading made of the record goes with it.
  const Reading& reading = round_.reading;
  record.source = reading.source;
  if (reading.status) record.status_bits = reading.status->raw;
  record.note = reading.Note();
  try {
    round_.pruned += store_.Save(record).pruned;
  } catch (const StoreError& e) {
    round_.store_error = e.what();
    return false;
  }
  round_.stored = true;
  return true;
}

int UpsBackend::RefreshStatus(QRXSPDevice&) {
  if (!skip_flush_) NotePortError(port_.DropInput());
  skip_flush_ = false;
  return 1;
}

int UpsBackend::SendData(QRXSPDevice&, const unsigned char* data, unsigned int length) {
  if (sent_ != nullptr) sent_->append(reinterpret_cast<const char*>(data), length);
  if (port_error_ != 0) return 0;
  const int error = port_.Write(data, length);
  // Offsets of what comes back count from the moment the inquiry is out.
  if (sent_at_ != nullptr) *sent_at_ = std::chrono::steady_clock::now();
  NotePortError(error);
  return error == 0 ? static_cast<int>(length) : 0;
}

void UpsBackend::NotePortError(int error) {
  if (port_error_ == 0 && SerialPort::IsLoss(error)) port_error_ = error;
}

}  // namespace ups_host
