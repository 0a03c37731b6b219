// The host's own reading of what a unit sends, beside the plug-in's: fields
// that are not numbers, changes of the status flags and the battery test
// they show, the answers to I and F, and the commands a bench run sends.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ups_host/output/reading.h"
#include "ups_host/output/reply_fields.h"
#include "ups_host/output/unit_state.h"
#include "ups_host/unit/identity.h"
#include "ups_host/unit/unit_command.h"

namespace {

using ups_host::StatusBits;

// The record as the plug-in makes it from `reply`: the text after its first
// byte and before its last, split at each space; atof for the values (atoi
// for the load), the status field's first byte for utility fail.
ups_host::Bytes AsThePlugInReads(const std::string& reply) {
  // Forty bytes, zeroed, so whatever the reply does not fill stays 0. The seven floats take bytes
  // 4 to 31 and the status character takes byte 32; the four bytes before them and the seven after
  // are left at 0 here.
  ups_host::Bytes bytes(40, 0);
  // The table's replies carry no carriage return, so the byte cut from the end is the last status
  // character: "00001001" becomes "0000100". That changes nothing, as only the first status
  // character is used below. The reply must not be empty, since substr throws when its start lies
  // past the end.
  const std::string text = reply.substr(1, reply.size() - 2);
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Two spaces in a row give an empty field and are not skipped: "(230.1  230.0" has "" as its
  // second field, so the values after it keep their places. The loop ends at the field with no
  // space after it, where npos as the length takes the rest of the text.
  for (;;) {
    const auto space = text.find(' ', start);
    fields.push_back(text.substr(start, space == std::string::npos ? space : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  for (std::size_t i = 0; i < 7 && i < fields.size(); ++i) {
    // Neither conversion reports an error, and both stop at the first character they can't use:
    // "--.-" becomes 0, "017%" becomes 17, and a load field of "59.9" becomes 59. The record
    // therefore looks sound even for a bad reply, and the reading under test has to judge by the
    // line.
    const float value = i == 3 ? static_cast<float>(std::atoi(fields[i].c_str()))
                               : static_cast<float>(std::atof(fields[i].c_str()));
    std::memcpy(bytes.data() + 4 + 4 * i, &value, 4);
  }
  // The character itself is stored, '0' or '1' and not the number 0 or 1. In the TwelveFields row
  // the eighth field is "100", so the record says '1' for utility fail although that reply has no
  // such flag.
  if (fields.size() > 7 && !fields[7].empty()) bytes[32] = static_cast<std::uint8_t>(fields[7][0]);
  return bytes;
}

// The end of the line for the status that the Q1 rows share. The leading 0 gives OL, the fifth
// character STANDBY and the last one BEEPER.
const std::string kOnLine = "; status 00001001 OL STANDBY BEEPER";

// One reply and what must be read from it. For a reply in another form `suspect` stays empty,
// because the test then expects all seven values to be suspect and holds that list itself.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::string form;                  // "" for a reply in the Q1 form
  std::vector<std::string> suspect;  // of a reply in the form
  std::string words;                 // the text line's, after "[line] "
};

// GoogleTest finds this overload by the argument's namespace and prints the row's name when a test
// fails. Without it the message would show the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public ::testing::TestWithParam<ReplyCase> {};

// One reading of a reply: its form, the fields that are no number, the
// words of its line, its JSON values and the note its row keeps, which reads
// back as the same reading.
TEST_P(Replies, AreReadOnceAndSaidAsReceived) {
  const ReplyCase& c = GetParam();
  const ups_host::Bytes record = AsThePlugInReads(c.reply);
  // The reading gets both sources: the record, with its numbers already converted, and the line
  // with the carriage return that the table leaves out.
  const ups_host::Reading r = ups_host::ReadReply(5035, record, c.reply + "\r");
  EXPECT_EQ(r.form.Words(), c.form);
  EXPECT_EQ(ups_host::ReadingWords(r), c.words);

  // Kept for two comparisons: with the table's list now, and with the names found in the stored
  // reading at the end.
  std::vector<std::string> names = ups_host::SuspectNames(r);
  if (c.form.empty()) {
    EXPECT_EQ(names, c.suspect);
    ASSERT_TRUE(r.status.has_value()) << r.status_note;
  } else {
    // Every value of it is suspect, and no flag is read from it.
    EXPECT_EQ(names,
              (std::vector<std::string>{"input_voltage", "input_fault_voltage", "output_voltage",
                                        "output_load_percent", "input_frequency", "battery_voltage",
                                        "temperature"}));
    // Each value carries the form's words as its own reason, so a caller that asks about one field
    // alone still learns that the whole reply was of another form.
    for (const ups_host::SuspectField& f : r.suspect) EXPECT_EQ(f.shape, c.form);
    EXPECT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status_note, c.form);
  }

  // JSON: null for each suspect value, a number for every other one.
  Json::Value json;
  Json::CharReaderBuilder builder;
  // Strict mode turns off what jsoncpp otherwise lets pass, such as comments, repeated keys and
  // text after the end, so the members have to be proper JSON.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The first character is the separator that joins these members to earlier ones. It is dropped
  // because an object can't begin with a comma.
  const std::string object = "{" + ups_host::ReadingJsonMembers(r).substr(1) + "}";
  // Fatal on failure, since the checks below would otherwise look up members in a value that was
  // never filled.
  ASSERT_TRUE(reader->parse(object.data(), object.data() + object.size(), &json, nullptr))
      << object;
  for (const char* field :
       {"input_voltage", "input_fault_voltage", "output_voltage", "output_load_percent",
        "input_frequency", "battery_voltage", "temperature"}) {
    // The comparison works both ways: a suspect value must not appear as a number, and a good one
    // must not be null. A lookup of an absent member also gives null, so a good value left out of
    // the JSON fails here too. In the NoSensor row only temperature is null.
    EXPECT_EQ(json[field].isNull(), r.IsSuspect(field)) << field << " in " << object;
  }
  // Utility fail comes from the flags, so it is null exactly when the reply is of another form,
  // even where byte 32 of the record holds a character.
  EXPECT_EQ(json["utility_fail"].isNull(), !c.form.empty()) << object;

  // The row's note, read back, is the same reading.
  const ups_host::Reading stored = ups_host::ReadStored(
      5035, record, "line", r.status ? r.status->raw : std::string(), r.Note());
  // The record alone could not bring this back: in the NoSensor row it holds a plain 0 for the
  // temperature. The note has to say that the field was no number, or a reader of the history
  // would take 0 °C for a measurement.
  EXPECT_EQ(ups_host::SuspectNames(stored), names);
  EXPECT_EQ(stored.form.Words(), c.form);
  // The words are compared after the round trip only for the Q1 form. Those of another form end
  // with the whole reply as received.
  if (c.form.empty()) {
    EXPECT_EQ(ups_host::ReadingWords(stored), c.words);
  }
}

// The numbers as said when the common values are good. Zeros without meaning are dropped: 230.0 is
// said as 230, 017 as 17 and 50.0 as 50. Rows with a different value among these spell the line
// out.
const std::string kNumbers =
    "input 230.1 V (fault 229.8 V), output 230 V, load 17 %, 50 Hz, battery 2.27 V";

// The first four rows are in the Q1 form, where dashes in a field make only that value suspect.
// The others break the form, and the first field found wrong names the reason: CommaDecimals has
// "230,1" and "2,27" but tells of field 1, and TrailingLetters tells of field 4 and not of
// "50.0Hz". The names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        ReplyCase{"Plain",
                  "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001",
                  "",
                  {},
                  kNumbers + ", 31.5 °C, mains ok" + kOnLine},
        ReplyCase{"TwelveVoltBattery",
                  "(230.1 229.8 230.0 017 50.0 13.6 31.5 00001001",
                  "",
                  {},
                  "input 230.1 V (fault 229.8 V), output 230 V, load 17 %, 50 Hz, battery 13.6 V, "
                  "31.5 °C, mains ok" +
                      kOnLine},
        ReplyCase{"NoSensor",
                  "(230.1 229.8 230.0 017 50.0 2.27 --.- 00001001",
                  "",
                  {"temperature"},
                  kNumbers + ", temperature \"--.-\" (not a number), mains ok" + kOnLine},
        ReplyCase{"NoFrequencyNorFault",
                  "(230.1 ---.- 230.0 017 --.- 2.27 31.5 00001001",
                  "",
                  {"input_fault_voltage", "input_frequency"},
                  "input 230.1 V (fault \"---.-\" (not a number)), output 230 V, load 17 %, "
                  "frequency \"--.-\" (not a number), battery 2.27 V, 31.5 °C, mains ok" +
                      kOnLine},
        // Units of another dialect: the load is a frequency there, the
        // temperature a voltage, and the eighth field a number.
        ReplyCase{"TwelveFields",
                  "(229.5 229.5 230.1 59.9 018 27.4 361.8 100 28.0 0 0 1",
                  "reply not in the Q1 form: 12 fields",
                  {},
                  "reply not in the Q1 form: 12 fields, no value or flag taken from it: "
                  "\"(229.5 229.5 230.1 59.9 018 27.4 361.8 100 28.0 0 0 1\""},
        ReplyCase{"ThirteenFields",
                  "(229.5 229.5 230.1 59.9 018 27.4 361.8 100 28.0 0 0 1 0",
                  "reply not in the Q1 form: 13 fields",
                  {},
                  "reply not in the Q1 form: 13 fields, no value or flag taken from it: "
                  "\"(229.5 229.5 230.1 59.9 018 27.4 361.8 100 28.0 0 0 1 0\""},
        ReplyCase{"CutShort",
                  "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001",
                  "reply not in the Q1 form: status field \"00001\" is not eight 0/1 characters",
                  {},
                  "reply not in the Q1 form: status field \"00001\" is not eight 0/1 characters, "
                  "no value or flag taken from it: \"(230.1 229.8 230.0 017 50.0 2.27 31.5 "
                  "00001\""},
        ReplyCase{"CommaDecimals",
                  "(230,1 229.8 230.0 017 50.0 2,27 31.5 00001001",
                  "reply not in the Q1 form: field 1 (input_voltage) \"230,1\" is not of the form "
                  "ddd.d",
                  {},
                  "reply not in the Q1 form: field 1 (input_voltage) \"230,1\" is not of the form "
                  "ddd.d, no value or flag taken from it: \"(230,1 229.8 230.0 017 50.0 2,27 31.5 "
                  "00001001\""},
        ReplyCase{"TrailingLetters",
                  "(230.1 229.8 230.0 017% 50.0Hz 2.27 31.5 00001001",
                  "reply not in the Q1 form: field 4 (output_load_percent) \"017%\" is not of "
                  "the form ddd",
                  {},
                  "reply not in the Q1 form: field 4 (output_load_percent) \"017%\" is not of "
                  "the form ddd, no value or flag taken from it: \"(230.1 229.8 230.0 017% "
                  "50.0Hz 2.27 31.5 00001001\""},
        ReplyCase{"EmptyField",
                  "(230.1  230.0 017 50.0 2.27 31.5 00001001",
                  "reply not in the Q1 form: field 2 (input_fault_voltage) \"\" is not of the "
                  "form ddd.d",
                  {},
                  "reply not in the Q1 form: field 2 (input_fault_voltage) \"\" is not of the "
                  "form ddd.d, no value or flag taken from it: \"(230.1  230.0 017 50.0 2.27 "
                  "31.5 00001001\""},
        ReplyCase{"BatteryOfThreeDecimals",
                  "(230.1 229.8 230.0 017 50.0 2.275 31.5 00001001",
                  "reply not in the Q1 form: field 6 (battery_voltage) \"2.275\" is not of the "
                  "form d.dd or dd.d",
                  {},
                  "reply not in the Q1 form: field 6 (battery_voltage) \"2.275\" is not of the "
                  "form d.dd or dd.d, no value or flag taken from it: \"(230.1 229.8 230.0 017 "
                  "50.0 2.275 31.5 00001001\""},
        ReplyCase{"NoParenthesis",
                  "#230.1 229.8 230.0 017 50.0 2.27 31.5 00001001",
                  "reply not in the Q1 form: no opening parenthesis",
                  {},
                  "reply not in the Q1 form: no opening parenthesis, no value or flag taken from "
                  "it: \"#230.1 229.8 230.0 017 50.0 2.27 31.5 00001001\""},
        ReplyCase{"StatusNotBinary",
                  "(230.1 229.8 230.0 017 50.0 2.27 31.5 0000x001",
                  "reply not in the Q1 form: status field \"0000x001\" is not eight 0/1 "
                  "characters",
                  {},
                  "reply not in the Q1 form: status field \"0000x001\" is not eight 0/1 "
                  "characters, no value or flag taken from it: \"(230.1 229.8 230.0 017 50.0 "
                  "2.27 31.5 0000x001\""},
        ReplyCase{"ControlBytesEscaped",
                  "(230.1 229.8 230.0 017 50.0 2.27 \x1b[2J 00001001",
                  "reply not in the Q1 form: field 7 (temperature) \"\\x1b[2J\" is not of the "
                  "form dd.d",
                  {},
                  "reply not in the Q1 form: field 7 (temperature) \"\\x1b[2J\" is not of the "
                  "form dd.d, no value or flag taken from it: \"(230.1 229.8 230.0 017 50.0 "
                  "2.27 \\x1b[2J 00001001\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A leading minus and one point are allowed, but there must be at least one digit, which may stand
// on either side of the point. The widths of the Q1 fields play no part here: ".5" and "5." both
// pass.
TEST(PlainDecimal, TakesDigitsWithOnePointAndNothingElse) {
  for (const char* plain : {"0", "017", "230.1", "-05.0", ".5", "5."}) {
    EXPECT_TRUE(ups_host::IsPlainDecimal(plain)) << plain;
  }
  // atof would make a number of several of these: "1e3" gives 1000, "+5" gives 5 and "230,1" gives
  // 230. That a conversion works is therefore not enough to call a field a number.
  for (const char* other : {"", "-", ".", "--.-", "230,1", "1e3", "+5", "5 ", "nan", "1..2"}) {
    EXPECT_FALSE(ups_host::IsPlainDecimal(other)) << other;
  }
}

// Parses flags that a test takes to be valid. A function that returns a value can't use ASSERT, so
// a bad string is recorded as a failure and the test goes on with default flags.
StatusBits Bits(const std::string& raw) {
  std::string reason;
  const auto bits = ups_host::ParseStatusBits(raw, reason);
  EXPECT_TRUE(bits) << reason;
  return bits.value_or(StatusBits());
}

// Keeps the names in the order the changes came, so the comparisons cover order and number as
// well. The other parts of a change are not compared.
std::vector<std::string> Names(const std::vector<ups_host::StateChange>& changes) {
  std::vector<std::string> names;
  for (const auto& change : changes) names.push_back(change.name);
  return names;
}

struct ChangeCase {
  const char* name;
  // No earlier state is not the same as a state with every flag off: BeeperToggled gives an event
  // for a silent beeper, while FirstWithBeeperOff gives none.
  std::optional<std::string> before;  // none: the first reply of the run
  std::string now;
  std::vector<std::string> events;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class StateChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(StateChanges, AreEachOneEventOnce) {
  const ChangeCase& c = GetParam();
  std::optional<StatusBits> before;
  // Left empty when the row has no earlier reply, which is how StatusChanges learns that this is
  // the first one.
  if (c.before) before = Bits(*c.before);
  EXPECT_EQ(Names(ups_host::StatusChanges(before, Bits(c.now))), c.events);
}

// Events follow the order of the characters. In TestEndsLow, "00001101" to "01001001", the second
// character rises and the sixth falls, giving "battery low" and then "test ended". A first reply
// tells only of alarms already on, so FirstOnBatteryLow gives two events and FirstOnMains none.
// The fifth character is 1 in each row and no event is expected of it.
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
  // One watch takes the replies in order of time, each with its seconds, its flags and its battery
  // voltage. The sixth flag character marks a running test.
  ups_host::BatteryTestWatch watch;
  // The flag is still off, so neither this time nor the 2.27 V may become the start of the test.
  watch.Observe(0, Bits("00001001"), 2.27f);
  EXPECT_FALSE(watch.outcome().started);
  // The first reply with the flag sets the start: 5 s and 2.15 V.
  watch.Observe(5, Bits("00001101"), 2.15f);
  watch.Observe(10, Bits("00001101"), 1.98f);
  // Battery low comes on while the test flag is still set. This is noted but does not end the
  // test.
  watch.Observe(15, Bits("01001101"), 1.89f);
  EXPECT_TRUE(watch.running());
  EXPECT_FALSE(watch.outcome().ended);
  // The flag is gone, so the test ends here and lasts 20 - 5 = 15 s. This reply still counts as
  // part of it: its 1.88 V is both the end voltage and the least, below the 1.89 V seen before.
  watch.Observe(20, Bits("01001001"), 1.88f);
  // A reply after the end must change nothing, neither the duration nor the end voltage, though
  // battery low has cleared by now.
  watch.Observe(25, Bits("00001001"), 2.10f);
  const ups_host::BatteryTestOutcome& o = watch.outcome();
  EXPECT_TRUE(o.started);
  EXPECT_TRUE(o.ended);
  EXPECT_DOUBLE_EQ(o.duration_s, 15);
  EXPECT_FLOAT_EQ(o.battery_start, 2.15f);
  EXPECT_FLOAT_EQ(o.battery_end, 1.88f) << "the reply that ended it, not one after";
  EXPECT_FLOAT_EQ(o.battery_min, 1.88f);
  EXPECT_TRUE(o.battery_low);
  // Set because the reply that ended the test, at 20 s, still had the battery low flag.
  // `battery_low` above says only that the flag was seen.
  EXPECT_TRUE(o.ended_on_battery_low);
  EXPECT_EQ(ups_host::TestOutcomeWords(o),
            " after 15 s, battery 2.15 V to 1.88 V, least 1.88 V, ended on battery low");
}

// The first test ends low at 1.85 V. The second runs from 10 s to 20 s, and nothing of the first
// may remain in it: the least voltage is 2.10 V and not 1.85 V, and both battery low marks are
// false again.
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

// One answer to I. A row with `text` set has maker, model and firmware empty, since an answer is
// either cut into its fields or kept whole.
struct InfoCase {
  const char* name;
  std::string line;
  bool answered;
  std::string maker, model, firmware;
  std::string text;  // the whole answer, when it is not of the fixed widths
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoReplies : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoReplies, KeepOnlyWhatTheUnitSent) {
  const InfoCase& c = GetParam();
  ups_host::UnitIdentity id;
  EXPECT_EQ(ups_host::ReadInfoReply(c.line, id), c.answered);
  EXPECT_EQ(id.info_answered, c.answered);
  // The table has no column for this: an answer is of the fixed widths when it was accepted and no
  // whole text is expected.
  EXPECT_EQ(id.info_fixed_width, c.answered && c.text.empty());
  EXPECT_EQ(id.maker, c.maker);
  EXPECT_EQ(id.model, c.model);
  EXPECT_EQ(id.firmware, c.firmware);
  EXPECT_EQ(id.info_text, c.text);
  // A refused answer has to leave a reason, which the identity line can then show.
  if (!c.answered) {
    EXPECT_FALSE(id.info_note.empty());
  }
  // Another form is said whole, with the word that it is one, and never
  // sliced at the fixed columns.
  const std::string words = ups_host::IdentityEvent(id).message;
  if (c.answered && !c.text.empty()) {
    EXPECT_NE(words.find("\"" + c.text + "\" (unit information not in the fixed-width form"),
              std::string::npos)
        << words;
    // In the JSON an unknown maker is null and not an empty string, so it can't be taken for a
    // name the unit sent.
    EXPECT_NE(ups_host::IdentityEvent(id).members.find(R"("maker":null)"), std::string::npos);
  }
}

// After the '#' come 15 columns of maker, 10 of model and 10 of firmware, with one space between
// them: "VORLA" and 11 spaces make the first 16. Spaces can't mark the fields, as "Big Power Ltd"
// and "BP 650" contain some. The last field may come without padding. Spaces at the end are
// trimmed, also from an answer that is kept whole.
INSTANTIATE_TEST_SUITE_P(
    Lines, InfoReplies,
    ::testing::Values(InfoCase{"FixedColumns", "#VORLA           SIM-1000   V1.0      \r", true,
                               "VORLA", "SIM-1000", "V1.0", ""},
                      InfoCase{"MakerWithSpaces", "#Big Power Ltd   BP 650     2.14b     \r", true,
                               "Big Power Ltd", "BP 650", "2.14b", ""},
                      InfoCase{"FirmwareUnpadded", "#VORLA           SIM-1000   V1.0\r", true,
                               "VORLA", "SIM-1000", "V1.0", ""},
                      // Answers of other widths: cut at the columns they would read as
                      // maker "Online UPS Mast", model "r 1000 V2." and the like.
                      InfoCase{"ModelPastColumns", "#Online UPS Master 1000 V2.3\r", true, "", "",
                               "", "Online UPS Master 1000 V2.3"},
                      InfoCase{"WiderFields",
                               "#MEGAPOWER SYSTEMS   ONLINE-3K     VER 02.01         \r", true, "",
                               "", "", "MEGAPOWER SYSTEMS   ONLINE-3K     VER 02.01"},
                      InfoCase{"ShortPadding", "#ACME\r", true, "", "", "", "ACME"},
                      InfoCase{"Refusal", "(NAK\r", false, "", "", "", ""},
                      InfoCase{"Echo", "I\r", false, "", "", "", ""},
                      InfoCase{"NoCarriageReturn", "#VORLA", false, "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct RatingCase {
  const char* name;
  std::string line;
  bool answered;
  // An empty optional means that the unit gave no number. It compares unequal to 0, so a rating
  // wrongly read as 0 fails the test.
  std::optional<float> voltage, current, battery, frequency;
  std::string words;  // part of the identity line
};

void PrintTo(const RatingCase& c, std::ostream* os) { *os << c.name; }

class RatingReplies : public ::testing::TestWithParam<RatingCase> {};

TEST_P(RatingReplies, KeepEachNumberAndNameEachBlank) {
  const RatingCase& c = GetParam();
  ups_host::UnitIdentity id;
  EXPECT_EQ(ups_host::ReadRatingReply(c.line, id), c.answered);
  EXPECT_EQ(id.rated_voltage, c.voltage);
  EXPECT_EQ(id.rated_current, c.current) << "never read as 0";
  EXPECT_EQ(id.battery_voltage, c.battery);
  EXPECT_EQ(id.rated_frequency, c.frequency);
  const std::string words = ups_host::IdentityEvent(id).message;
  EXPECT_NE(words.find(c.words), std::string::npos) << words;
}

// The ratings come as voltage, current, battery voltage and frequency. One number is enough for an
// answer, as BlankColumns shows with 24.00 alone, while four words without any number are refused.
// Dashes or a lone point count as blank, but "24,0" is quoted because the unit did send something.
// In WiderWords the doubled spaces shift the columns, and the four words are still read.
INSTANTIATE_TEST_SUITE_P(
    Lines, RatingReplies,
    ::testing::Values(
        RatingCase{"AllNumbers", "#230.0 004 12.00 50.0\r", true, 230.0f, 4.0f, 12.0f, 50.0f,
                   "rated 230 V 4 A, battery 12 V, 50 Hz"},
        RatingCase{"NotNumbers",
                   "#230.0 --- 24,0 60.0\r",
                   true,
                   230.0f,
                   {},
                   {},
                   60.0f,
                   "rated 230 V ? A, battery ? V, 60 Hz (no number for rated current: blank, "
                   "battery voltage: \"24,0\")"},
        // Blank digits in the fixed columns: the one rating given stays.
        RatingCase{"BlankColumns",
                   "#   .   .  24.00   . \r",
                   true,
                   {},
                   {},
                   24.0f,
                   {},
                   "rated ? V ? A, battery 24 V, ? Hz (no number for rated voltage: blank, "
                   "rated current: blank, rated frequency: blank)"},
        RatingCase{"WiderWords", "#220.0  005  24.00  50.0\r", true, 220.0f, 5.0f, 24.0f, 50.0f,
                   "rated 220 V 5 A, battery 24 V, 50 Hz"},
        RatingCase{"Refusal", "(NAK\r", false, {}, {}, {}, {}, "F: answered \"(NAK\\r\")"},
        RatingCase{"TwoWords", "#abc def\r", false, {}, {}, {}, {}, "not four ratings"},
        RatingCase{"NoNumber", "#--- --- --- ---\r", false, {}, {}, {}, {}, "no rating a number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityLine, SaysWhatTheUnitAnsweredOrThatItAnsweredNeither) {
  // One identity collects both answers: each reader fills its own fields and leaves those of the
  // other alone.
  ups_host::UnitIdentity id;
  ups_host::ReadInfoReply("#VORLA           SIM-1000   V1.0      \r", id);
  ups_host::ReadRatingReply("#230.0 004 12.00 50.0\r", id);
  const ups_host::HostEvent both = ups_host::IdentityEvent(id);
  EXPECT_EQ(both.name, "identity");
  EXPECT_EQ(both.message,
            "identity: VORLA SIM-1000, firmware V1.0; rated 230 V 4 A, battery 12 V, 50 Hz");
  // A single piece of text is looked for, so the order of the members and the way the numbers are
  // written are checked too: 230.0 has to appear as 230.
  EXPECT_NE(both.members.find(R"("maker":"VORLA","model":"SIM-1000","firmware":"V1.0",)"
                              R"("unit_information":null,"info_form":"fixed-width",)"
                              R"("rated_voltage":230,"rated_current":4,"battery_voltage":12,)"
                              R"("rated_frequency":50)"),
            std::string::npos)
      << both.members;

  ups_host::UnitIdentity none;
  // Set by hand because there is no line to read when the unit stays silent. The note for F comes
  // from ReadRatingReply, and the message must show both.
  none.info_note = "no byte within 1 s";
  ups_host::ReadRatingReply("(NAK\r", none);
  const ups_host::HostEvent neither = ups_host::IdentityEvent(none);
  EXPECT_EQ(neither.message,
            "identity: the unit answered neither I nor F (I: no byte within 1 s; F: answered "
            "\"(NAK\\r\"); polling it all the same");
  EXPECT_NE(neither.members.find(R"("maker":null)"), std::string::npos) << neither.members;
  EXPECT_NE(neither.members.find(R"("rated_voltage":null)"), std::string::npos);
}

// One command text with the mode it is parsed in. `test_only` limits what is accepted to commands
// that start a battery test.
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
  // Fatal, since the next line reads the command out of the optional.
  ASSERT_TRUE(command) << error;
  EXPECT_EQ(ups_host::CommandBytes(*command), c.bytes);
}

// Minutes are sent as two digits, so 1 becomes "T01" and the range is 1 to 99. The same
// "cancel-test" passes in one row and is refused in another, by `test_only` alone. "S05" is
// refused too: a command is given by its name and not as bytes for the unit.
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

namespace {

// A burst of commands pushed before any is sent, with what must be left waiting and what must be
// told of those that are not.
struct QueueCase {
  const char* name;
  std::vector<std::string> given;  // in order, as control lines give them
  std::vector<std::string> sent;   // what waits to be sent, in order
  std::string notice;              // what the queue tells of the rest
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class CommandQueueing : public ::testing::TestWithParam<QueueCase> {};

TEST_P(CommandQueueing, MergesRepeatsDropsPastItsSizeAndTellsBoth) {
  const QueueCase& c = GetParam();
  ups_host::CommandQueue queue;
  for (const std::string& text : c.given) {
    std::string error;
    // Parsed without the limit to tests, so that cancel-test and beeper-toggle can be queued as
    // well.
    const auto command = ups_host::ParseUnitCommand(text, false, error);
    ASSERT_TRUE(command) << error;
    queue.Push(*command);
  }
  // Asking for the notice also clears it, so the second call must give nothing. Otherwise the same
  // merges would be told again on each round.
  EXPECT_EQ(queue.Notice(), c.notice);
  EXPECT_EQ(queue.Notice(), "") << "told once";
  std::vector<std::string> sent;
  while (const auto command = queue.Pop()) sent.push_back(ups_host::CommandText(*command));
  EXPECT_EQ(sent, c.sent);
}

// Repeats the whole sequence, not each text in turn: two times {"a", "b"} gives a, b, a, b. The
// order matters, as only neighbours merge.
std::vector<std::string> Times(std::size_t n, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

// PastItsSize gives 12 commands. The first eight alternate and fill the queue, with cancel-test
// last. The ninth and eleventh, quick, differ from the last one waiting and are dropped; the tenth
// and twelfth, cancel-test, repeat it and merge. That makes two of each kind in the notice and
// eight sent.
INSTANTIATE_TEST_SUITE_P(
    Floods, CommandQueueing,
    ::testing::Values(
        QueueCase{"OneOfEach", {"quick", "beeper-toggle"}, {"quick", "beeper-toggle"}, ""},
        QueueCase{"HundredToggles",
                  Times(100, {"beeper-toggle"}),
                  {"beeper-toggle"},
                  "99 repeats of beeper-toggle merged into the one waiting"},
        // Only a repeat of the last one waiting merges: the order given stays.
        QueueCase{"RepeatAfterAnother",
                  {"quick", "cancel-test", "quick"},
                  {"quick", "cancel-test", "quick"},
                  ""},
        QueueCase{"MinutesDiffer",
                  {"minutes:5", "minutes:5", "minutes:6"},
                  {"minutes:5", "minutes:6"},
                  "1 repeat of minutes:5 merged into the one waiting"},
        // Full, a repeat of the last one still merges; another is dropped.
        QueueCase{"PastItsSize", Times(6, {"quick", "cancel-test"}),
                  Times(4, {"quick", "cancel-test"}),
                  "2 repeats of cancel-test merged into the one waiting; 2 commands dropped "
                  "(quick 2), 8 were waiting already"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
