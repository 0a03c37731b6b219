/*
 * Decides which readings of a device are due for a report and which raise or clear an alarm.
 * Configure loads dead bands into the device and limits into this object, so it has to run before
 * the others can judge by them. Fill copies a record's analog fields to the device, ReportDue
 * compares a value with the last one reported, and Check compares it with the limits. The last
 * reported values and the raised alarms live on the device and carry over between calls.
 */
#include "ups_host/unit/thresholds.h"

#include <cmath>

namespace ups_host {
namespace {

struct Signal {
  const char* name;
  float dead_band;  // in the signal's own unit
};

// Dead bands a little above the resolution a unit reports, so that jitter in
// the last digit is not reported as a change.
constexpr Signal kSignals[] = {
    {"input_voltage", 1.0f},       {"input_fault_voltage", 1.0f}, {"output_voltage", 1.0f},
    {"output_load_percent", 1.0f}, {"input_frequency", 0.1f},     {"battery_voltage", 0.05f},
    {"temperature", 0.5f},
};

// BAOSetting.flags: the signal has been reported at least once.
constexpr int kReported = 1;

const Signal* FindSignal(const std::string& name) {
  for (const Signal& signal : kSignals) {
    if (name == signal.name) return &signal;
  }
  return nullptr;
}

// Returns false only for a member that is there but is not a number. An absent member and an
// explicit null both return true with `present` false and `value` untouched, so a "low" of null
// sets no low limit.
bool ReadNumber(const Json::Value& entry, const char* key, const std::string& where, bool& present,
                float& value, std::string& error) {
  present = false;
  const Json::Value& member = entry[key];
  if (member.isNull()) return true;
  if (!member.isNumeric()) {
    error = where + "." + key + " is not a number";
    return false;
  }
  present = true;
  value = member.asFloat();
  return true;
}

}  // namespace

// Stops at the first entry it refuses and returns false with `error` naming it; entries handled
// before that one have already taken effect in limits_ and in the device's dead bands.
bool ThresholdRules::Configure(QRXVDevice& device, const Json::Value& settings,
                               std::string& error) {
  // Every signal gets its default first, so one without a deadBand of its own does not keep the
  // band of an earlier Configure.
  for (const Signal& signal : kSignals) {
    auto& bao = device.bao_settings_[signal.name];
    bao.dead_band = signal.dead_band;
  }
  limits_.clear();
  if (!settings.isObject() || !settings.isMember("limitSetting")) return true;
  const Json::Value& all = settings["limitSetting"];
  if (!all.isObject()) {
    error = "limitSetting is not an object";
    return false;
  }
  for (const std::string& name : all.getMemberNames()) {
    const std::string where = "limitSetting." + name;
    if (FindSignal(name) == nullptr) {
      error = where +
              ": no such signal (one of input_voltage, input_fault_voltage, "
              "output_voltage, output_load_percent, input_frequency, battery_voltage, "
              "temperature)";
      return false;
    }
    const Json::Value& entry = all[name];
    if (!entry.isObject()) {
      error = where + " is not an object";
      return false;
    }
    for (const std::string& key : entry.getMemberNames()) {
      if (key != "low" && key != "high" && key != "deadBand") {
        error = where + "." + key + ": unknown key (low, high, deadBand)";
        return false;
      }
    }
    Limits limits;
    bool has_band = false;
    float band = 0;
    if (!ReadNumber(entry, "low", where, limits.has_low, limits.low, error) ||
        !ReadNumber(entry, "high", where, limits.has_high, limits.high, error) ||
        !ReadNumber(entry, "deadBand", where, has_band, band, error)) {
      return false;
    }
    if (has_band) {
      if (!(band >= 0)) {
        error = where + ".deadBand is negative";
        return false;
      }
      device.bao_settings_[name].dead_band = band;
    }
    if (limits.has_low && limits.has_high && limits.low > limits.high) {
      error = where + ": low is above high";
      return false;
    }
    limits_[name] = limits;
  }
  return true;
}

// ao_names_ is rebuilt for each record, while ao_values_ is only written over, so a field missing
// from this record keeps its older value there but is absent from the names.
void ThresholdRules::Fill(QRXVDevice& device, const DecodedRecord& record) const {
  device.ao_names_.clear();
  for (const auto& [name, value] : AnalogFields(record)) {
    device.ao_names_.push_back(name);
    device.ao_values_[name] = value;
  }
}

bool ThresholdRules::ReportDue(QRXVDevice& device, const std::string& name, float value) const {
  // Not a value to report, nor one to measure the next change from.
  if (!std::isfinite(value)) return false;
  auto& bao = device.bao_settings_[name];
  const bool due =
      (bao.flags & kReported) == 0 || std::fabs(value - bao.last_reported) > bao.dead_band;
  if (due) {
    bao.last_reported = value;
    bao.flags |= kReported;
    device.reported_values_[name] = value;
  }
  return due;
}

// Events mark changes of state: one when a value leaves its limits, one when it returns, none
// while it stays outside or within. A reading that is not finite is the exception and adds an
// event on each call. A signal without an entry in limits_ is skipped.
void ThresholdRules::Check(QRXVDevice& device, const std::string& name, float value,
                           std::vector<LimitEvent>& events, const std::string* text) const {
  const auto found = limits_.find(name);
  if (found == limits_.end()) return;
  const Limits& limits = found->second;
  bool& in_alarm = device.alarm_states_[name];
  const std::string signal = ",\"signal\":\"" + name + "\"";
  // A nan compares false with either limit and so would read as "within";
  // noise must neither clear an alarm nor raise one.
  if (!std::isfinite(value)) {
    const std::string shown = text != nullptr     ? "\"" + *text + "\", not a number"
                              : std::isnan(value) ? "nan"
                              : value > 0         ? "inf"
                                                  : "-inf";
    LimitEvent event;
    event.name = "no valid reading";
    event.detail = "no valid reading of " + name + " (" + shown + "), " +
                   (in_alarm ? "the alarm stays raised" : "no alarm raised");
    event.message = event.detail;
    event.members = signal + ",\"value\":" + JsonString(text != nullptr ? *text : shown) +
                    ",\"alarm\":" + (in_alarm ? "true" : "false");
    events.push_back(std::move(event));
    return;
  }
  // A value equal to a limit is within it. Configure refuses a low above high, so at most one of
  // the two is true, and the choices below need only look at `low`.
  const bool low = limits.has_low && value < limits.low;
  const bool high = limits.has_high && value > limits.high;
  // "230.5 V": a value and a limit with the unit the field is measured in.
  const std::string unit = FieldUnit(name);
  const auto with_unit = [&unit](float v) {
    return ShortestFloat(v) + (unit.empty() ? "" : unit == "%" ? unit : " " + unit);
  };
  const std::string what = name + " " + with_unit(value);
  if ((low || high) && !in_alarm) {
    in_alarm = true;
    const std::string expression =
        name + (low ? " < " + ShortestFloat(limits.low) : " > " + ShortestFloat(limits.high));
    LimitEvent event;
    event.name = "alarm";
    event.detail = what + (low ? " is below the low limit " + with_unit(limits.low)
                               : " is above the high limit " + with_unit(limits.high));
    event.message = "alarm: " + event.detail;
    event.members = signal + ",\"value\":" + JsonFloat(value) + ",\"limit\":\"" +
                    (low ? "low" : "high") +
                    "\",\"threshold\":" + JsonFloat(low ? limits.low : limits.high);
    // Only the raising of an alarm adds a rule to the device; the clearing below adds an event
    // alone.
    rule_value rule;
    rule.signal = name;
    rule.expression = expression;
    rule.value = value;
    rule.message = "alarm ups " + std::to_string(device.DataId()) + ": " + event.detail;
    rule.level = 1;
    device.rule_values_.push_back(rule);
    events.push_back(std::move(event));
  } else if (!low && !high && in_alarm) {
    in_alarm = false;
    LimitEvent event;
    event.name = "alarm cleared";
    event.detail = what + " is back within its limits";
    event.message = "alarm cleared: " + event.detail;
    event.members = signal + ",\"value\":" + JsonFloat(value);
    events.push_back(std::move(event));
  }
}

bool ThresholdRules::BatchDue(const std::vector<rule_value>& rules) const { return !rules.empty(); }

}  // namespace ups_host
