#include "ups_megatec/megatec_device.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Record = VORLA_UPS_MEGATEC_Data_t;

constexpr unsigned char kCarriageReturn = 0x0D;
constexpr std::int64_t kStaleSeconds = 60;

enum class Conversion {
  kReal,       // atof, narrowed to binary32
  kWhole,      // atoi, converted to binary32
  kFirstByte,  // the field's first byte as received, 0 when empty
};

struct FieldRule {
  std::size_t offset;
  Conversion conversion;
};

// The "Q1" reply, one row per field in reply order. The text handed to the
// table starts after the first byte held and ends before the last one, so the
// status field keeps bits 7..1 and its first byte is bit 7, utility fail.
//
//  (230.1 229.8 230.0 017 50.0 2.27 31.5 00001001<CR>
//   ^1    ^2    ^3    ^4  ^5   ^6   ^7   ^8
constexpr FieldRule kQ1Reply[] = {
    {offsetof(Record, input_voltage), Conversion::kReal},
    {offsetof(Record, input_fault_voltage), Conversion::kReal},
    {offsetof(Record, output_voltage), Conversion::kReal},
    {offsetof(Record, output_load_percent), Conversion::kWhole},
    {offsetof(Record, input_frequency), Conversion::kReal},
    {offsetof(Record, battery_voltage), Conversion::kReal},
    {offsetof(Record, temperature), Conversion::kReal},
    {offsetof(Record, utility_fail), Conversion::kFirstByte},
};
constexpr std::size_t kQ1FieldCount = sizeof kQ1Reply / sizeof kQ1Reply[0];

// Packed members are misaligned on the target, so they are only ever written
// through memcpy of a typed value.
template <typename T>
void Store(Record& record, std::size_t offset, const T& value) {
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &value, sizeof value);
}

void Convert(const FieldRule& rule, const std::string& field, Record& record) {
  switch (rule.conversion) {
    case Conversion::kReal:
      Store(record, rule.offset, static_cast<float>(std::atof(field.c_str())));
      break;
    case Conversion::kWhole:
      Store(record, rule.offset, static_cast<float>(std::atoi(field.c_str())));
      break;
    case Conversion::kFirstByte:
      Store(record, rule.offset, static_cast<std::uint8_t>(field.empty() ? 0 : field[0]));
      break;
  }
}

}  // namespace

VORLA_UPS_MEGATEC::VORLA_UPS_MEGATEC() : status_command_{0x51, 0x31, 0x0D} {
  device_type_ = "vorla_ups_megatec";
  baud_rate_ = 2400;
  rx_length_ = 0;
}

VORLA_UPS_MEGATEC::~VORLA_UPS_MEGATEC() {}

VORLA_UPS_MEGATEC::ValueResult VORLA_UPS_MEGATEC::Get_Value(unsigned int,
                                                            const std::string&) const {
  if (!data_ready_) throw std::out_of_range("数据未就绪");
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  const std::int64_t age = (now - last_update_).total_seconds();
  if (age > kStaleSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}

VORLA_UPS_MEGATEC::RefreshResult VORLA_UPS_MEGATEC::RefreshStatus() {
  QRXSPDevice::RefreshStatus();
  command_code_ = kStatusPollCode;
  QRXSPDevice::SendData(status_command_, sizeof status_command_);
  return 1;
}

VORLA_UPS_MEGATEC::ProcessResult VORLA_UPS_MEGATEC::process(unsigned char* data,
                                                            unsigned int length) {
  // Compared as a remainder so that no chunk length can wrap the sum; a count
  // the host left out of range is refused the same way.
  const unsigned int held = static_cast<unsigned int>(rx_length_);
  if (held > kRxBufferLimit || length > kRxBufferLimit - held) {
    Reset();
    return 0;
  }

  const auto* cr = static_cast<const unsigned char*>(
      length == 0 ? nullptr : std::memchr(data, kCarriageReturn, length));
  if (cr == nullptr) {
    if (length != 0) std::memcpy(rx_buffer_ + held, data, length);
    rx_length_ = static_cast<std::int32_t>(held + length);
    return 1;
  }

  const auto before_cr = static_cast<unsigned int>(cr - data);
  std::memcpy(rx_buffer_ + held, data, before_cr);
  const unsigned int total = held + before_cr;
  rx_length_ = static_cast<std::int32_t>(total);

  // The text skips the first byte held (the parenthesis) and the last (status
  // bit 0); a reply too short to have both carries nothing.
  if (total < 2) {
    rx_length_ = 0;
    return 1;
  }
  const std::string text(reinterpret_cast<const char*>(rx_buffer_) + 1, total - 2);
  std::vector<std::string> fields;
  boost::algorithm::split(fields, text, boost::algorithm::is_any_of(" "),
                          boost::algorithm::token_compress_off);
  rx_length_ = 0;

  if (command_code_ != kStatusPollCode) return 1;
  // A short reply would publish 0.0 for fields the unit never sent, which
  // reads as a dead mains supply; it is dropped instead.
  if (fields.size() < kQ1FieldCount) return 1;

  for (std::size_t i = 0; i < kQ1FieldCount; ++i) Convert(kQ1Reply[i], fields[i], record_);
  RoundDone();
  return 0;
}

void VORLA_UPS_MEGATEC::RunCheckThreshold() {}
