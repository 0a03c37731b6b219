/*
 * Splits a held reply at its spaces and writes seven floats and one status byte into the record.
 * The split finishes before the first store, so a reply with too few fields cannot leave a
 * half-written record.
 */
#include "bench/reference_conversion.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

using Record = VORLA_UPS_MEGATEC_Data_t;

constexpr std::size_t kFieldCount = 8;

// A half-open range into the caller's bytes; first equals last for an empty field.
struct Field {
  const char* first;
  const char* last;
};

template <typename T>
void Store(Record& record, std::size_t offset, const T& value) {
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &value, sizeof value);
}

// Parsed as a double and then narrowed, as the plug-in does: parsing straight
// into a float could round differently.
void StoreReal(Record& record, std::size_t offset, const Field& field) {
  double value = 0.0;
  // Parsing stops at the first character that does not fit, and a failure leaves the 0: "23x.1"
  // gives 23, "abc" gives 0.
  std::from_chars(field.first, field.last, value);
  Store(record, offset, static_cast<float>(value));
}

void StoreWhole(Record& record, std::size_t offset, const Field& field) {
  int value = 0;
  // As an int, "17.9" stops at the point and stores 17.
  std::from_chars(field.first, field.last, value);
  Store(record, offset, static_cast<float>(value));
}

}  // namespace

bool ReferenceConvert(const unsigned char* held, std::size_t length, Record& record) {
  if (length < 2) return false;
  const char* cursor = reinterpret_cast<const char*>(held) + 1;
  const char* const end = reinterpret_cast<const char*>(held) + length - 1;

  // Every single space ends a field; the eighth runs to its space or the end.
  Field fields[kFieldCount];
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const char* stop = cursor;
    while (stop != end && *stop != ' ') ++stop;
    if (stop == end && i + 1 < kFieldCount) return false;
    // Two spaces in a row make an empty field, which shifts the later ones: in "230.1  229.8" the
    // second field is empty and 229.8 becomes the third.
    fields[i] = Field{cursor, stop};
    cursor = stop + 1;
  }

  StoreReal(record, offsetof(Record, input_voltage), fields[0]);
  StoreReal(record, offsetof(Record, input_fault_voltage), fields[1]);
  StoreReal(record, offsetof(Record, output_voltage), fields[2]);
  StoreWhole(record, offsetof(Record, output_load_percent), fields[3]);
  StoreReal(record, offsetof(Record, input_frequency), fields[4]);
  StoreReal(record, offsetof(Record, battery_voltage), fields[5]);
  StoreReal(record, offsetof(Record, temperature), fields[6]);
  const Field& status = fields[7];
  // The character itself is stored, so "00001001" gives '0' (0x30), not 0.
  Store(record, offsetof(Record, utility_fail),
        static_cast<std::uint8_t>(status.first == status.last ? 0 : *status.first));
  return true;
}
