// How replies are gathered from chunks and turned into the record. Each row:
// the chunks as they arrive, what process returns for each, and what the
// host must see afterwards.
#include <climits>

#include "tests/support/plugin_fixture.h"

namespace {

const std::string kReply = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";  // 46 bytes
// Written as float(230.1) so that the value is rounded to float just as it is stored; the records
// are compared byte by byte, without tolerance.
const std::vector<float> kValues = {float(230.1), float(229.8), float(230.0), 17.0f,
                                    float(50.0),  float(2.27),  float(31.5)};

struct Published {
  std::vector<float> values;
  // The first character of the eighth field, kept as a character: '0' or '1', not 0 or 1. The last
  // byte before the carriage return is cut off first, so a status of "1" leaves nothing and 0 is
  // expected.
  std::uint8_t utility_fail;
};

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  // One entry per chunk: 1 when the bytes were kept or a finished line was dropped, 0 when a
  // record was published or the buffer overflowed.
  std::vector<int> results;
  std::vector<Published> published;  // in order
  // Bytes still held after the last chunk; a carriage return that ends a line, and an overflow,
  // both leave 0.
  int rx_after = 0;
  int command_code = kStatusPollCode;
  // Set where the two counts differ. An overflow resets without publishing, so
  // ReplyAfterOverflowIsClean expects 2: one for the overflow at 4200 bytes, one for the reply
  // after it.
  int resets = -1;  // -1: one per publication
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplyFraming : public DeviceTest, public ::testing::WithParamInterface<Case> {};

// The host gets exactly the records replied, no more, no fewer.
TEST_P(ReplyFraming, Records) {
  const Case& c = GetParam();
  // Set before the first chunk, since a finished line is published only while the poll's code is
  // in place.
  device().command_code_ = c.command_code;
  ASSERT_EQ(c.chunks.size(), c.results.size());
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(Feed(c.chunks[i]), c.results[i]) << "chunk " << i;
  }
  EXPECT_EQ(device().rx_length_, c.rx_after);

  const auto sent = host_.Find("SendSP");
  ASSERT_EQ(sent.size(), c.published.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The time cannot be known beforehand, so its bytes are taken from the record sent; id, values
    // and status must match exactly.
    RecordBytes expected = EncodeRecord(0, c.published[i].values, c.published[i].utility_fail,
                                        TimeBytes(sent[i]->bytes));
    EXPECT_EQ(sent[i]->bytes, expected) << "publication " << i;
  }
  if (c.published.empty()) {
    // Forty zero bytes are the record of a device that has published nothing, so a partly written
    // record would show as well.
    EXPECT_EQ(Record(), RecordBytes(40, 0)) << "record must stay untouched";
    EXPECT_FALSE(device().data_ready_);
  } else {
    EXPECT_EQ(sent.back()->bytes, Record());
  }
  const int resets = c.resets >= 0 ? c.resets : static_cast<int>(c.published.size());
  EXPECT_EQ(static_cast<int>(host_.Find("Reset").size()), resets);
  EXPECT_EQ(host_.Find("SaveDeviceHistory").size(), c.published.size());
}

// Gives a run without spaces, which is a single field however long it is and can therefore not
// make a record.
std::string Repeat(char ch, std::size_t n) { return std::string(n, ch); }

// The limit is 4096 bytes, carriage return included: 4095 and the return fit, 4096 and the return
// do not. The sum is checked before the chunk is searched, so 10 held bytes and a chunk of 4087
// are refused even though that chunk starts with a return. In TwoSpacesGiveAnEmptyField the empty
// field counts as 0 and moves the rest along by one; 31.5 becomes the eighth field, hence the
// status '3'. The first byte of a line is skipped whatever it is: X is harmless, a missing
// parenthesis turns 230.1 into 30.1.
INSTANTIATE_TEST_SUITE_P(
    Framing, ReplyFraming,
    ::testing::Values(
        Case{"WholeReply", {kReply + "\r"}, {0}, {{kValues, '0'}}},
        Case{"CutInThreeWithCarriageReturnAlone",
             {"(230.1 229.8 ", "230.0 017 50.0 2.27 31.5 00001001", "\r"},
             {1, 1, 0},
             {{kValues, '0'}}},
        Case{"UtilityFailSet",
             {"(000.0 229.8 230.0 017 50.0 2.27 31.5 10001001\r"},
             {0},
             {{{0.0f, float(229.8), float(230.0), 17.0f, float(50.0), float(2.27), float(31.5)},
               '1'}}},
        Case{"BytesAfterCrAreDropped",
             {kReply + "\r(999.9 ", "(231.0 229.8 230.0 017 50.0 2.27 31.5 10001001\r"},
             {0, 0},
             {{kValues, '0'},
              {{float(231.0), float(229.8), float(230.0), 17.0f, float(50.0), float(2.27),
                float(31.5)},
               '1'}}},
        Case{"AfterLostStartNextSkipsFirstByte",
             {kReply + "\r(999", "X231.0 229.8 230.0 017 50.0 2.27 31.5 00001001\r"},
             {0, 0},
             {{kValues, '0'},
              {{float(231.0), float(229.8), float(230.0), 17.0f, float(50.0), float(2.27),
                float(31.5)},
               '0'}}},
        Case{"EmptyChunkStoresNothing", {"(230.1", ""}, {1, 1}, {}, 6},
        Case{"TwoSpacesGiveAnEmptyField",
             {"(230.1  229.8 230.0 017 50.0 2.27 31.5 00001001\r"},
             {0},
             {{{float(230.1), 0.0f, float(229.8), 230.0f, float(17.0), float(50.0), float(2.27)},
               '3'}}},
        Case{"OneCharacterStatusIsCutAway",
             {"(230.1 229.8 230.0 017 50.0 2.27 31.5 1\r"},
             {0},
             {{kValues, 0}}},
        Case{"NoParenthesisLosesFirstDigit",
             {"230.1 229.8 230.0 017 50.0 2.27 31.5 00001001\r"},
             {0},
             {{{float(30.1), float(229.8), float(230.0), 17.0f, float(50.0), float(2.27),
                float(31.5)},
               '0'}}},
        Case{"LoadIsAWholeNumber",
             {"(230.1 229.8 230.0 17.9 50.0 2.27 31.5 00001001\r"},
             {0},
             {{kValues, '0'}}},
        Case{"FieldsWithoutNumbersGiveZero",
             {"(abc 229.8 230.0 x 50.0 2.27 31.5 00001001\r"},
             {0},
             {{{0.0f, float(229.8), float(230.0), 0.0f, float(50.0), float(2.27), float(31.5)},
               '0'}}},
        Case{"FieldsAfterTheEighthAreIgnored", {kReply + " 1 2 3\r"}, {0}, {{kValues, '0'}}},
        Case{"ReplyWhileNoPollInFlightIsDropped", {kReply + "\r"}, {1}, {}, 0, /*command_code=*/0},
        Case{"FewerThanEightFieldsIsDropped", {"(230.1 229.8 230.0 017 50.0 2.27 31.5\r"}, {1}, {}},
        Case{"LoneCarriageReturnIsDropped", {"\r"}, {1}, {}},
        Case{"OneByteThenCrIsDropped", {"(", "\r"}, {1, 1}, {}},
        Case{"TwoBytesAreDropped", {"()\r"}, {1}, {}},
        Case{"ExactlyFullBufferIsAccepted", {Repeat('x', 4096)}, {1}, {}, 4096, kStatusPollCode, 0},
        Case{"CrAfterFullBufferOverflows",
             {Repeat('x', 4096), "\r"},
             {1, 0},
             {},
             0,
             kStatusPollCode,
             1},
        Case{"LongLineWithoutFieldsIsDropped",
             {Repeat('x', 4095), "\r"},
             {1, 1},
             {},
             0,
             kStatusPollCode,
             0},
        Case{"OverflowAt4097IsRefused", {Repeat('x', 4097)}, {0}, {}, 0, kStatusPollCode, 1},
        Case{"OverflowRefusedEvenIfCrComesFirst",
             {Repeat('x', 10), "\r" + Repeat('y', 4086)},
             {1, 0},
             {},
             0,
             kStatusPollCode,
             1},
        Case{"ChunkFillingTheRestIsAccepted",
             {Repeat('x', 10), Repeat('y', 4086)},
             {1, 1},
             {},
             4096,
             kStatusPollCode,
             0},
        Case{"ReplyAfterOverflowIsClean",
             {Repeat('x', 4000), Repeat('x', 200), kReply + "\r"},
             {1, 0, 0},
             {{kValues, '0'}},
             0,
             kStatusPollCode,
             2}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class ReplyChunking : public DeviceTest, public ::testing::WithParamInterface<std::size_t> {};

// However the line cuts the reply, the host sees the same record.
TEST_P(ReplyChunking, SameRecordForEveryChunkSize) {
  device().command_code_ = kStatusPollCode;
  const std::string line = kReply + "\r";
  const std::size_t size = GetParam();
  // substr shortens the last piece by itself, so sizes that do not divide 47 need no special case.
  for (std::size_t at = 0; at < line.size(); at += size) {
    const int result = Feed(line.substr(at, size));
    // Only the piece that reaches the end brings the carriage return. With size 23 the pieces at 0
    // and 23 give 1, and the one at 46, the return alone, gives 0.
    EXPECT_EQ(result, at + size >= line.size() ? 0 : 1) << "at " << at;
  }
  ASSERT_EQ(host_.Find("SendSP").size(), 1u);
  EXPECT_EQ(Record(), EncodeRecord(0, kValues, '0', TimeBytes(Record())));
}

// The line has 47 bytes with its return: 47 sends it whole, 46 leaves the return to come alone,
// and 1 cuts at every place.
INSTANTIATE_TEST_SUITE_P(Framing, ReplyChunking, ::testing::Values(1, 2, 3, 7, 23, 46, 47),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "Chunk" + std::to_string(info.param);
                         });

TEST_F(DeviceTest, HugeChunkLengthIsRefusedWithoutReadingIt) {
  device().command_code_ = kStatusPollCode;
  ASSERT_EQ(Feed("(230.1"), 1);
  // Far shorter than the length claimed below, so the refusal has to come before the chunk is
  // touched.
  unsigned char small[4] = {'1', '2', '3', '4'};
  // A sum of held bytes and this length would wrap below the limit.
  EXPECT_EQ(device().process(small, UINT_MAX - 2), 0);
  // One reset and nothing else: the refusal publishes no record and saves no history.
  EXPECT_EQ(host_.Ops(), std::vector<std::string>{"Reset"});
  EXPECT_EQ(device().rx_length_, 0);
  EXPECT_EQ(Record(), RecordBytes(40, 0));
}

TEST_F(DeviceTest, RefreshStatusSendsTheInquiryAfterTheHostsStep) {
  device().rx_length_ = 0;
  // Leaves an unfinished line of eight bytes in the buffer, which the last check expects to find
  // again.
  ASSERT_EQ(Feed("(230.1 2"), 1);
  // A code set by hand, so that the host's step can be seen to run while it is still in place.
  device().command_code_ = 3;
  EXPECT_EQ(device().RefreshStatus(), 1);
  ASSERT_EQ(host_.Ops(), (std::vector<std::string>{"RefreshStatus", "SendData"}));
  EXPECT_EQ(host_.calls[0].args, "3") << "the host's step runs before the code is set";
  EXPECT_EQ(host_.calls[1].bytes, (RecordBytes{0x51, 0x31, 0x0D}));
  EXPECT_EQ(host_.calls[1].args, "3");
  EXPECT_EQ(device().command_code_, kStatusPollCode);
  EXPECT_EQ(device().rx_length_, 8) << "the driver leaves the buffer to the host";
}

TEST_F(DeviceTest, PollThenReplyPublishesOnce) {
  device().RefreshStatus();
  // Forgets the calls made by the poll itself, so the counts below start at the first reply.
  host_.Clear();
  EXPECT_EQ(Feed(kReply + "\r"), 0);
  EXPECT_EQ(host_.Find("SendSP").size(), 1u);
  EXPECT_EQ(Feed(kReply + "\r"), 0) << "the code stays set for the next reply";
  // The count covers both replies, as the recorded calls are not cleared in between.
  EXPECT_EQ(host_.Find("SendSP").size(), 2u);
}

}  // namespace
