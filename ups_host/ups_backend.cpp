/*
 * Turns a device's host calls into serial writes, output records, stored history and threshold
 * checks. SendSP leaves behind the type code that SaveDeviceHistory stores, so it comes first in a
 * round. A port loss stays latched until BeginPoll and blocks further sends.
 */
#include "ups_host/ups_backend.h"

#include "framework/qrx_spdevice.h"
#include "framework/ttime.h"

namespace ups_host {

bool UpsBackend::InitSetting(QRXVDevice& device, const Json::Value& setting) {
  return rules_.Configure(device, setting, setting_error_);
}

int UpsBackend::SendSP(QRXVDevice& device, int type_code, const unsigned char* data,
                       unsigned int length, bool) {
  const Bytes bytes(data, data + length);
  output_.Record(type_code, bytes);
  last_type_code_ = type_code;
  published_ = true;
  // The checks of this same round run on the values just published.
  DecodedRecord record;
  // Another type code or an undecodable payload still counts as published but leaves the rules
  // unfilled.
  if (type_code == kRecordTypeCode && DecodeRecord(bytes, record)) rules_.Fill(device, record);
  return 1;
}

bool UpsBackend::CheckAOReport(QRXVDevice& device, const std::string& name, float value) {
  return rules_.ReportDue(device, name, value);
}

bool UpsBackend::CheckThreshold(QRXVDevice& device, const std::string& name, const std::string&,
                                const float& value, int) {
  rules_.Check(device, name, value, log_);
  return true;
}

bool UpsBackend::DoBatchCheckThreshold(QRXVDevice&, const std::vector<rule_value>& rules) {
  return rules_.BatchDue(rules);
}

bool UpsBackend::SaveDeviceHistory(QRXVDevice& device, const unsigned char* data,
                                   unsigned int length) {
  StoredRecord record;
  record.device_id = device.DataId();
  // The call carries no type code; before any SendSP this is kRecordTypeCode.
  record.type_code = last_type_code_;
  record.time = FormatTime(DecodeTime(get_ttime(device.last_update_)));
  record.record.assign(data, data + length);
  try {
    store_.Save(record);
    return true;
  } catch (const StoreError& e) {
    errors_ << "ups-host: record not stored: " << e.what() << std::endl;
    return false;
  }
}

int UpsBackend::RefreshStatus(QRXSPDevice&) {
  // A loss noted here makes the following SendData return 0, although this call still returns 1.
  NotePortError(port_.DropInput());
  return 1;
}

int UpsBackend::SendData(QRXSPDevice&, const unsigned char* data, unsigned int length) {
  if (port_error_ != 0) return 0;
  const int error = port_.Write(data, length);
  NotePortError(error);
  // Write yields an error code, not a count, so a successful 3-byte inquiry returns 3.
  return error == 0 ? static_cast<int>(length) : 0;
}

void UpsBackend::NotePortError(int error) {
  // The first loss is kept; other errors fail only their own send.
  if (port_error_ == 0 && SerialPort::IsLoss(error)) port_error_ = error;
}

}  // namespace ups_host
