// The host's own reading of what a unit sends, beside the plug-in's: fields
// that are not numbers, changes of the status flags and the battery test
// they show, the answers to I and F, and the commands a bench run sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ups_host/output/reply_fields.h"
#include "ups_host/output/unit_state.h"
#include "ups_host/unit/identity.h"
#include "ups_host/unit/unit_command.h"

namespace {

using ups_host::StatusBits;

// The record as the plug-in makes it from `reply`: each field through atof.
ups_host::DecodedRecord AsThePlugInReads(const std::string& reply) {
  std::vector<float> values;
  std::size_t start = 1;
  for (int i = 0; i < 7; ++i) {
    const auto space = reply.find(' ', start);
    values.push_back(static_cast<float>(std::atof(reply.substr(start, space - start).c_str())));
    start = space + 1;
  }
  ups_host::DecodedRecord r;
  r.input_voltage = values[0];
  r.input_fault_voltage = values[1];
  r.output_voltage = values[2];
  r.output_load_percent = values[3];
  r.input_frequency = values[4];
  r.battery_voltage = values[5];
  r.temperature = values[6];
  return r;
}

struct SuspectCase {
  const char* name;
  std::string reply;
  std::string json;   // SuspectJson
  std::string words;  // SuspectWords
};

void PrintTo(const SuspectCase& c, std::ostream* os) { *os << c.name; }

class Suspect : public ::testing::TestWithParam<SuspectCase> {};

TEST_P(Suspect, NamesFieldsThatAreNoNumbers) {
  const SuspectCase& c = GetParam();
  const auto fields = ups_host::SuspectFields(c.reply + "\r", AsThePlugInReads(c.reply));
  EXPECT_EQ(ups_host::SuspectJson(fields), c.json);
  EXPECT_EQ(ups_host::SuspectWords(fields), c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Suspect,
    ::testing::Values(
        SuspectCase{"Plain", "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001", "[]", ""},
        SuspectCase{"NoSensor", "(230.1 229.8 230.0 017 50.0 2.27 --.- 00001001",
                    R"([{"field":"temperature","position":7,"text":"--.-","stored":0}])",
                    "temperature \"--.-\" is not a number, stored as 0"},
        SuspectCase{"CommaDecimals", "(230,1 229.8 230.0 017 50.0 2,27 31.5 00001001",
                    R"([{"field":"input_voltage","position":1,"text":"230,1","stored":230},)"
                    R"({"field":"battery_voltage","position":6,"text":"2,27","stored":2}])",
                    "input_voltage \"230,1\" is not a number, stored as 230; battery_voltage "
                    "\"2,27\" is not a number, stored as 2"},
        SuspectCase{"TrailingLetters", "(230.1 229.8 230.0 017% 50.0Hz 2.27 31.5 00001001",
                    R"([{"field":"output_load_percent","position":4,"text":"017%","stored":17},)"
                    R"({"field":"input_frequency","position":5,"text":"50.0Hz","stored":50}])",
                    "output_load_percent \"017%\" is not a number, stored as 17; input_frequency "
                    "\"50.0Hz\" is not a number, stored as 50"},
        SuspectCase{"EmptyField", "(230.1  230.0 017 50.0 2.27 31.5 00001001",
                    R"([{"field":"input_fault_voltage","position":2,"text":"","stored":0}])",
                    "input_fault_voltage \"\" is not a number, stored as 0"},
        SuspectCase{"TwoPoints", "(230.1 229.8 230.0 017 50.0 2.2.7 31.5 00001001",
                    R"([{"field":"battery_voltage","position":6,"text":"2.2.7","stored":2.2}])",
                    "battery_voltage \"2.2.7\" is not a number, stored as 2.2"},
        SuspectCase{"Negative", "(230.1 229.8 230.0 017 50.0 2.27 -05.0 00001001", "[]", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlainDecimal, TakesDigitsWithOnePointAndNothingElse) {
  for (const char* plain : {"0", "017", "230.1", "-05.0", ".5", "5."}) {
    EXPECT_TRUE(ups_host::IsPlainDecimal(plain)) << plain;
  }
  for (const char* other : {"", "-", ".", "--.-", "230,1", "1e3", "+5", "5 ", "nan", "1..2"}) {
    EXPECT_FALSE(ups_host::IsPlainDecimal(other)) << other;
  }
}

StatusBits Bits(const std::string& raw) {
  std::string reason;
  const auto bits = ups_host::ParseStatusBits(raw, reason);
  EXPECT_TRUE(bits) << reason;
  return bits.value_or(StatusBits());
}

std::vector<std::string> Names(const std::vector<ups_host::StateChange>& changes) {
  std::vector<std::string> names;
  for (const auto& change : changes) names.push_back(change.name);
  return names;
}

struct ChangeCase {
  const char* name;
  std::optional<std::string> before;  // none: the first reply of the run
  std::string now;
  std::vector<std::string> events;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class StateChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(StateChanges, AreEachOneEventOnce) {
  const ChangeCase& c = GetParam();
  std::optional<StatusBits> before;
  if (c.before) before = Bits(*c.before);
  EXPECT_EQ(Names(ups_host::StatusChanges(before, Bits(c.now))), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, StateChanges,
    ::testing::Values(
        ChangeCase{"FirstOnMains", std::nullopt, "00001001", {}},
        ChangeCase{"FirstOnBatteryLow", std::nullopt, "11001001", {"on battery", "battery low"}},
        ChangeCase{"FirstWithBeeperOff", std::nullopt, "00001000", {}},
        ChangeCase{"Unchanged", "11001001", "11001001", {}},
        ChangeCase{"MainsFail", "00001001", "10001001", {"on battery"}},
        ChangeCase{"MainsBack", "11001001", "00001001", {"back on line", "battery low cleared"}},
        ChangeCase{"Fault", "00001001", "00011001", {"ups fault"}},
        ChangeCase{"FaultCleared", "00011001", "00001001", {"ups fault cleared"}},
        ChangeCase{"TestStarts", "00001001", "00001101", {"test started"}},
        ChangeCase{"TestEndsLow", "00001101", "01001001", {"battery low", "test ended"}},
        ChangeCase{"Shutdown", "00001001", "00001011", {"shutdown active"}},
        ChangeCase{"ShutdownCleared", "00001011", "00001001", {"shutdown cleared"}},
        ChangeCase{"Boost", "00001001", "00101001", {"bypass/boost on"}},
        ChangeCase{"BoostEnds", "00101001", "00001001", {"bypass/boost off"}},
        ChangeCase{"BeeperToggled", "00001001", "00001000", {"beeper off"}},
        ChangeCase{"BeeperBack", "00001000", "00001001", {"beeper on"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatteryTest, RunsFromTheFirstReplyWithTheFlagToTheFirstWithout) {
  ups_host::BatteryTestWatch watch;
  watch.Observe(0, Bits("00001001"), 2.27f);
  EXPECT_FALSE(watch.outcome().started);
  watch.Observe(5, Bits("00001101"), 2.15f);
  watch.Observe(10, Bits("00001101"), 1.98f);
  watch.Observe(15, Bits("01001101"), 1.89f);
  EXPECT_TRUE(watch.running());
  EXPECT_FALSE(watch.outcome().ended);
  watch.Observe(20, Bits("01001001"), 1.88f);
  watch.Observe(25, Bits("00001001"), 2.10f);
  const ups_host::BatteryTestOutcome& o = watch.outcome();
  EXPECT_TRUE(o.started);
  EXPECT_TRUE(o.ended);
  EXPECT_DOUBLE_EQ(o.duration_s, 15);
  EXPECT_FLOAT_EQ(o.battery_start, 2.15f);
  EXPECT_FLOAT_EQ(o.battery_end, 1.88f) << "the reply that ended it, not one after";
  EXPECT_FLOAT_EQ(o.battery_min, 1.88f);
  EXPECT_TRUE(o.battery_low);
  EXPECT_TRUE(o.ended_on_battery_low);
  EXPECT_EQ(ups_host::TestOutcomeWords(o),
            " after 15 s, battery 2.15 V to 1.88 V, least 1.88 V, ended on battery low");
}

TEST(BatteryTest, ASecondTestStartsAnew) {
  ups_host::BatteryTestWatch watch;
  watch.Observe(0, Bits("00001101"), 2.15f);
  watch.Observe(5, Bits("01001001"), 1.85f);
  watch.Observe(10, Bits("00001101"), 2.20f);
  watch.Observe(15, Bits("00001101"), 2.10f);
  watch.Observe(20, Bits("00001001"), 2.12f);
  const ups_host::BatteryTestOutcome& o = watch.outcome();
  EXPECT_TRUE(o.ended);
  EXPECT_DOUBLE_EQ(o.duration_s, 10);
  EXPECT_FLOAT_EQ(o.battery_start, 2.20f);
  EXPECT_FLOAT_EQ(o.battery_min, 2.10f);
  EXPECT_FALSE(o.battery_low);
  EXPECT_FALSE(o.ended_on_battery_low);
}

struct InfoCase {
  const char* name;
  std::string line;
  bool answered;
  std::string maker, model, firmware;
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoReplies : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoReplies, KeepOnlyWhatTheUnitSent) {
  const InfoCase& c = GetParam();
  ups_host::UnitIdentity id;
  EXPECT_EQ(ups_host::ReadInfoReply(c.line, id), c.answered);
  EXPECT_EQ(id.info_answered, c.answered);
  EXPECT_EQ(id.maker, c.maker);
  EXPECT_EQ(id.model, c.model);
  EXPECT_EQ(id.firmware, c.firmware);
  if (!c.answered) {
    EXPECT_FALSE(id.info_note.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, InfoReplies,
    ::testing::Values(InfoCase{"FixedColumns", "#VORLA           SIM-1000   V1.0      \r", true,
                               "VORLA", "SIM-1000", "V1.0"},
                      InfoCase{"MakerWithSpaces", "#Big Power Ltd   BP 650     2.14b     \r", true,
                               "Big Power Ltd", "BP 650", "2.14b"},
                      InfoCase{"ShortPadding", "#ACME\r", true, "ACME", "", ""},
                      InfoCase{"Refusal", "(NAK\r", false, "", "", ""},
                      InfoCase{"Echo", "I\r", false, "", "", ""},
                      InfoCase{"NoCarriageReturn", "#VORLA", false, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RatingReply, TakesEachRatingOnlyWhenItIsANumber) {
  ups_host::UnitIdentity id;
  ASSERT_TRUE(ups_host::ReadRatingReply("#230.0 004 12.00 50.0\r", id));
  EXPECT_EQ(id.rated_voltage, 230.0f);
  EXPECT_EQ(id.rated_current, 4.0f);
  EXPECT_EQ(id.battery_voltage, 12.0f);
  EXPECT_EQ(id.rated_frequency, 50.0f);

  ups_host::UnitIdentity odd;
  ASSERT_TRUE(ups_host::ReadRatingReply("#230.0 --- 24,0 60.0\r", odd));
  EXPECT_EQ(odd.rated_voltage, 230.0f);
  EXPECT_FALSE(odd.rated_current) << "never read as 0";
  EXPECT_FALSE(odd.battery_voltage);
  EXPECT_EQ(odd.rated_frequency, 60.0f);
  EXPECT_NE(ups_host::IdentityEvent(odd).message.find("rated 230 V ? A, battery ? V, 60 Hz"),
            std::string::npos)
      << ups_host::IdentityEvent(odd).message;

  ups_host::UnitIdentity refused;
  EXPECT_FALSE(ups_host::ReadRatingReply("(NAK\r", refused));
  EXPECT_FALSE(ups_host::ReadRatingReply("#abc def\r", refused));
}

TEST(IdentityLine, SaysWhatTheUnitAnsweredOrThatItAnsweredNeither) {
  ups_host::UnitIdentity id;
  ups_host::ReadInfoReply("#VORLA           SIM-1000   V1.0      \r", id);
  ups_host::ReadRatingReply("#230.0 004 12.00 50.0\r", id);
  const ups_host::HostEvent both = ups_host::IdentityEvent(id);
  EXPECT_EQ(both.name, "identity");
  EXPECT_EQ(both.message,
            "identity: VORLA SIM-1000, firmware V1.0; rated 230 V 4 A, battery 12 V, 50 Hz");
  EXPECT_NE(both.members.find(R"("maker":"VORLA","model":"SIM-1000","firmware":"V1.0",)"
                              R"("rated_voltage":230,"rated_current":4,"battery_voltage":12,)"
                              R"("rated_frequency":50)"),
            std::string::npos)
      << both.members;

  ups_host::UnitIdentity none;
  none.info_note = "no byte within 1 s";
  ups_host::ReadRatingReply("(NAK\r", none);
  const ups_host::HostEvent neither = ups_host::IdentityEvent(none);
  EXPECT_EQ(neither.message,
            "identity: the unit answered neither I nor F (I: no byte within 1 s; F: answered "
            "\"(NAK\\r\"); polling it all the same");
  EXPECT_NE(neither.members.find(R"("maker":null)"), std::string::npos) << neither.members;
  EXPECT_NE(neither.members.find(R"("rated_voltage":null)"), std::string::npos);
}

struct CommandCase {
  const char* name;
  std::string text;
  bool test_only;
  std::string bytes;  // empty: refused
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, AreTheUnitsOwnOrRefused) {
  const CommandCase& c = GetParam();
  std::string error;
  const auto command = ups_host::ParseUnitCommand(c.text, c.test_only, error);
  if (c.bytes.empty()) {
    EXPECT_FALSE(command);
    // The message quotes what was given.
    EXPECT_EQ(error.rfind(c.text.empty() ? "an empty command" : c.text, 0), 0u) << error;
    return;
  }
  ASSERT_TRUE(command) << error;
  EXPECT_EQ(ups_host::CommandBytes(*command), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, Commands,
                         ::testing::Values(CommandCase{"Quick", "quick", true, "T\r"},
                                           CommandCase{"OneMinute", "minutes:1", true, "T01\r"},
                                           CommandCase{"NinetyNine", "minutes:99", true, "T99\r"},
                                           CommandCase{"UntilLow", "until-low", true, "TL\r"},
                                           CommandCase{"Cancel", "cancel-test", false, "CT\r"},
                                           CommandCase{"Beeper", "beeper-toggle", false, "Q\r"},
                                           CommandCase{"CancelIsNoTest", "cancel-test", true, ""},
                                           CommandCase{"ZeroMinutes", "minutes:0", true, ""},
                                           CommandCase{"HundredMinutes", "minutes:100", true, ""},
                                           CommandCase{"NoMinutes", "minutes:", true, ""},
                                           CommandCase{"Shutdown", "S05", false, ""},
                                           CommandCase{"Empty", "", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
