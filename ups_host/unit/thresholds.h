// The host's threshold rules, deliberately small.
//
// The analog signals are the record's float fields, named as in the record
// (input_voltage, ..., temperature). After every published record the host
// sets ao_names_/ao_values_ from it, so the poll round checks fresh values:
//
//  - report due (CheckAOReport): the value moved by more than the signal's
//    dead band since it was last reported; a signal's first value is due.
//  - limits (CheckThreshold): optional "low"/"high" limits. Leaving the range
//    logs one "alarm" line and queues one rule evaluation for the round's
//    batch check; coming back logs one "alarm cleared" line.
//  - a value that is not finite (nan, inf: noise, or a unit that sent them)
//    is no reading: it is never due, and against limits it logs one
//    "no valid reading" line per reading and leaves the alarm as it was.
//  - batch check (DoBatchCheckThreshold): due when any rule was queued.
//
// Settings, beside the plug-in's own keys:
//   "limitSetting": { "input_voltage": { "low": 200, "high": 250, "deadBand": 2 } }
#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

#include "framework/qrx_vdevice.h"
#include "ups_host/output/record_format.h"

namespace ups_host {

// What one check found: an alarm raised or cleared, or no valid reading.
struct LimitEvent {
  std::string name;     // "alarm", "alarm cleared", "no valid reading"
  std::string detail;   // "input_voltage 0 is below the low limit 200"
  std::string message;  // the event stream's words: "alarm: input_voltage 0 ..."
  std::string members;  // JSON members, each with a leading comma
};

class ThresholdRules {
 public:
  // Takes "limitSetting" from the device's settings and the dead bands into
  // the device. False, with a one-line reason, for an unknown signal or a
  // limit that is not a number.
  bool Configure(QRXVDevice& device, const Json::Value& settings, std::string& error);

  void Fill(QRXVDevice& device, const DecodedRecord& record) const;

  bool ReportDue(QRXVDevice& device, const std::string& name, float value) const;
  // `text`: what the reply had for a value that was no number (escaped),
  // said in place of the value; `value` is then NaN.
  void Check(QRXVDevice& device, const std::string& name, float value,
             std::vector<LimitEvent>& events, const std::string* text = nullptr) const;
  bool BatchDue(const std::vector<rule_value>& rules) const;

 private:
  struct Limits {
    bool has_low = false;
    bool has_high = false;
    float low = 0;
    float high = 0;
  };
  std::map<std::string, Limits> limits_;
};

}  // namespace ups_host
