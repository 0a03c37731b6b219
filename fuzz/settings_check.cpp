// A case is a 4-byte little-endian data id, a flags byte (bit 0: hand the
// settings over twice, bit 1: the host's own settings step fails), then the
// settings text.
#include "fuzz/settings_check.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_host.h"
#include "ups_megatec/megatec_device.h"

namespace {

constexpr const char* kCheck = "settings";
// The bytes of ups.record_ that a hand-over is checked on: the first 4 must hold the data id
// afterwards, the other 36 must not change.
constexpr std::size_t kRecordSize = 40;

// Indexing a const Json::Value by a name it lacks yields a null value, so an absent member and an
// explicit null read alike here.
bool Present(const Json::Value& value) { return !value.isNull(); }
// Null passes this test too, hence the pairing with Present. Arrays and objects are kept out
// because asString() throws on them.
bool Scalar(const Json::Value& value) { return !value.isArray() && !value.isObject(); }

// What the device should have taken from one hand-over, given the mode it had.
struct Expected {
  std::int32_t mode;
  // A key missing from either map means that the hand-over must leave the device's entry for it
  // alone.
  std::map<std::string, std::string> descriptors;
  std::map<std::string, std::string> names;
};

// The mode comes first because it decides, within the same hand-over, whether the thresholds are
// read at all. A b_mode that is absent, null or not a scalar leaves the earlier mode in force.
Expected Predict(const Json::Value& root, std::int32_t mode) {
  Expected expected{mode, {}, {}};
  if (!root.isObject()) return expected;
  const Json::Value& app = root["appSetting"];
  if (app.isObject()) {
    const Json::Value& b_mode = app["b_mode"];
    // Going through text makes the number 3 and the string "3" equal; text with no leading number
    // gives 0.
    if (Present(b_mode) && Scalar(b_mode)) expected.mode = std::atoi(b_mode.asString().c_str());
  }
  const Json::Value& thresholds = root["thresholdSetting"];
  if (expected.mode != 3 || !thresholds.isObject()) return expected;
  for (const std::string& key : thresholds.getMemberNames()) {
    const Json::Value& entry = thresholds[key];
    if (!entry.isObject()) continue;
    std::string descriptor;
    // A missing part still leaves its separator, so the positions hold: NMAlarmID 7, no ID and
    // SignalNumber "x" give "7;;x;".
    for (const char* field : {"NMAlarmID", "ID", "SignalNumber"}) {
      const Json::Value& part = entry[field];
      if (Present(part) && Scalar(part)) descriptor += part.asString();
      descriptor += ';';
    }
    expected.descriptors[key] = descriptor;
    // An entry without a usable name still sets its descriptor, and a name taken earlier stays.
    const Json::Value& name = entry["SignalName"];
    if (Present(name) && Scalar(name)) expected.names[key] = name.asString();
  }
  return expected;
}

// Takes a snapshot of the device, makes one InitSetting call, then compares the state with the
// snapshot and the prediction. The snapshot has to come first, since Predict needs the mode from
// before the call.
void HandOver(QRXVDevice& device, VORLA_UPS_MEGATEC& ups, FuzzHost& host, const Json::Value& root,
              std::uint32_t data_id) {
  const Json::Value copy = root;
  std::uint8_t rest_before[kRecordSize - 4];
  std::memcpy(rest_before, reinterpret_cast<const std::uint8_t*>(&ups.record_) + 4,
              sizeof rest_before);
  const Expected expected = Predict(root, ups.b_mode_);
  const auto descriptors_before = ups.alarm_ids_;
  const auto names_before = ups.signal_names_;

  host.calls.clear();
  // Starts as the opposite of the scripted answer, so that only a value returned by InitSetting
  // can pass the comparison below.
  bool result = !host.init_setting_result;
  try {
    result = device.InitSetting(root);
  } catch (const std::exception& e) {
    CheckFailed(kCheck, std::string("InitSetting threw: ") + e.what());
  } catch (...) {
    CheckFailed(kCheck, "InitSetting threw");
  }

  // The host's own step decides the result, but the checks below apply either way: the device
  // takes its members even when that step fails.
  FUZZ_REQUIRE(kCheck, result == host.init_setting_result);
  FUZZ_REQUIRE(kCheck, host.calls.size() == 1);
  FUZZ_REQUIRE(kCheck, host.calls[0].op == FuzzCall::kInitSetting);
  // Compares addresses: the host's step must get the caller's object itself, not an equal copy.
  FUZZ_REQUIRE(kCheck, host.calls[0].setting == &root);
  FUZZ_REQUIRE(kCheck, root == copy);

  std::uint32_t device_id;
  std::memcpy(&device_id, &ups.record_, sizeof device_id);
  FUZZ_REQUIRE(kCheck, device_id == data_id);
  FUZZ_REQUIRE(kCheck,
               std::memcmp(rest_before, reinterpret_cast<const std::uint8_t*>(&ups.record_) + 4,
                           sizeof rest_before) == 0);

  FUZZ_REQUIRE(kCheck, ups.b_mode_ == expected.mode);
  // Entries are added or replaced, never removed.
  for (const auto& [key, descriptor] : descriptors_before) {
    // The count is required before operator[] is used, because operator[] would insert a missing
    // key and hide its loss.
    FUZZ_REQUIRE(kCheck, ups.alarm_ids_.count(key) == 1);
    if (expected.descriptors.count(key) == 0)
      FUZZ_REQUIRE(kCheck, ups.alarm_ids_[key] == descriptor);
  }
  for (const auto& [key, name] : names_before) {
    FUZZ_REQUIRE(kCheck, ups.signal_names_.count(key) == 1);
    if (expected.names.count(key) == 0) FUZZ_REQUIRE(kCheck, ups.signal_names_[key] == name);
  }
  for (const auto& [key, descriptor] : expected.descriptors) {
    FUZZ_REQUIRE(kCheck, ups.alarm_ids_.count(key) == 1 && ups.alarm_ids_[key] == descriptor);
    // Only the presence of a level and a value is checked here, not their contents.
    FUZZ_REQUIRE(kCheck, ups.threshold_levels_.count(key) == 1);
    FUZZ_REQUIRE(kCheck, ups.threshold_values_.count(key) == 1);
  }
  for (const auto& [key, name] : expected.names) {
    FUZZ_REQUIRE(kCheck, ups.signal_names_.count(key) == 1 && ups.signal_names_[key] == name);
  }
  // An upper bound, since a key on both sides is replaced and not added: one old key handed over
  // again gives size 1 against a bound of 2.
  FUZZ_REQUIRE(kCheck,
               ups.alarm_ids_.size() <= descriptors_before.size() + expected.descriptors.size());
  FUZZ_REQUIRE(kCheck, ups.signal_names_.size() <= names_before.size() + expected.names.size());
}

}  // namespace

int RunSettingsCase(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::uint32_t data_id = 0;
  // Assembled byte by byte, so the id is the same on any host: 01 02 00 00 gives 0x0201, which is
  // 513.
  for (int i = 0; i < 4; ++i) data_id |= std::uint32_t{data[i]} << (8 * i);
  const std::uint8_t flags = data[4];

  Json::Value root;
  {
    const char* text = reinterpret_cast<const char*>(data + 5);
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text, text + (size - 5), &root, &errors)) return 0;
  }

  QuietCout quiet;
  // Declared before the device, and so destroyed after it, because the device is given a pointer
  // to this host.
  FuzzHost host;
  host.init_setting_result = (flags & 2) == 0;
  std::unique_ptr<QRXVDevice> owner = CreateFuzzDevice();
  owner->SetHostBackend(&host);
  // InitSetting is called directly, without the Init step that would normally store the id, so it
  // is stored here.
  owner->data_id_ = data_id;
  QRXVDevice& device = *owner;
  // static_cast checks nothing at run time: CreateFuzzDevice must return a VORLA_UPS_MEGATEC.
  auto& ups = static_cast<VORLA_UPS_MEGATEC&>(static_cast<QRXSPDevice&>(device));

  // The second round starts from the state the first one left, which exercises replacing entries
  // as well as adding them.
  const int rounds = (flags & 1) != 0 ? 2 : 1;
  for (int i = 0; i < rounds; ++i) HandOver(device, ups, host, root, data_id);
  return 0;
}
