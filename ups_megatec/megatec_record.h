// The 40-byte status record of a Megatec UPS, published under type code 5035.
// It crosses the host boundary, the history store and the cache as raw bytes,
// so its layout is fixed here and checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/ttime.h"

#pragma pack(push, 1)
struct VORLA_UPS_MEGATEC_Data_t {
  std::uint32_t device_id;    // the device's data id
  float input_voltage;        // V, reply field 1
  float input_fault_voltage;  // V, reply field 2
  float output_voltage;       // V, reply field 3
  float output_load_percent;  // %, reply field 4, a whole number
  float input_frequency;      // Hz, reply field 5
  float battery_voltage;      // V, reply field 6
  float temperature;          // deg C, reply field 7
  std::uint8_t utility_fail;  // first status character as received ('0'/'1')
  ttime record_time;          // local time of the poll round, host form
};
#pragma pack(pop)

static_assert(sizeof(VORLA_UPS_MEGATEC_Data_t) == 40, "record must be 40 bytes");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, device_id) == 0, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, input_voltage) == 4, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, input_fault_voltage) == 8, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, output_voltage) == 12, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, output_load_percent) == 16, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, input_frequency) == 20, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, battery_voltage) == 24, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, temperature) == 28, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, utility_fail) == 32, "layout");
static_assert(offsetof(VORLA_UPS_MEGATEC_Data_t, record_time) == 33, "layout");
static_assert(sizeof(float) == 4, "fields are IEEE-754 binary32");

constexpr int kRecordTypeCode = 5035;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the record is moved as native bytes and is little-endian on the wire");
