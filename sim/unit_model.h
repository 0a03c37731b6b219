// A small model of a standby UPS: mains that drift around their nominal value,
// a slowly wandering load and temperature, a battery that floats while mains
// are present and runs down while they are not. Pure and seeded: no clock, no
// I/O, so the same seed and the same calls give the same readings.
#pragma once

#include <cstdint>

#include "sim/rng.h"

enum class Mains { k230V50Hz, k120V60Hz };

// The eight status characters of a status reply, bit 7 first.
struct UnitStatus {
  bool utility_fail = false;      // bit 7
  bool battery_low = false;       // bit 6
  bool bypass_boost = false;      // bit 5
  bool ups_failed = false;        // bit 4
  bool standby_type = false;      // bit 3
  bool test_in_progress = false;  // bit 2
  bool shutdown_active = false;   // bit 1
  bool beeper_on = false;         // bit 0
};

// One status reading, in the units the reply states them.
struct Reading {
  double input_voltage = 0;        // V
  double input_fault_voltage = 0;  // V
  double output_voltage = 0;       // V
  double output_load_percent = 0;  // %
  double input_frequency = 0;      // Hz
  double battery_voltage = 0;      // V per cell
  double temperature = 0;          // °C
  UnitStatus status;
};

// What the unit does with the commands that get no answer on the line.
enum class UnitCommand {
  kQuickTest,       // T: ten-second test
  kTestForMinutes,  // T<n>
  kTestUntilLow,    // TL
  kCancelTest,      // CT
  kShutdown,        // S<n>, S<n>R<m>
  kCancelShutdown,  // C
  kToggleBeeper,    // Q
};

class UnitModel {
 public:
  UnitModel(Mains mains, SimRng& rng);

  // Advances the model by one status poll and returns the reading it shows.
  Reading Poll();

  // From the next poll on the unit runs on its battery; RestoreMains puts
  // it back on line.
  void FailMains();
  void RestoreMains() { on_battery_ = false; }
  bool OnBattery() const { return on_battery_; }

  // minutes is used by kTestForMinutes only.
  void Apply(UnitCommand command, unsigned minutes = 0);

  // A unit that acceptance plans fail: a battery that runs down `scale`
  // times as fast, and an inverter whose output is off nominal by
  // `fraction` (0.08: 8 % high) whenever the load runs on the battery.
  void SetDischargeScale(double scale) { discharge_scale_ = scale; }
  // A battery that runs down by the clock: `volts_per_second` a cell while
  // it carries the load (times the scale), the time since the poll before
  // given by Elapse before each Poll; 0 (the default) runs it down by polls.
  void SetDischargeRate(double volts_per_second) { discharge_rate_ = volts_per_second; }
  void Elapse(double seconds) { elapsed_s_ = seconds; }
  void SetBatteryOutputError(double fraction) { battery_output_error_ = fraction; }

  Mains mains() const { return mains_; }
  double nominal_voltage() const;
  double nominal_frequency() const;

  // Battery voltage per cell at or below which the battery-low bit is set.
  static constexpr double kBatteryLowVolts = 1.90;
  // The cut-off: a discharging battery falls no further.
  static constexpr double kBatteryFloorVolts = 1.75;

 private:
  void DriftMains();
  void DriftLoadAndTemperature();
  void DriftBattery();

  Mains mains_;
  SimRng& rng_;
  bool on_battery_ = false;
  bool beeper_on_ = true;
  bool shutdown_pending_ = false;
  // Polls left in a running self-test; -1 runs until cancelled or battery low.
  // A test draws on the battery as an outage does, and ends at battery low.
  long test_polls_left_ = 0;

  double input_voltage_;
  double output_voltage_;
  double frequency_;
  double load_percent_ = 17.0;
  double battery_volts_ = 2.27;
  double temperature_ = 31.5;
  double discharge_scale_ = 1.0;
  double discharge_rate_ = 0.0;
  double elapsed_s_ = 0.0;
  double battery_output_error_ = 0.0;
};
