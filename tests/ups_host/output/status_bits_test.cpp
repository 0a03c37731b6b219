// The host's own reading of a reply's eight status characters: which reply
// lines give which flags, words and JSON, and which give a note instead.
#include "ups_host/output/status_bits.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

namespace {

using ups_host::StatusBits;

// Feeds whole reply lines to StatusOfReply and single status fields to ParseStatusBits, and checks
// the result as words and as JSON. The cases append a status to kValues, which holds the seven
// fields before it and ends in a space, so that the appended text becomes the eighth field. A
// status that can be read gives bits; one that cannot gives no bits and fills the note, which the
// JSON then carries beside a null status.
const std::string kValues = "(230.1 229.8 230.0 017 50.0 2.27 31.5 ";

// Empty words select the branch for an unreadable status. That is unambiguous here because a
// readable one has OL or OB at least: even all zeros give "OL".
struct StatusCase {
  const char* name;
  std::string line;   // as it came off the line
  std::string words;  // empty: no flags expected
  std::string note;   // part of the note when no flags
};

// GoogleTest finds this overload through the argument's type; without it a failing case is shown
// as the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ReplyStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ReplyStatus, FlagsFromEightCharacters) {
  const StatusCase& c = GetParam();
  std::string note;
  const std::optional<StatusBits> bits = ups_host::StatusOfReply(c.line, note);
  if (c.words.empty()) {
    // The message is evaluated only if the assertion fails, and bits holds a value then, so the
    // dereference is valid.
    ASSERT_FALSE(bits.has_value()) << ups_host::StatusWords(*bits);
    EXPECT_NE(note.find(c.note), std::string::npos) << note;
    EXPECT_EQ(note.find('\n'), std::string::npos) << note;
  } else {
    // ASSERT, not EXPECT: the next line dereferences bits.
    ASSERT_TRUE(bits.has_value()) << note;
    EXPECT_EQ(ups_host::StatusWords(*bits), c.words);
  }
}

// The characters are read from the left, and the first one chooses between OB and OL: 11001001
// gives OB, LB, STANDBY and BEEPER from characters 1, 2, 5 and 8. In ControlByteEscaped the
// literal is split because a hex escape would otherwise take the digits 001 after it as its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyStatus,
    ::testing::Values(
        StatusCase{"OnLineBeeper", kValues + "00001001\r", "OL STANDBY BEEPER", ""},
        StatusCase{"AllClear", kValues + "00000000\r", "OL", ""},
        StatusCase{"OnBattery", kValues + "10000000\r", "OB", ""},
        StatusCase{"OnBatteryLow", kValues + "11001001\r", "OB LB STANDBY BEEPER", ""},
        StatusCase{"EveryFlag", kValues + "11111111\r",
                   "OB LB BYPASS/BOOST FAIL STANDBY TEST SHUTDOWN BEEPER", ""},
        StatusCase{"EachLowerBitAlone", kValues + "00100000\r", "OL BYPASS/BOOST", ""},
        StatusCase{"UpsFailed", kValues + "00010000\r", "OL FAIL", ""},
        StatusCase{"TestInProgress", kValues + "00000100\r", "OL TEST", ""},
        StatusCase{"ShutdownActive", kValues + "00000010\r", "OL SHUTDOWN", ""},
        // The last character, which the plug-in leaves out, is read here.
        StatusCase{"BitZeroIsRead", kValues + "00000001\r", "OL BEEPER", ""},
        StatusCase{"WithoutCarriageReturn", kValues + "10000000", "OB", ""},
        StatusCase{"BytesAfterCarriageReturn", kValues + "10000000\r(231", "OB", ""},
        StatusCase{"WithoutParenthesis", kValues.substr(1) + "01000000\r", "OL LB", ""},
        StatusCase{"FieldsAfterTheEighthIgnored", kValues + "00000000 extra\r", "OL", ""},
        StatusCase{"SevenCharacters", kValues + "0000100\r", "", "has 7 characters, not 8"},
        StatusCase{"NineCharacters", kValues + "000010011\r", "", "has 9 characters, not 8"},
        StatusCase{"EmptyStatus", kValues + "\r", "", "has 0 characters"},
        StatusCase{"NotBinary", kValues + "0000x001\r", "", "other than 0 and 1"},
        StatusCase{"ControlByteEscaped",
                   kValues + "0000\x01"
                             "001\r",
                   "", "0000\\x01001"},
        // A doubled space shifts every field, the status field too.
        StatusCase{"DoubledSpace", "(230.1  229.8 230.0 017 50.0 2.27 31.5 00001001\r", "",
                   "\"31.5\" has 4 characters"},
        StatusCase{"FiveFields", "(230.1 229.8 230.0 017 50.0\r", "", "the reply has 5 fields"},
        StatusCase{"Nak", "(NAK\r", "", "the reply has 1 field,"},
        StatusCase{"EchoedInquiry", "Q1\r", "", "the reply has 1 field,"},
        StatusCase{"LongFieldShortened", kValues + std::string(4000, '1') + "\r", "",
                   "\"1111111111111111...\" has 4000 characters"}),
    [](const auto& info) { return std::string(info.param.name); });

// The members come without their braces, so they are added here. Strict mode makes the parser
// refuse what a lenient one would let pass, such as a repeated key.
Json::Value Parse(const std::string& members) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string text = "{" + members + "}";
  Json::Value value;
  std::string errors;
  // EXPECT, because ASSERT returns without a value and cannot stand in a function that returns
  // one.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << text;
  return value;
}

TEST(StatusJson, EachKeyIsItsOwnBit) {
  const char* const in_bit_order[] = {"on_battery",      "battery_low", "bypass_boost",
                                      "ups_failed",      "standby",     "test_in_progress",
                                      "shutdown_active", "beeper_on"};
  for (int bit = 0; bit < 8; ++bit) {
    std::string field(8, '0');
    // The index counts from the left: bit 0 gives "10000000" and on_battery, bit 7 gives
    // "00000001" and beeper_on.
    field[bit] = '1';
    std::string note;
    const Json::Value json =
        Parse(ups_host::StatusJsonMembers(ups_host::ParseStatusBits(field, note), note));
    EXPECT_EQ(json["status_bits"].asString(), field);
    ASSERT_TRUE(json["status"].isObject());
    // A missing key would read as false below, so the count is checked too.
    EXPECT_EQ(json["status"].size(), 8u);
    for (const char* key : in_bit_order) {
      EXPECT_EQ(json["status"][key].asBool(), key == std::string(in_bit_order[bit]))
          << field << " " << key;
    }
    EXPECT_FALSE(json.isMember("status_note"));
  }
}

TEST(StatusJson, UnreadableStatusIsNullWithANote) {
  std::string note;
  const auto bits = ups_host::StatusOfReply(kValues + "00\"0\\1001\r", note);
  const Json::Value json = Parse(ups_host::StatusJsonMembers(bits, note));
  EXPECT_TRUE(json["status"].isNull());
  // Looking up a missing key also gives null; this proves that the key is there with a null value.
  EXPECT_TRUE(json.isMember("status"));
  EXPECT_FALSE(json.isMember("status_bits"));
  // The note holds quotes and backslashes itself, so it matches only if the JSON escaped them once
  // more and the parser undid exactly that.
  EXPECT_EQ(json["status_note"].asString(), note);
  // Quoted as every reply's bytes are: the quote and the backslash escaped.
  EXPECT_NE(note.find(R"("00\"0\\1001")"), std::string::npos) << note;
}

}  // namespace
