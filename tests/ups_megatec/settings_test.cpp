// Settings intake. Each row: the settings objects handed over one call after
// another (with the data id the host set first), what the device held before,
// the exact standard output, and what the device and the host's maps hold
// afterwards. Every row runs once with the host's own step accepting and once
// with it refusing.
#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/plugin_fixture.h"

namespace {

using namespace std::string_literals;

using Texts = std::map<std::string, std::string>;
using Levels = std::map<std::string, int>;
using Values = std::map<std::string, float>;
using Lines = std::vector<std::string>;

// The text is parsed when the test runs, not when the table is built, so a malformed row fails in
// its own test.
struct Call {
  std::uint32_t data_id;
  std::string json;
};

// A row is built by chaining: each setter returns the same Case, and the finished object is copied
// into kCases. Given... methods fill the state before the first call, the others the expectations
// after the last one. Nothing is carried over from one to the other, so a row with GivenMode(3)
// that ends in mode 3 has to say Mode(3) as well.
struct Case {
  explicit Case(std::string case_name) : name(std::move(case_name)) {}

  // One settings object, and the data id the host sets before handing it over.
  Case& Settings(std::uint32_t data_id, std::string json) {
    // Each use appends a call. A row with two of them runs both on the same device, so the second
    // call meets whatever the first one left.
    calls.push_back({data_id, std::move(json)});
    return *this;
  }
  Case& GivenMode(std::int32_t mode) {
    prior_mode = mode;
    return *this;
  }
  Case& GivenLevel(const std::string& key, int level) {
    // This goes into the host's level map, not the settings. A key given here without a matching
    // GivenValue tests a half-filled pair of maps.
    prior_levels[key] = level;
    return *this;
  }
  Case& GivenValue(const std::string& key, float value) {
    prior_values[key] = value;
    return *this;
  }
  Case& GivenAlarmId(const std::string& key, const std::string& descriptor) {
    // The descriptor is stored as given, in the form the intake builds: NMAlarmID, ID and
    // SignalNumber, each followed by a semicolon. The parts 501, 7 and 2 give "501;7;2;", and
    // three missing parts give ";;;".
    prior_alarm_ids[key] = descriptor;
    return *this;
  }
  Case& GivenSignalName(const std::string& key, const std::string& signal) {
    prior_signal_names[key] = signal;
    return *this;
  }
  Case& Prints(Lines expected) {
    // The lines are given without line ends; Joined adds one to each before the comparison, which
    // covers the whole output. A row that leaves this out expects no output at all.
    lines = std::move(expected);
    return *this;
  }
  Case& Mode(std::int32_t expected) {
    mode = expected;
    return *this;
  }
  Case& AlarmIds(Texts expected) {
    alarm_ids = std::move(expected);
    return *this;
  }
  Case& SignalNames(Texts expected) {
    signal_names = std::move(expected);
    return *this;
  }
  // Both host maps after the intake; a key read for a "mobile:" line is in both.
  Case& HostMaps(Levels expected_levels, Values expected_values) {
    // The maps are compared whole, so entries from GivenLevel and GivenValue must be listed again.
    // In HostMapsHeldAndMissing, j starts with level -1 and no value: the intake prints value:0
    // and leaves j in the value map as 0, while "other", which no setting names, keeps its level 4
    // and gains no value.
    levels = std::move(expected_levels);
    values = std::move(expected_values);
    return *this;
  }

  std::string name;
  std::vector<Call> calls;
  // Being optional, it tells a row that sets no mode from one that sets mode 0. Without it the
  // device keeps its mode from construction.
  std::optional<std::int32_t> prior_mode;
  Levels prior_levels;
  Values prior_values;
  Texts prior_alarm_ids;
  Texts prior_signal_names;

  Lines lines;
  // Matches the mode after construction, which the test asserts before it applies a row. A row
  // whose settings leave the mode alone can therefore omit Mode.
  std::int32_t mode = 1;
  Texts alarm_ids;
  Texts signal_names;
  Levels levels;
  Values values;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// A failing row is then reported by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A stream buffer that remembers where each flush happened.
class FlushLog : public std::stringbuf {
 public:
  // Each entry is the number of characters written so far at the time of a flush. Text that is
  // flushed twice without new output gives the same number twice.
  std::vector<std::size_t> flushes;

 protected:
  // Called when the stream using this buffer is flushed, as std::endl does after its newline.
  // Returning 0 reports success; -1 would set the stream's bad bit and stop further output.
  int sync() override {
    flushes.push_back(str().size());
    return 0;
  }
};

// What the device and the host's maps hold at one moment.
struct State {
  // A length is enough here: output is only appended to the buffer, so any text printed between
  // two snapshots makes their lengths differ.
  std::size_t printed = 0;
  std::int32_t mode = 0;
  Texts alarm_ids;
  Texts signal_names;
  Levels levels;
  Values values;
  RecordBytes record;

  bool operator==(const State& other) const {
    // Compares every field through tuples of references. A field added to State must be added on
    // both sides here and filled in StateOf, or a change in it would go unnoticed by the last-step
    // check.
    return std::tie(printed, mode, alarm_ids, signal_names, levels, values, record) ==
           std::tie(other.printed, other.mode, other.alarm_ids, other.signal_names, other.levels,
                    other.values, other.record);
  }
};

// Gives sizes, not contents, and leaves out the record. Two states that differ just in a map's
// text or in the record bytes print alike in a failure message; the separate checks at the end of
// the test narrow it down.
void PrintTo(const State& s, std::ostream* os) {
  *os << "{printed " << s.printed << ", mode " << s.mode << ", " << s.alarm_ids.size()
      << " alarm ids, " << s.signal_names.size() << " signal names, " << s.levels.size()
      << " levels, " << s.values.size() << " values}";
}

State StateOf(const QRXVDevice& device, const FlushLog* out) {
  // The cast is unchecked, so the device passed in must really be a VORLA_UPS_MEGATEC. It is
  // needed to reach the mode, the alarm ids and the signal names, while LastStepProbe just has the
  // base type at hand.
  const auto& ups = static_cast<const VORLA_UPS_MEGATEC&>(device);
  State state;
  // Without a buffer the length counts as 0, so a snapshot can be taken outside the redirected
  // part of the test.
  state.printed = out != nullptr ? out->str().size() : 0;
  state.mode = ups.b_mode_;
  state.alarm_ids = ups.alarm_ids_;
  state.signal_names = ups.signal_names_;
  state.levels = ups.threshold_levels_;
  state.values = ups.threshold_values_;
  // The vector must have its full size before memcpy writes into it. The record is kept as raw
  // bytes, so a change in any field of it shows.
  state.record.resize(sizeof ups.record_);
  std::memcpy(state.record.data(), &ups.record_, sizeof ups.record_);
  return state;
}

// The host's settings step, which also notes what the device held when it ran:
// it is the last step, so nothing may change after it.
class LastStepProbe : public RecordingBackend {
 public:
  // Borrowed from the test body, which sets it for the duration of the calls; null at other times.
  const FlushLog* out = nullptr;
  std::vector<State> at_host_step;

  bool InitSetting(QRXVDevice& device, const Json::Value& setting) override {
    // The snapshot is taken before the base class records the call, at the moment control reaches
    // the host. One entry is added per call, which lets the test compare the list with its own
    // snapshots taken after each return.
    at_host_step.push_back(StateOf(device, out));
    return RecordingBackend::InitSetting(device, setting);
  }
};

Json::Value Parse(const std::string& text) {
  // The builder's defaults accept any JSON value at the top level, not just objects and arrays.
  // Rows such as SettingsNumber, whose whole text is 3, depend on that.
  Json::CharReaderBuilder builder;
  // newCharReader hands over ownership of the reader, so the unique_ptr has to delete it.
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    // A non-fatal failure, because the fatal macros contain a plain return and do not compile in a
    // function with a result. The test goes on with whatever value is there, but is already marked
    // as failed.
    ADD_FAILURE() << "bad settings text in the table: " << text << "\n" << errors;
  }
  return value;
}

std::string Joined(const Lines& lines) {
  std::string text;
  // Every line gets an end, the last one too: {"here 1", "here 2"} becomes "here 1\nhere 2\n", and
  // an empty list becomes an empty text.
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The id goes into the first four bytes, lowest byte first, and the other 36 stay zero. For
// 0x80000001 the record starts with 01 00 00 80. Comparing all 40 bytes thus also proves that the
// intake writes no other field.
RecordBytes RecordWithId(std::uint32_t id) {
  RecordBytes record(40, 0);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(id >> (8 * i));
  return record;
}

class Intake : public DeviceTest, public ::testing::WithParamInterface<std::tuple<Case, bool>> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Replaces the backend of the base fixture, so this has to follow its set-up. From here on the
    // host calls are recorded in probe_, and the test looks there and not in host_.
    AttachHostBackend(device(), &probe_);
  }

  LastStepProbe probe_;
};

// The intake prints, keeps and hands over to the host the same object.
TEST_P(Intake, Settings) {
  const Case& c = std::get<0>(GetParam());
  const bool host_result = std::get<1>(GetParam());
  // The record check at the end reads calls.back(), which is undefined for an empty list, so a row
  // without Settings must stop here.
  ASSERT_FALSE(c.calls.empty());
  probe_.init_setting_result = host_result;

  VORLA_UPS_MEGATEC& ups = this->ups();
  ASSERT_EQ(ups.b_mode_, 1) << "mode after construction";
  if (c.prior_mode) ups.b_mode_ = *c.prior_mode;
  // Whole maps are assigned, so a row starts with exactly the entries it lists and with empty maps
  // if it lists none.
  ups.alarm_ids_ = c.prior_alarm_ids;
  ups.signal_names_ = c.prior_signal_names;
  device().threshold_levels_ = c.prior_levels;
  device().threshold_values_ = c.prior_values;

  std::vector<Json::Value> settings;
  // All calls are parsed before the first one runs. The vector does not grow after this loop, so
  // the addresses of its elements stay valid for the identity check further down.
  for (const Call& call : c.calls) settings.push_back(Parse(call.json));
  // Json::Value copies deeply, so these stay as parsed. Looking up a missing name with the
  // non-const operator[] of Json::Value inserts a null member; comparing with the copies exposes
  // such a lookup.
  const std::vector<Json::Value> originals = settings;

  FlushLog out;
  FlushLog err;
  std::vector<State> after_call;
  {
    // Both redirects end with this block, before the checks, so failure messages do not land in
    // the buffers that are being checked.
    StreamRedirect to_out(std::cout, &out);
    StreamRedirect to_err(std::cerr, &err);
    probe_.out = &out;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      // The id is set anew before each call, as the host does. In the rows with two calls it goes
      // from 7 to 8, and the "is missing" lines of the second call must carry the 8.
      device().data_id_ = c.calls[i].data_id;
      try {
        // The device has to pass on the host's result unchanged, whether the settings held
        // something usable or not.
        EXPECT_EQ(device().InitSetting(settings[i]), host_result) << "call " << i;
      } catch (const std::exception& error) {
        // An exception counts as a failure because the intake must pass over values that the JSON
        // library refuses to convert. FAIL also leaves the test, so the checks below do not run on
        // a half-finished call.
        FAIL() << "call " << i << " threw: " << error.what();
      }
      // Taken right after the return, so entry i pairs with entry i of at_host_step.
      after_call.push_back(StateOf(device(), &out));
    }
    // The buffer is local to this test while probe_ belongs to the fixture and lives longer, so
    // the pointer is dropped once the calls are done.
    probe_.out = nullptr;
  }

  EXPECT_EQ(out.str(), Joined(c.lines));
  std::vector<std::size_t> line_ends;
  const std::string printed = out.str();
  for (std::size_t i = 0; i < printed.size(); ++i) {
    // Offsets just behind each newline, counted the way FlushLog counts. For "here 1\nhere 2\n"
    // they are 7 and 14; a single flush at the end would have logged just 14 and fail the
    // comparison.
    if (printed[i] == '\n') line_ends.push_back(i + 1);
  }
  EXPECT_EQ(out.flushes, line_ends) << "one flush right after every line, and no other";
  EXPECT_EQ(err.str(), "");

  // The list has one entry per call and nothing else, so it also fails if the intake publishes a
  // record or runs a check.
  EXPECT_EQ(probe_.Ops(), Lines(settings.size(), "InitSetting"))
      << "the host's settings step, once per call, and no other host operation";
  // Fatal, since the loop below uses the same index for settings and for the probe's lists.
  ASSERT_EQ(probe_.settings_addresses.size(), settings.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    // Addresses are compared because an equal copy is not enough: the host must receive the very
    // object that the caller passed in.
    EXPECT_EQ(probe_.settings_addresses[i], &settings[i]) << "call " << i << ": the same object";
    EXPECT_TRUE(probe_.settings_seen[i] == originals[i]) << "call " << i;
    EXPECT_TRUE(settings[i] == originals[i])
        << "call " << i << ": lookups must add nothing, now " << settings[i].toStyledString();
  }
  // Each pair compares the moment the host's step began with the moment the call returned.
  // Equality means that the device printed nothing, changed no map or mode and left the record
  // alone in between.
  EXPECT_EQ(probe_.at_host_step, after_call) << "the host's step must come last";

  // With several calls the id of the last one must stand in the record, so it is written on each
  // call, even when the settings are empty or not an object.
  EXPECT_EQ(Record(), RecordWithId(c.calls.back().data_id)) << "only device_id is written";
  EXPECT_EQ(ups.b_mode_, c.mode);
  EXPECT_EQ(ups.alarm_ids_, c.alarm_ids);
  EXPECT_EQ(ups.signal_names_, c.signal_names);
  EXPECT_EQ(device().threshold_levels_, c.levels);
  EXPECT_EQ(device().threshold_values_, c.values);
}

// A bare member without the outer braces, so that Mode3With can put a second member after it.
const char kMode3[] = R"("appSetting":{"b_mode":3})";

std::string Mode3With(const std::string& thresholds) {
  // The s suffix makes the first piece a std::string, without which the + would be applied to two
  // character arrays and not compile. Mode3With("{}") gives
  // {"appSetting":{"b_mode":3},"thresholdSetting":{}}.
  return "{"s + kMode3 + R"(,"thresholdSetting":)" + thresholds + "}";
}

// All three alarm parts are there, so an entry with this value prints no "is missing" line and
// yields "501;7;2;". It has no SignalName, so rows that use it expect no new signal name.
const char kFull[] = R"({"NMAlarmID":501,"ID":"7","SignalNumber":2})";

// The expected lines trace how far the intake got. "InitSetting 7 b_mode_:3" appears when a mode
// was read, "here 1" when the mode is 3, "here 2" when thresholdSetting is usable, and "here k"
// for each key k in it, in byte order. Keys whose entry is not an object end there; for an object
// the missing parts follow, then a "mobile:" line with the descriptor, level and value. A null
// mode keeps the earlier one, so with GivenMode(3) the output starts at "here 1". A null or
// missing SignalName likewise keeps the stored name.
const std::vector<Case> kCases = {
    // The record's device id and the application mode.
    Case("EmptyObject").Settings(7, "{}"),
    Case("LargestDataIdQuiet").Settings(0xFFFFFFFFu, "{}"),
    Case("ModeAsText3")
        .Settings(7, R"({"appSetting":{"b_mode":"3"}})")
        .Prints({"InitSetting 7 b_mode_:3", "here 1"})
        .Mode(3),
    Case("ModeAsNumber3")
        .Settings(7, R"({"appSetting":{"b_mode":3}})")
        .Prints({"InitSetting 7 b_mode_:3", "here 1"})
        .Mode(3),
    Case("ModeTextStartingWithALetter")
        .Settings(7, R"({"appSetting":{"b_mode":"x"}})")
        .Prints({"InitSetting 7 b_mode_:0"})
        .Mode(0),
    Case("ModeTextNegative")
        .Settings(7, R"({"appSetting":{"b_mode":"-2"}})")
        .Prints({"InitSetting 7 b_mode_:-2"})
        .Mode(-2),
    Case("ModeTextDigitsThenLetters")
        .Settings(7, R"({"appSetting":{"b_mode":"7abc"}})")
        .Prints({"InitSetting 7 b_mode_:7"})
        .Mode(7),
    Case("ModeTextWhiteSpaceAndSign")
        .Settings(7, R"({"appSetting":{"b_mode":" \t+12"}})")
        .Prints({"InitSetting 7 b_mode_:12"})
        .Mode(12),
    Case("ModeTextEmpty")
        .Settings(7, R"({"appSetting":{"b_mode":""}})")
        .GivenMode(3)
        .Prints({"InitSetting 7 b_mode_:0"})
        .Mode(0),
    Case("ModeReal3Point7")
        .Settings(7, R"({"appSetting":{"b_mode":3.7}})")
        .Prints({"InitSetting 7 b_mode_:3", "here 1"})
        .Mode(3),
    Case("ModeBoolean")
        .Settings(7, R"({"appSetting":{"b_mode":true}})")
        .Prints({"InitSetting 7 b_mode_:0"})
        .Mode(0),
    Case("ModeNull").Settings(7, R"({"appSetting":{"b_mode":null}})"),
    Case("ModeNullKeepsAnEarlierMode3")
        .Settings(7, R"({"appSetting":{"b_mode":null}})")
        .GivenMode(3)
        .Prints({"here 1"})
        .Mode(3),
    Case("ModeOnlyInsideAppSetting").Settings(7, R"({"b_mode":3,"appsetting":{"b_mode":3}})"),
    Case("AppSettingText").Settings(7, R"({"appSetting":"b_mode"})"),
    Case("AppSettingArray").Settings(7, R"({"appSetting":[{"b_mode":3}]})"),
    Case("AppSettingNull").Settings(7, R"({"appSetting":null})").GivenMode(5).Mode(5),

    // Threshold intake in mode 3.
    Case("Mode3FromAnEarlierCall").Settings(7, "{}").GivenMode(3).Prints({"here 1"}).Mode(3),
    Case("ThresholdsNull")
        .Settings(7, Mode3With("null"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1"})
        .Mode(3),
    Case("ThresholdsEmpty")
        .Settings(7, Mode3With("{}"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2"})
        .Mode(3),
    Case("ThresholdsEmptyArray")
        .Settings(7, Mode3With("[]"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2"})
        .Mode(3),
    Case("ThresholdsText")
        .Settings(7, Mode3With(R"("k")"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2"})
        .Mode(3),
    Case("ThresholdsOnlyBesideAppSetting")
        .Settings(7, R"({"appSetting":{"b_mode":3,"thresholdSetting":{"k":{}}}})")
        .Prints({"InitSetting 7 b_mode_:3", "here 1"})
        .Mode(3),
    Case("ThresholdsIgnoredOutsideMode3")
        .Settings(7, R"({"appSetting":{"b_mode":"2"},"thresholdSetting":{"k":{}}})")
        .Prints({"InitSetting 7 b_mode_:2"})
        .Mode(2),
    Case("EntriesThatAreNotObjects")
        .Settings(7, Mode3With(R"({"a":5,"b":"x","c":[{}],"d":null,"e":true})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here a", "here b", "here c",
                 "here d", "here e"})
        .Mode(3),
    Case("EmptyEntry")
        .Settings(7, Mode3With(R"({"k":{}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k", "7 NMAlarmID is missing",
                 "7 ID is missing", "7 SignalNumber is missing", "mobile:k:;;; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", ";;;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("FullEntry")
        .Settings(7, Mode3With(R"({"k":{"SignalName":"Mains","NMAlarmID":501,"ID":"7",)"
                               R"("SignalNumber":2}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k",
                 "mobile:k:501;7;2; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "501;7;2;"}})
        .SignalNames({{"k", "Mains"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("HostMapsHeldAndMissing")
        .Settings(7, Mode3With("{\"j\":"s + kFull + ",\"k\":" + kFull + "}"))
        .GivenLevel("k", 2)
        .GivenValue("k", 265.5f)
        .GivenLevel("j", -1)
        .GivenLevel("other", 4)
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here j",
                 "mobile:j:501;7;2; level:-1 value:0", "here k",
                 "mobile:k:501;7;2; level:2 value:265.5"})
        .Mode(3)
        .AlarmIds({{"j", "501;7;2;"}, {"k", "501;7;2;"}})
        .HostMaps({{"j", -1}, {"k", 2}, {"other", 4}}, {{"j", 0.0f}, {"k", 265.5f}}),
    Case("ValuesInTheStreamsDefaultFormat")
        .Settings(7, Mode3With("{\"a\":"s + kFull + ",\"b\":" + kFull + ",\"c\":" + kFull +
                               ",\"d\":" + kFull + "}"))
        .GivenValue("a", 1234567.0f)
        .GivenValue("b", 0.1f)
        .GivenValue("c", -3.25f)
        .GivenValue("d", 100.0f)
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here a",
                 "mobile:a:501;7;2; level:0 value:1.23457e+06", "here b",
                 "mobile:b:501;7;2; level:0 value:0.1", "here c",
                 "mobile:c:501;7;2; level:0 value:-3.25", "here d",
                 "mobile:d:501;7;2; level:0 value:100"})
        .Mode(3)
        .AlarmIds({{"a", "501;7;2;"}, {"b", "501;7;2;"}, {"c", "501;7;2;"}, {"d", "501;7;2;"}})
        .HostMaps({{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}},
                  {{"a", 1234567.0f}, {"b", 0.1f}, {"c", -3.25f}, {"d", 100.0f}}),
    Case("NullFieldsAreMissing")
        .Settings(7, Mode3With(R"({"k":{"SignalName":null,"NMAlarmID":null,"ID":1,)"
                               R"("SignalNumber":null}})"))
        .GivenSignalName("k", "Old")
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k", "7 NMAlarmID is missing",
                 "7 SignalNumber is missing", "mobile:k:;1;; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", ";1;;"}})
        .SignalNames({{"k", "Old"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("PartsGoInAsTheyAre")
        .Settings(7, Mode3With(R"({"k":{"SignalName":"","NMAlarmID":"a;b","ID":"",)"
                               R"("SignalNumber":" "}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k",
                 "mobile:k:a;b;; ; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "a;b;; ;"}})
        .SignalNames({{"k", ""}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("OtherScalarsInTheirTextForm")
        .Settings(7, Mode3With(R"({"k":{"SignalName":1.5,"NMAlarmID":4294967295,"ID":-5,)"
                               R"("SignalNumber":true}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k",
                 "mobile:k:4294967295;-5;true; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "4294967295;-5;true;"}})
        .SignalNames({{"k", "1.5"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("KeysWalkedInByteOrder")
        .Settings(7, Mode3With("{\"b\":"s + kFull + R"(,"a":0,"C":0,"":)" + kFull +
                               R"(,"aa":0,"\u00e9":0})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here ",
                 "mobile::501;7;2; level:0 value:0", "here C", "here a", "here aa", "here b",
                 "mobile:b:501;7;2; level:0 value:0", "here \xc3\xa9"})
        .Mode(3)
        .AlarmIds({{"", "501;7;2;"}, {"b", "501;7;2;"}})
        .HostMaps({{"", 0}, {"b", 0}}, {{"", 0.0f}, {"b", 0.0f}}),
    Case("KeyWithNulIsLookedUpWhole")
        .Settings(7, Mode3With(R"({"a":0,"a\u0000b":)"s + kFull + "}"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here a", "here a\0b"s,
                 "mobile:a\0b:501;7;2; level:0 value:0"s})
        .Mode(3)
        .AlarmIds({{"a\0b"s, "501;7;2;"}})
        .HostMaps({{"a\0b"s, 0}}, {{"a\0b"s, 0.0f}}),
    Case("DataIdWithTheTopBitSet")
        .Settings(0x80000001u, Mode3With(R"({"k":{}})"))
        .Prints({"InitSetting 2147483649 b_mode_:3", "here 1", "here 2", "here k",
                 "2147483649 NMAlarmID is missing", "2147483649 ID is missing",
                 "2147483649 SignalNumber is missing", "mobile:k:;;; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", ";;;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("EarlierEntriesStayAndAreReplaced")
        .Settings(7, Mode3With(R"({"k":{"NMAlarmID":1,"ID":2,"SignalNumber":3}})"))
        .GivenAlarmId("old", "x;y;z;")
        .GivenAlarmId("k", "stale;;;")
        .GivenSignalName("old", "Old")
        .GivenSignalName("k", "Kept")
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k",
                 "mobile:k:1;2;3; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "1;2;3;"}, {"old", "x;y;z;"}})
        .SignalNames({{"k", "Kept"}, {"old", "Old"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),

    // More than one call.
    Case("SecondCallWithoutModeRunsIntakeAgain")
        .Settings(7, Mode3With(R"({"a":{"SignalName":"A","NMAlarmID":1,"ID":2,"SignalNumber":3}})"))
        .Settings(8, R"({"thresholdSetting":{"b":{},"a":{"NMAlarmID":9,"ID":9,"SignalNumber":9}}})")
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here a",
                 "mobile:a:1;2;3; level:0 value:0", "here 1", "here 2", "here a",
                 "mobile:a:9;9;9; level:0 value:0", "here b", "8 NMAlarmID is missing",
                 "8 ID is missing", "8 SignalNumber is missing", "mobile:b:;;; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"a", "9;9;9;"}, {"b", ";;;"}})
        .SignalNames({{"a", "A"}})
        .HostMaps({{"a", 0}, {"b", 0}}, {{"a", 0.0f}, {"b", 0.0f}}),
    Case("SecondCallLeavingMode3KeepsTheMaps")
        .Settings(7, Mode3With(R"({"a":{"SignalName":"A"}})"))
        .Settings(8, R"({"appSetting":{"b_mode":"1"},"thresholdSetting":{"b":{}}})")
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here a", "7 NMAlarmID is missing",
                 "7 ID is missing", "7 SignalNumber is missing", "mobile:a:;;; level:0 value:0",
                 "InitSetting 8 b_mode_:1"})
        .Mode(1)
        .AlarmIds({{"a", ";;;"}})
        .SignalNames({{"a", "A"}})
        .HostMaps({{"a", 0}}, {{"a", 0.0f}}),

    // Values the JSON library refuses to give a text form or a name lookup
    // for are passed over as if absent, and the intake goes on.
    Case("RefusedModeArray").Settings(7, R"({"appSetting":{"b_mode":[3]}})"),
    Case("RefusedModeObjectKeepsMode3")
        .Settings(7, R"({"appSetting":{"b_mode":{"v":3}},"thresholdSetting":{}})")
        .GivenMode(3)
        .Prints({"here 1", "here 2"})
        .Mode(3),
    Case("RefusedSignalNameArray")
        .Settings(7, Mode3With(R"({"k":{"SignalName":["A"],"NMAlarmID":501,"ID":"7",)"
                               R"("SignalNumber":2}})"))
        .GivenSignalName("k", "Old")
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k",
                 "mobile:k:501;7;2; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "501;7;2;"}})
        .SignalNames({{"k", "Old"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("RefusedSignalNameObject")
        .Settings(7, Mode3With(R"({"k":{"SignalName":{"n":"A"},"NMAlarmID":501,"ID":"7",)"
                               R"("SignalNumber":2}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k",
                 "mobile:k:501;7;2; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "501;7;2;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("RefusedNMAlarmIDArray")
        .Settings(7, Mode3With(R"({"k":{"NMAlarmID":[501],"ID":"7","SignalNumber":2}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k", "7 NMAlarmID is missing",
                 "mobile:k:;7;2; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", ";7;2;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("RefusedNMAlarmIDObject")
        .Settings(7, Mode3With(R"({"k":{"NMAlarmID":{},"ID":"7","SignalNumber":2}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k", "7 NMAlarmID is missing",
                 "mobile:k:;7;2; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", ";7;2;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("RefusedIDArray")
        .Settings(7, Mode3With(R"({"k":{"NMAlarmID":501,"ID":[],"SignalNumber":2}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k", "7 ID is missing",
                 "mobile:k:501;;2; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "501;;2;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("RefusedIDObject")
        .Settings(7, Mode3With(R"({"k":{"NMAlarmID":501,"ID":{"v":7},"SignalNumber":2}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k", "7 ID is missing",
                 "mobile:k:501;;2; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "501;;2;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("RefusedSignalNumberArray")
        .Settings(7, Mode3With(R"({"k":{"NMAlarmID":501,"ID":"7","SignalNumber":[2,3]}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k",
                 "7 SignalNumber is missing", "mobile:k:501;7;; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "501;7;;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("RefusedSignalNumberObject")
        .Settings(7, Mode3With(R"({"k":{"NMAlarmID":501,"ID":"7","SignalNumber":{}}})"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here k",
                 "7 SignalNumber is missing", "mobile:k:501;7;; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"k", "501;7;;"}})
        .HostMaps({{"k", 0}}, {{"k", 0.0f}}),
    Case("RefusedFieldsThenTheNextEntry")
        .Settings(7, Mode3With("{\"a\":{\"SignalName\":[],\"NMAlarmID\":[],\"ID\":{},"
                               "\"SignalNumber\":[{}]},\"b\":"s +
                               kFull + "}"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1", "here 2", "here a", "7 NMAlarmID is missing",
                 "7 ID is missing", "7 SignalNumber is missing", "mobile:a:;;; level:0 value:0",
                 "here b", "mobile:b:501;7;2; level:0 value:0"})
        .Mode(3)
        .AlarmIds({{"a", ";;;"}, {"b", "501;7;2;"}})
        .HostMaps({{"a", 0}, {"b", 0}}, {{"a", 0.0f}, {"b", 0.0f}}),
    Case("RefusedThresholdsArray")
        .Settings(7, Mode3With(R"([{"NMAlarmID":501,"ID":"7","SignalNumber":2}])"))
        .Prints({"InitSetting 7 b_mode_:3", "here 1"})
        .Mode(3),

    // Settings that are not an object at all have no members.
    Case("SettingsArray").Settings(7, R"([{"appSetting":{"b_mode":3}}])"),
    Case("SettingsArrayInMode3")
        .Settings(7, R"([{"thresholdSetting":{"k":{}}}])")
        .GivenMode(3)
        .Prints({"here 1"})
        .Mode(3),
    Case("SettingsText").Settings(7, R"("appSetting")").GivenMode(3).Prints({"here 1"}).Mode(3),
    Case("SettingsNumber").Settings(7, "3"),
    Case("SettingsNull").Settings(7, "null").GivenMode(3).Prints({"here 1"}).Mode(3),
};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
  // GoogleTest requires these names to be unique within one instantiation and made of letters,
  // digits and underscores, so a new row needs a Case name that fits. The bool is left out because
  // the prefixes HostAccepts and HostRefuses already tell the two runs apart.
  return std::get<0>(info.param).name;
}

// Each case twice: the host's own intake accepting the settings, and refusing them.
INSTANTIATE_TEST_SUITE_P(HostAccepts, Intake,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(true)),
                         CaseName);
// The rows and their expectations are the same as above; just the returned value differs. A
// refusal by the host must therefore neither undo what the intake stored nor suppress any of its
// output.
INSTANTIATE_TEST_SUITE_P(HostRefuses, Intake,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(false)),
                         CaseName);

}  // namespace
