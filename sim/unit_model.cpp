#include "sim/unit_model.h"

#include <algorithm>

namespace {

// Random walk that is pulled back towards its centre, so a long run stays
// near the nominal value instead of wandering off.
double Wander(SimRng& rng, double value, double centre, double step, double pull) {
  return value + rng.Uniform(-step, step) + pull * (centre - value);
}

// A battery that leaves its float charge sags at once, then runs down.
constexpr double kFirstOnBatteryVolts = 2.15;
constexpr long kQuickTestPolls = 3;
constexpr long kPollsPerMinute = 12;  // at the usual poll every five seconds

}  // namespace

UnitModel::UnitModel(Mains mains, SimRng& rng)
    : mains_(mains),
      rng_(rng),
      input_voltage_(nominal_voltage()),
      output_voltage_(nominal_voltage()),
      frequency_(nominal_frequency()) {}

double UnitModel::nominal_voltage() const { return mains_ == Mains::k230V50Hz ? 230.0 : 120.0; }

double UnitModel::nominal_frequency() const { return mains_ == Mains::k230V50Hz ? 50.0 : 60.0; }

void UnitModel::FailMains() { on_battery_ = true; }

void UnitModel::Apply(UnitCommand command, unsigned minutes) {
  switch (command) {
    case UnitCommand::kQuickTest:
      test_polls_left_ = kQuickTestPolls;
      break;
    case UnitCommand::kTestForMinutes:
      test_polls_left_ = std::max(1L, static_cast<long>(minutes) * kPollsPerMinute);
      break;
    case UnitCommand::kTestUntilLow:
      test_polls_left_ = -1;
      break;
    case UnitCommand::kCancelTest:
      test_polls_left_ = 0;
      break;
    case UnitCommand::kShutdown:
      shutdown_pending_ = true;
      break;
    case UnitCommand::kCancelShutdown:
      shutdown_pending_ = false;
      break;
    case UnitCommand::kToggleBeeper:
      beeper_on_ = !beeper_on_;
      break;
  }
}

void UnitModel::DriftMains() {
  const double nominal = nominal_voltage();
  input_voltage_ = Wander(rng_, input_voltage_, nominal, 0.6, 0.1);
  // A standby unit passes the mains through, so its output follows the input.
  output_voltage_ = input_voltage_ + rng_.Uniform(-0.3, 0.3);
  frequency_ = Wander(rng_, frequency_, nominal_frequency(), 0.05, 0.3);
}

void UnitModel::DriftLoadAndTemperature() {
  load_percent_ = std::clamp(Wander(rng_, load_percent_, 17.0, 1.0, 0.05), 5.0, 60.0);
  const double warming = on_battery_ ? rng_.Uniform(0.0, 0.15) : 0.0;
  temperature_ = std::clamp(Wander(rng_, temperature_, 31.5, 0.1, 0.05) + warming, 20.0, 45.0);
}

void UnitModel::DriftBattery() {
  // A battery test runs the load on the battery, the mains still there.
  if (!on_battery_ && test_polls_left_ == 0) {
    battery_volts_ = Wander(rng_, battery_volts_, 2.27, 0.005, 0.2);
    return;
  }
  if (battery_volts_ > kFirstOnBatteryVolts) {
    battery_volts_ = kFirstOnBatteryVolts;
    return;
  }
  const double drop =
      discharge_rate_ > 0 ? discharge_rate_ * elapsed_s_ : rng_.Uniform(0.005, 0.015);
  battery_volts_ = std::max(kBatteryFloorVolts, battery_volts_ - discharge_scale_ * drop);
}

Reading UnitModel::Poll() {
  Reading reading;
  if (on_battery_) {
    // The inverter holds the output near nominal; nothing comes in.
    output_voltage_ = Wander(rng_, output_voltage_, nominal_voltage(), 0.3, 0.3);
    reading.input_voltage = 0.0;
    reading.input_fault_voltage = 0.0;
    reading.input_frequency = 0.0;
  } else {
    DriftMains();
    reading.input_voltage = input_voltage_;
    reading.input_fault_voltage = input_voltage_ - rng_.Uniform(0.0, 0.5);
    reading.input_frequency = frequency_;
  }
  DriftLoadAndTemperature();
  DriftBattery();
  reading.output_voltage = output_voltage_;
  reading.output_load_percent = load_percent_;
  reading.battery_voltage = battery_volts_;
  reading.temperature = temperature_;

  UnitStatus& status = reading.status;
  const bool testing = test_polls_left_ != 0;
  status.utility_fail = on_battery_;
  status.battery_low = (on_battery_ || testing) && battery_volts_ <= kBatteryLowVolts;
  status.standby_type = true;
  // A test ends at battery low whatever its kind: this reply shows it over,
  // with the battery low that ended it.
  if (testing && status.battery_low) test_polls_left_ = 0;
  status.test_in_progress = test_polls_left_ != 0;
  status.shutdown_active = shutdown_pending_;
  status.beeper_on = beeper_on_;
  // The inverter's error shows while the flags show the battery in use: the
  // reply that shows a test ended shows the mains' output.
  if (battery_output_error_ != 0 && (on_battery_ || status.test_in_progress)) {
    reading.output_voltage =
        nominal_voltage() * (1 + battery_output_error_) + rng_.Uniform(-0.3, 0.3);
  }
  if (test_polls_left_ > 0) --test_polls_left_;
  return reading;
}
