// Value queries: the device has no single value to hand out, so every query
// ends in an error that says why, read from the state of the last poll round.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "tests/support/plugin_fixture.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Spelled as bytes so that the check does not depend on how this file is read.
const std::string kNotReady = "\xe6\x95\xb0\xe6\x8d\xae\xe6\x9c\xaa\xe5\xb0\xb1\xe7\xbb\xaa";
// All three messages are 15 bytes long, which is what lets Answer check one length for every
// outcome.
const std::string kTimedOut = "\xe6\x95\xb0\xe6\x8d\xae\xe5\xb7\xb2\xe8\xb6\x85\xe6\x97\xb6";
const std::string kUnsupported = "\xe4\xb8\x8d\xe6\x94\xaf\xe6\x8c\x81\xe5\x8f\x98\xe9\x87\x8f";

// A complete status reply, closed by its carriage return, so that one Feed finishes a whole poll
// round.
const std::string kReply = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001\r";
// The LL suffix makes the product 64 bits wide: a year is 31,536,000 seconds, and the 100 * kYear
// used below is 3,153,600,000, above the 2,147,483,647 that a signed 32-bit count can hold.
constexpr std::int64_t kYear = 365LL * 24 * 3600;

// A second tick between stamping and asking is rare; a loaded machine may
// need a few more tries, but never many.
constexpr int kAttempts = 50;

// Local time in whole seconds, the same clock that RoundDone stamps rounds with. Reading UTC here
// would shift every age by the zone's offset.
ptime Now() { return boost::posix_time::second_clock::local_time(); }

// The message of the error a query ends in. Returning normally, or any other
// kind of error, fails the test.
std::string Answer(const QRXSPDevice& device, unsigned int var_id = 0,
                   const std::string& name = std::string()) {
  // An exception of another type is not caught here; it leaves the test body and GoogleTest
  // reports it as a failure.
  try {
    const float value = device.Get_Value(var_id, name);
    // ADD_FAILURE does not stop the test, so the text returned next is one that equals none of the
    // three messages.
    ADD_FAILURE() << "the query returned " << value;
    return "<returned>";
  } catch (const std::out_of_range& error) {
    // The handler also catches classes derived from std::out_of_range. typeid on the reference
    // gives the thrown object's own type, so a derived error fails here.
    EXPECT_TRUE(typeid(error) == typeid(std::out_of_range)) << typeid(error).name();
    // strlen stops at the first NUL, so this pins the length of the message as a C string and
    // catches a cut or lengthened text.
    EXPECT_EQ(std::strlen(error.what()), 15u);
    return error.what();
  }
}

// Gives the tests control over the two things an answer depends on: whether data are ready and how
// old the last round is. Both are set directly on the device, so the age tests need neither a real
// round nor any waiting.
class ValueQuery : public DeviceTest {
 protected:
  // Dates the last round `age` seconds back from the current second and asks.
  // If the second moved meanwhile, the age the device saw is unknown: try again.
  std::string AnswerAtAge(std::int64_t age, unsigned int var_id = 0,
                          const std::string& name = std::string()) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // The second is read before stamping and again after the answer. If both readings agree, the
      // age was exact. With age 60 and a tick in between, the device would see 61 and give the
      // other answer.
      const ptime before = Now();
      // A negative age puts the stamp in the future, as if the clock had been set back since the
      // round.
      device().last_update_ = before - time_duration(0, 0, age);
      const std::string answer = Answer(device(), var_id, name);
      // An answer is dropped when the second changed, but a failure that Answer recorded during
      // that attempt still counts.
      if (Now() == before) return answer;
    }
    ADD_FAILURE() << "the clock moved during every one of " << kAttempts << " queries";
    return std::string();
  }

  // Sets the flag without running a round, so the record and the stamp stay as they were and the
  // age alone decides the answer.
  void MarkReady() { device().data_ready_ = true; }
};

// Readiness is judged before age. The loop tries a fresh, an expired and two extreme stamps, and
// since none of them may matter, a clock tick does no harm and the plain Answer is enough.
TEST_F(ValueQuery, NotReadyBeforeAnyRoundWhateverTheStamp) {
  EXPECT_EQ(Answer(device()), kNotReady);
  for (const std::int64_t age : {std::int64_t{0}, std::int64_t{61}, -kYear, 100 * kYear}) {
    device().last_update_ = Now() - time_duration(0, 0, age);
    EXPECT_EQ(Answer(device()), kNotReady) << "age " << age;
  }
}

// The expected answer is a pointer to one of the constants above, which live as long as the
// program, so copies of a case stay valid.
struct AgeCase {
  const char* name;
  std::int64_t age;  // seconds since the last round
  const std::string* answer;
};

// GoogleTest finds this by argument type and shows the name in its output; without it, it would
// dump the bytes of the struct.
void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }

class AgeOfData : public ValueQuery, public ::testing::WithParamInterface<AgeCase> {};

// The limit lies between 60 and 61 seconds: 60 still gives kUnsupported, 61 gives kTimedOut.
// Stamps in the future count as fresh however far ahead they are.
TEST_P(AgeOfData, Decides) {
  MarkReady();
  EXPECT_EQ(AnswerAtAge(GetParam().age), *GetParam().answer);
}

// A century overflows a 32-bit count of seconds either way.
INSTANTIATE_TEST_SUITE_P(
    ValueQuery, AgeOfData,
    ::testing::Values(AgeCase{"Fresh", 0, &kUnsupported}, AgeCase{"OneSecond", 1, &kUnsupported},
                      AgeCase{"FiftyNine", 59, &kUnsupported},
                      AgeCase{"SixtyIsStillFresh", 60, &kUnsupported},
                      AgeCase{"SixtyOneTimesOut", 61, &kTimedOut},
                      AgeCase{"SixtyTwo", 62, &kTimedOut}, AgeCase{"AnHour", 3600, &kTimedOut},
                      AgeCase{"ACentury", 100 * kYear, &kTimedOut},
                      AgeCase{"ClockBackOneSecond", -1, &kUnsupported},
                      AgeCase{"ClockBackSixtyOne", -61, &kUnsupported},
                      AgeCase{"ClockBackAnHour", -3600, &kUnsupported},
                      AgeCase{"ClockBackACentury", -100 * kYear, &kUnsupported}),
    [](const ::testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.name); });

TEST_F(ValueQuery, PollRoundMakesDataFreshAgain) {
  device().command_code_ = kStatusPollCode;
  // An ASSERT, because the answers below mean nothing if the round did not complete.
  ASSERT_EQ(Feed(kReply), 0);
  EXPECT_EQ(Answer(device()), kUnsupported);

  // AnswerAtAge moves the stamp alone and leaves data_ready_ set, so the expected change is from
  // fresh to timed out and not back to not ready.
  EXPECT_EQ(AnswerAtAge(61), kTimedOut);
  EXPECT_EQ(AnswerAtAge(100 * kYear), kTimedOut) << "once ready, data never count as not ready";

  ASSERT_EQ(Feed(kReply), 0);
  EXPECT_EQ(Answer(device()), kUnsupported);
}

TEST_F(ValueQuery, AgeCountsFromTheCacheRestoreNotFromTheCachedTime) {
  // The image carries a time stamp from the year 2000.
  const RecordBytes image =
      EncodeRecord(0x01020304u, {230.0f, 0.0f, 230.0f, 17.0f, 50.0f, 2.27f, 31.5f}, '0',
                   RecordBytes{0xD0, 0x07, 1, 1, 0, 0, 0});
  // The image must have exactly the record's size of 40 bytes. One byte less is refused before
  // anything is copied, stamped or marked ready.
  ASSERT_EQ(device().LoadFromCache(image.data(), 39), 0);
  EXPECT_EQ(Answer(device()), kNotReady) << "a refused image makes nothing ready";

  // The restore stamps the device at some moment between these two readings, so the bounds hold
  // even if the second changes during the call.
  const ptime before = Now();
  ASSERT_EQ(device().LoadFromCache(image.data(), 40), 1);
  const ptime after = Now();
  EXPECT_GE(device().last_update_, before);
  EXPECT_LE(device().last_update_, after);
  EXPECT_EQ(Answer(device()), kUnsupported);

  EXPECT_EQ(AnswerAtAge(61), kTimedOut);
  ASSERT_EQ(device().LoadFromCache(image.data(), 40), 1);
  EXPECT_EQ(Answer(device()), kUnsupported) << "a new restore makes the data fresh again";
}

// The name is a std::string so that a case can hold an embedded NUL or thousands of characters
// unchanged.
struct Arguments {
  const char* label;
  unsigned int var_id;
  std::string name;
};

void PrintTo(const Arguments& a, std::ostream* os) { *os << a.label; }

class AnyArguments : public ValueQuery, public ::testing::WithParamInterface<Arguments> {};

// Neither the id nor the name may influence the answer, so each pair is taken through not ready,
// fresh, the last fresh second, timed out and a stamp in the future.
TEST_P(AnyArguments, GiveTheSameAnswer) {
  const Arguments& a = GetParam();
  EXPECT_EQ(Answer(device(), a.var_id, a.name), kNotReady);
  MarkReady();
  EXPECT_EQ(AnswerAtAge(0, a.var_id, a.name), kUnsupported);
  EXPECT_EQ(AnswerAtAge(60, a.var_id, a.name), kUnsupported);
  EXPECT_EQ(AnswerAtAge(61, a.var_id, a.name), kTimedOut);
  EXPECT_EQ(AnswerAtAge(-5, a.var_id, a.name), kUnsupported);
}

INSTANTIATE_TEST_SUITE_P(ValueQuery, AnyArguments,
                         ::testing::Values(Arguments{"ZeroAndEmpty", 0, ""},
                                           Arguments{"FieldName", 1, "input_voltage"},
                                           Arguments{"RecordTypeCode", 5035, "battery_voltage"},
                                           Arguments{"TopBitSet", 0x80000000u, "utility_fail"},
                                           Arguments{"LargestId", UINT_MAX, std::string(4096, 'x')},
                                           Arguments{"NameWithNul", 7, std::string("a\0b", 3)},
                                           Arguments{"NameIsAMessage", 2, kUnsupported}),
                         [](const ::testing::TestParamInfo<Arguments>& info) {
                           // GoogleTest makes this part of the test's name, so labels must be
                           // unique and free of spaces and punctuation.
                           return std::string(info.param.label);
                         });

TEST_F(ValueQuery, RepeatedQueriesChangeNothing) {
  device().command_code_ = kStatusPollCode;
  ASSERT_EQ(Feed(kReply), 0);
  device().data_id_ = 9;
  // The round just fed has itself sent and saved the record and printed a line. Both logs are
  // emptied so that whatever shows up later comes from the queries.
  host_.Clear();
  out_.Take();

  // Ages that a tick of the clock cannot carry across the limit.
  struct Held {
    std::int64_t age;
    const std::string* answer;
  };
  for (const Held held : {Held{61, &kTimedOut}, Held{-3600, &kUnsupported}}) {
    // The stamp is set by hand because AnswerAtAge rewrites last_update_ on each attempt and would
    // hide a query that changed it.
    device().last_update_ = Now() - time_duration(0, 0, held.age);
    const ptime stamp = device().last_update_;
    const RecordBytes record = Record();
    const auto rx_length = device().rx_length_;
    const auto command_code = device().command_code_;
    const auto round_state = device().round_state_;
    const bool report_flag = device().report_flag_;

    for (unsigned int i = 0; i < 5; ++i) {
      // The id runs from 0 to 4 under a name that is not empty, so an effect tied to the arguments
      // would show as well.
      EXPECT_EQ(Answer(device(), i, "n"), *held.answer) << "age " << held.age << ", query " << i;
    }
    EXPECT_TRUE(device().data_ready_);
    EXPECT_EQ(device().last_update_, stamp);
    EXPECT_EQ(Record(), record);
    EXPECT_EQ(device().rx_length_, rx_length);
    EXPECT_EQ(device().command_code_, command_code);
    EXPECT_EQ(device().round_state_, round_state);
    EXPECT_EQ(device().report_flag_, report_flag);
    EXPECT_EQ(device().data_id_, 9u);
    EXPECT_TRUE(host_.calls.empty()) << "a query reaches no host operation";
    EXPECT_TRUE(out_.Take().empty()) << "a query prints nothing";
  }
}

TEST_F(ValueQuery, RepeatedQueriesBeforeAnyRoundChangeNothing) {
  const ptime stamp = device().last_update_;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Answer(device()), kNotReady);
  EXPECT_FALSE(device().data_ready_);
  EXPECT_EQ(device().last_update_, stamp);
  // The record is zeroed when the device is constructed, and 40 zero bytes show that no query
  // wrote to it.
  EXPECT_EQ(Record(), RecordBytes(40, 0));
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_TRUE(out_.Take().empty());
}

}  // namespace
