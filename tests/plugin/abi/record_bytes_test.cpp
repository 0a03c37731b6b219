// The published record, byte for byte, against encodings written out by hand:
// little-endian uint32 and IEEE-754 binary32, the status character at 32 and
// the host time at 33. The bytes below were not produced by this build, so a
// byte-order, padding or float-format fault on either target shows here.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/plugin_fixture.h"

namespace {

struct Encoding {
  const char* name;
  std::uint32_t data_id;
  std::string reply;
  RecordBytes head;  // bytes 0 to 32: everything before the time
};

void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }

const Encoding kEncodings[] = {
    {"OnMains",
     0x0A0B0C0Du,
     "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001\r",
     {
         0x0D, 0x0C, 0x0B, 0x0A,  //  0 device_id           0x0A0B0C0D
         0x9A, 0x19, 0x66, 0x43,  //  4 input_voltage       230.1 = 0x4366199A
         0xCD, 0xCC, 0x65, 0x43,  //  8 input_fault_voltage 229.8 = 0x4365CCCD
         0x00, 0x00, 0x66, 0x43,  // 12 output_voltage      230.0 = 0x43660000
         0x00, 0x00, 0x88, 0x41,  // 16 output_load_percent  17   = 0x41880000
         0x00, 0x00, 0x48, 0x42,  // 20 input_frequency      50.0 = 0x42480000
         0xAE, 0x47, 0x11, 0x40,  // 24 battery_voltage       2.27 = 0x401147AE
         0x00, 0x00, 0xFC, 0x41,  // 28 temperature          31.5 = 0x41FC0000
         0x30,                    // 32 utility_fail        '0'
     }},
    {"OnBattery",
     4000000000u,
     "(000.0 245.3 187.5 100 49.9 13.6 26.0 11000000\r",
     {
         0x00, 0x28, 0x6B, 0xEE,  //  0 device_id           4000000000 = 0xEE6B2800
         0x00, 0x00, 0x00, 0x00,  //  4 input_voltage         0.0
         0xCD, 0x4C, 0x75, 0x43,  //  8 input_fault_voltage 245.3 = 0x43754CCD
         0x00, 0x80, 0x3B, 0x43,  // 12 output_voltage      187.5 = 0x433B8000
         0x00, 0x00, 0xC8, 0x42,  // 16 output_load_percent 100   = 0x42C80000
         0x9A, 0x99, 0x47, 0x42,  // 20 input_frequency      49.9 = 0x4247999A
         0x9A, 0x99, 0x59, 0x41,  // 24 battery_voltage      13.6 = 0x4159999A
         0x00, 0x00, 0xD0, 0x41,  // 28 temperature          26.0 = 0x41D00000
         0x31,                    // 32 utility_fail        '1'
     }},
};

class PublishedRecord : public DeviceTest, public ::testing::WithParamInterface<Encoding> {};

TEST_P(PublishedRecord, MatchesTheHandWrittenEncoding) {
  const Encoding& e = GetParam();
  ASSERT_EQ(e.head.size(), 33u) << "the table itself is malformed";
  device().data_id_ = e.data_id;
  device().InitSetting(Json::Value(Json::objectValue));
  device().command_code_ = kStatusPollCode;
  host_.Clear();

  ASSERT_EQ(Feed(e.reply), 0);

  // The host's time form, from the stamp's calendar fields: year low byte
  // first, then month, day, hour, minute, second.
  const auto stamp = device().last_update_;
  const auto date = stamp.date();
  const auto clock = stamp.time_of_day();
  const unsigned year = date.year();
  const std::uint8_t time7[] = {
      static_cast<std::uint8_t>(year & 0xFF),
      static_cast<std::uint8_t>(year >> 8),
      static_cast<std::uint8_t>(date.month().as_number()),
      static_cast<std::uint8_t>(date.day()),
      static_cast<std::uint8_t>(clock.hours()),
      static_cast<std::uint8_t>(clock.minutes()),
      static_cast<std::uint8_t>(clock.seconds()),
  };
  RecordBytes expected = e.head;
  expected.insert(expected.end(), std::begin(time7), std::end(time7));

  const auto sent = host_.Find("SendSP");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->args, "5035,40,false");
  EXPECT_EQ(sent[0]->bytes, expected);
  const auto stored = host_.Find("SaveDeviceHistory");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->bytes, expected);
  EXPECT_EQ(Record(), expected) << "the member is the published bytes";
}

INSTANTIATE_TEST_SUITE_P(Abi, PublishedRecord, ::testing::ValuesIn(kEncodings),
                         [](const ::testing::TestParamInfo<Encoding>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
