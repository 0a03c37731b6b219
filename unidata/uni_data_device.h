// The core of a device whose whole state is one fixed-size record: it
// completes poll rounds (stamp, publish, checks, history), restores the record
// from the host's cache and reads the record-related part of the settings.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "framework/qrx_spdevice.h"
#include "framework/ttime.h"
#include "unidata/diagnostic_line.h"

namespace unidata_detail {

// A member lookup that never asserts: anything but an object has no members.
inline const Json::Value& Member(const Json::Value& object, const char* name) {
  return object.isObject() ? object[name] : Json::Value::nullSingleton();
}

// Present: the member exists and is not null.
inline bool Present(const Json::Value& value) { return !value.isNull(); }

// The JSON library's text form of a scalar. Arrays and objects have none;
// they are passed over as if absent instead of ending the intake.
inline bool TextForm(const Json::Value& value, std::string& text) {
  if (value.isArray() || value.isObject()) return false;
  text = value.asString();
  return true;
}

}  // namespace unidata_detail

template <typename Record, typename Base, int TypeCode>
class UniDataDevice : public Base {
 public:
  // Result types as the framework's headers declare them: a success flag of
  // any type, the host's settings result whatever it is.
  using LoadResult =
      decltype(std::declval<Base&>().LoadFromCache(std::declval<const unsigned char*>(), 0));
  using SettingResult =
      decltype(std::declval<Base&>().InitSetting(std::declval<const Json::Value&>()));

  UniDataDevice() : Base(), b_mode_(1) { std::memset(&record_, 0, sizeof(Record)); }
  ~UniDataDevice() override {}

  LoadResult LoadFromCache(const unsigned char* data, int length) override {
    if (length != static_cast<int>(sizeof(Record))) return static_cast<LoadResult>(0);
    std::memcpy(&record_, data, sizeof(Record));
    this->data_ready_ = true;
    this->RoundDone();
    return static_cast<LoadResult>(1);
  }
  using Base::LoadFromCache;

  void RoundDone() override {
    if (!this->data_ready_) this->data_ready_ = true;
    this->last_update_ = boost::posix_time::second_clock::local_time();
    const ttime stamp = get_ttime(this->last_update_);
    // The host's time is 7 bytes of its own layout; the record takes them as they are.
    std::memcpy(RecordBytes() + offsetof(Record, record_time), &stamp, sizeof stamp);

    this->QRXVDevice::SendSP(TypeCode, RecordBytes(), sizeof(Record), false);
    this->Reset();
    this->round_state_ = 1;
    this->report_flag_ = false;
    this->RunCheckThreshold();

    for (const std::string& name : this->ao_names_) {
      const auto entry = this->ao_values_.find(name);
      if (entry == this->ao_values_.end()) continue;
      if (this->CheckAOReport(name, entry->second)) this->report_flag_ = true;
      this->CheckThreshold(name, std::string(), entry->second, 1);
    }

    DiagnosticLine()
        .Text("rvSize is ")
        .Signed(static_cast<long>(this->rule_values_.size()))
        .WriteTo(std::cout);
    if (this->DoBatchCheckThreshold(this->rule_values_)) this->report_flag_ = true;
    this->SaveDeviceHistory(RecordBytes(), sizeof(Record));
    this->rule_values_.clear();
  }

  SettingResult InitSetting(const Json::Value& setting) override {
    using unidata_detail::Member;
    using unidata_detail::Present;
    using unidata_detail::TextForm;

    const std::uint32_t device_id = this->data_id_;
    std::memcpy(RecordBytes() + offsetof(Record, device_id), &device_id, sizeof device_id);

    std::string text;
    const Json::Value& app = Member(setting, "appSetting");
    const Json::Value& mode = Member(app, "b_mode");
    if (app.isObject() && Present(mode) && TextForm(mode, text)) {
      b_mode_ = std::atoi(text.c_str());
      DiagnosticLine()
          .Text("InitSetting ")
          .Unsigned(device_id)
          .Text(" b_mode_:")
          .Signed(b_mode_)
          .WriteTo(std::cout);
    }

    if (b_mode_ == 3) ReadThresholds(Member(setting, "thresholdSetting"));

    return QRXVDevice::InitSetting(setting);
  }

  virtual void RunCheckThreshold() {}

  Record record_;
  std::int32_t b_mode_;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;

 private:
  using DiagnosticLine = unidata_detail::DiagnosticLine;

  unsigned char* RecordBytes() { return reinterpret_cast<unsigned char*>(&record_); }

  void ReadThresholds(const Json::Value& thresholds) {
    using unidata_detail::Present;
    using unidata_detail::TextForm;

    DiagnosticLine().Text("here 1").WriteTo(std::cout);
    // An array's members have only index keys, which cannot be looked up by
    // name; an empty one has nothing to look up and walks like an empty object.
    if (!Present(thresholds) || (thresholds.isArray() && thresholds.begin() != thresholds.end())) {
      return;
    }
    DiagnosticLine().Text("here 2").WriteTo(std::cout);

    static const char* const kDescriptorFields[] = {"NMAlarmID", "ID", "SignalNumber"};
    std::string text;
    for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
      const std::string key = it.key().asString();
      DiagnosticLine().Text("here ").Text(key).WriteTo(std::cout);

      const Json::Value& entry = thresholds[key];
      if (!entry.isObject()) continue;

      const Json::Value& signal_name = entry["SignalName"];
      if (Present(signal_name) && TextForm(signal_name, text)) signal_names_[key] = text;

      std::string descriptor;
      for (const char* field : kDescriptorFields) {
        const Json::Value& part = entry[field];
        if (Present(part) && part.type() != Json::nullValue && TextForm(part, text)) {
          descriptor += text;
        } else {
          DiagnosticLine()
              .Unsigned(this->data_id_)
              .Char(' ')
              .Text(field)
              .Text(" is missing")
              .WriteTo(std::cout);
        }
        descriptor += ';';
      }

      DiagnosticLine()
          .Text("mobile:")
          .Text(key)
          .Char(':')
          .Text(descriptor)
          .Text(" level:")
          .Signed(this->threshold_levels_[key])
          .Text(" value:")
          .Float(this->threshold_values_[key])
          .WriteTo(std::cout);
      alarm_ids_[key] = descriptor;
    }
  }
};
