#include "sim/reply_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The status reply, one row per field. '9' stands for a digit, anything else
// for itself; the battery field comes in two forms.
//
//  (230.1 229.8 230.0 017 50.0 2.27 31.5 00001001
//   ^1    ^2    ^3    ^4  ^5   ^6   ^7   ^8
constexpr const char* kVoltageShape = "999.9";
constexpr const char* kLoadShape = "999";
constexpr const char* kFrequencyShape = "99.9";
constexpr const char* kCellShape = "9.99";
constexpr const char* kBankShape = "99.9";
constexpr const char* kTemperatureShape = "99.9";

// Rounds to `decimals` places and clamps into [0, largest]; NaN shows as 0.
double Fit(double value, int decimals, double largest) {
  if (!std::isfinite(value)) return value > 0 ? largest : 0.0;
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::round(value * scale) / scale;
  return std::clamp(rounded, 0.0, largest);
}

std::string Fixed(double value, int width, int decimals) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*.*f", width, decimals, value);
  return text;
}

std::string Voltage(double volts) { return Fixed(Fit(volts, 1, 999.9), 5, 1); }

std::string Load(double percent) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", static_cast<int>(Fit(percent, 0, 999)));
  return text;
}

std::string Tenths(double value) { return Fixed(Fit(value, 1, 99.9), 4, 1); }

// Per-cell voltages fit d.dd; a bank voltage, or a cell value that rounds up
// to 10, takes the dd.d form.
std::string Battery(double volts) {
  const double cell = Fit(volts, 2, 99.99);
  if (cell < 10.0) return Fixed(cell, 4, 2);
  return Tenths(volts);
}

std::string StatusBits(const UnitStatus& s) {
  const bool bits[] = {s.utility_fail, s.battery_low,      s.bypass_boost,    s.ups_failed,
                       s.standby_type, s.test_in_progress, s.shutdown_active, s.beeper_on};
  std::string text;
  for (bool bit : bits) text += bit ? '1' : '0';
  return text;
}

bool Matches(const std::string& text, std::size_t at, const char* shape) {
  for (std::size_t i = 0; shape[i] != '\0'; ++i) {
    const char c = text[at + i];
    if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

}  // namespace

std::string FormatStatusReply(const Reading& r) {
  return "(" + Voltage(r.input_voltage) + " " + Voltage(r.input_fault_voltage) + " " +
         Voltage(r.output_voltage) + " " + Load(r.output_load_percent) + " " +
         Tenths(r.input_frequency) + " " + Battery(r.battery_voltage) + " " +
         Tenths(r.temperature) + " " + StatusBits(r.status);
}

bool IsStatusReply(const std::string& text) {
  if (text.size() != kStatusReplyLength || text[0] != '(') return false;
  struct Field {
    std::size_t at;
    const char* shape;
  };
  const Field fields[] = {{1, kVoltageShape}, {7, kVoltageShape},    {13, kVoltageShape},
                          {19, kLoadShape},   {23, kFrequencyShape}, {33, kTemperatureShape}};
  for (const Field& f : fields) {
    if (!Matches(text, f.at, f.shape)) return false;
  }
  if (!Matches(text, 28, kCellShape) && !Matches(text, 28, kBankShape)) return false;
  for (std::size_t at : {6, 12, 18, 22, 27, 32, 37}) {
    if (text[at] != ' ') return false;
  }
  return std::all_of(text.begin() + 38, text.end(), [](char c) { return c == '0' || c == '1'; });
}

std::string FormatInfoReply(const std::string& model) {
  // "#" + maker (15) + " " + model (10) + " " + firmware version (10).
  char text[64];
  std::snprintf(text, sizeof text, "#%-15s %-10.10s %-10s", "VORLA", model.c_str(), "V1.0");
  return text;
}

std::string FormatRatingReply(Mains mains) {
  // Rated voltage, rated current, battery voltage and frequency of a
  // 1 kVA unit on a 12 V battery.
  return mains == Mains::k230V50Hz ? "#230.0 004 12.00 50.0" : "#120.0 008 12.00 60.0";
}
