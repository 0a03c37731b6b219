// Heap allocations on the poll path, counted, so that a regression fails as a
// number and never as a time. Gathering a chunk and completing a poll round
// allocate nothing; a completed reply allocates only for its text and for the
// split into fields.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host/allocation_count.h"
#include "host/host_backend.h"
#include "tests/support/plugin_fixture.h"

namespace {

const std::string kHeld = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";

std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// A device behind a host that does nothing, so every allocation counted is
// the plug-in's (or the standard library's on its behalf). One full round
// has run before any test counts: what is set up once per process is paid.
class Allocations : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    AttachHostBackend(device(), &quiet_);
    device().RefreshStatus();
    ASSERT_EQ(Feed(kHeld + "\r"), 0);
  }

  // Operator new calls made by `action`. The round's line goes to a sink that
  // keeps nothing, since a growing capture buffer would allocate itself.
  template <typename Action>
  std::size_t During(Action action) {
    const StreamRedirect quiet(std::cout, &null_);
    const std::size_t before = AllocationCount();
    action();
    return AllocationCount() - before;
  }

  HostBackend quiet_;
  NullBuffer null_;
};

struct GatherCase {
  const char* name;
  std::size_t held;    // bytes already gathered
  std::size_t length;  // the chunk, without a carriage return
  int result;
};

void PrintTo(const GatherCase& c, std::ostream* os) { *os << c.name; }

class Gather : public Allocations, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(Gather, AllocatesNothing) {
  const GatherCase& c = GetParam();
  ups().rx_length_ = static_cast<std::int32_t>(c.held);
  std::vector<unsigned char> chunk(c.length + 1, 'x');  // never empty, so data() is a buffer
  int result = -1;

  const std::size_t made =
      During([&] { result = device().process(chunk.data(), static_cast<unsigned int>(c.length)); });

  EXPECT_EQ(made, 0u) << "operator new calls while gathering";
  EXPECT_EQ(result, c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, Gather,
    ::testing::Values(GatherCase{"one_byte", 0, 1, 1}, GatherCase{"eight_bytes", 8, 8, 1},
                      GatherCase{"whole_reply", 0, 46, 1}, GatherCase{"empty", 20, 0, 1},
                      GatherCase{"up_to_the_limit", 4000, 96, 1},
                      GatherCase{"past_the_limit", 4000, 97, 0}),
    [](const ::testing::TestParamInfo<GatherCase>& info) { return info.param.name; });

struct RoundCase {
  const char* name;
  std::vector<std::string> ao_names;
  std::map<std::string, float> ao_values;
  std::size_t pending_rules;
};

void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }

class PollRound : public Allocations, public ::testing::WithParamInterface<RoundCase> {};

// The round as a completed reply ends it, apart from the split before it.
TEST_P(PollRound, AllocatesNothing) {
  const RoundCase& c = GetParam();
  device().ao_names_ = c.ao_names;
  device().ao_values_ = c.ao_values;
  device().rule_values_.resize(c.pending_rules);

  const std::size_t made = During([&] { device().RoundDone(); });

  EXPECT_EQ(made, 0u) << "operator new calls in the poll round";
  EXPECT_TRUE(device().rule_values_.empty()) << "the round ran to its end";
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, PollRound,
    ::testing::Values(RoundCase{"no_analog_signals", {}, {}, 0},
                      RoundCase{"signals_with_values",
                                {"ups_input_voltage_phase_a", "ups_battery_voltage_bank_1"},
                                {{"ups_input_voltage_phase_a", 230.1f},
                                 {"ups_battery_voltage_bank_1", 2.27f}},
                                0},
                      RoundCase{"a_signal_without_value",
                                {"ups_input_voltage_phase_a", "ups_output_load_not_reported"},
                                {{"ups_input_voltage_phase_a", 230.1f}},
                                0},
                      RoundCase{"pending_rule_evaluations",
                                {"ups_input_voltage_phase_a"},
                                {{"ups_input_voltage_phase_a", 230.1f}},
                                3}),
    [](const ::testing::TestParamInfo<RoundCase>& info) { return info.param.name; });

TEST_F(Allocations, CacheRestoreAllocatesNothing) {
  const RecordBytes image =
      EncodeRecord(7, {230.1f, 229.8f, 230.0f, 17.0f, 50.0f, 2.27f, 31.5f}, '0');
  int result = -1;

  const std::size_t made = During(
      [&] { result = device().LoadFromCache(image.data(), static_cast<int>(image.size())); });

  EXPECT_EQ(made, 0u) << "operator new calls restoring the record";
  EXPECT_EQ(result, 1);
}

// What a completed reply may allocate: its text, when the text is too long
// to live inside the string object, and the split of that text. The split is
// made here the way the plug-in makes it; its cost is Boost's and the
// standard library's (copies of the finder, growth of the field list, and a
// buffer for any field too long for its string object).
std::size_t TextAllocations(const std::string& text) {
  return text.size() > std::string().capacity() ? 1 : 0;
}

std::size_t SplitAllocations(const std::string& text) {
  std::vector<std::string> fields;
  const std::size_t before = AllocationCount();
  boost::algorithm::split(fields, text, boost::algorithm::is_any_of(" "),
                          boost::algorithm::token_compress_off);
  return AllocationCount() - before;
}

struct ReplyCase {
  const char* name;
  std::string held;  // the bytes before the carriage return
  bool poll_in_flight;
  int result;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class CompletedReply : public Allocations, public ::testing::WithParamInterface<ReplyCase> {};

// A completed reply allocates only for the text and the split of it.
TEST_P(CompletedReply, OnlyTextAndSplit) {
  const ReplyCase& c = GetParam();
  if (!c.poll_in_flight) device().command_code_ = kStatusPollCode + 1;
  const std::string text = c.held.substr(1, c.held.size() - 2);
  const std::size_t bound = TextAllocations(text) + SplitAllocations(text);
  std::vector<unsigned char> chunk = Bytes(c.held + "\r");
  int result = -1;

  const std::size_t made = During(
      [&] { result = device().process(chunk.data(), static_cast<unsigned int>(chunk.size())); });

  EXPECT_LE(made, bound) << "text and split account for " << bound;
  EXPECT_EQ(result, c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CompletedReply,
    ::testing::Values(ReplyCase{"full_reply", kHeld, true, 0},
                      ReplyCase{"no_poll_in_flight", kHeld, false, 1},
                      ReplyCase{"fields_past_the_eighth", kHeld + " 1 2 3 4 5 6 7 8 9", true, 0},
                      ReplyCase{"a_long_field",
                                "(230.1000000000000000001 229.8 230.0 017 50.0 2.27 31.5 1001",
                                true, 0},
                      ReplyCase{"too_few_fields", "(230.1 229.8 230.0", true, 1}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// The split's cost on a full reply, spelled out: four copies of the finder
// inside Boost's iterators, and the field list growing to 1, 2, 4 and 8
// entries; with the text, nine. Ten leaves room for one more copy of the
// finder in another Boost before this is worth a look.
TEST(CompletedReplyBound, FullReplyStaysNearTen) {
  const std::string text = kHeld.substr(1, kHeld.size() - 2);
  EXPECT_LE(TextAllocations(text) + SplitAllocations(text), 10u);
}

}  // namespace
