// The poll round: the exact host calls, their order and arguments, and what
// the round leaves in the device.
#include "tests/support/plugin_fixture.h"

namespace {

const std::string kReply = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001\r";

class PollRound : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // With this command code set, a reply passed to Feed counts as the answer to a status poll. It
    // goes in after the base set-up, which prepares the device.
    device().command_code_ = kStatusPollCode;
  }
};

TEST_F(PollRound, CallsTheHostInOrderWithTheRecord) {
  // The name "absent" is listed but has no value, so it must cause no host call: three names give
  // two pairs of CheckAOReport and CheckThreshold below.
  device().ao_names_ = {"input_voltage", "absent", "battery_voltage"};
  device().ao_values_ = {{"input_voltage", 230.1f}, {"battery_voltage", 2.27f}};
  device().rule_values_.resize(2);

  ASSERT_EQ(Feed(kReply), 0);

  // The order is the contract: the record goes out first, each signal with a value gets its report
  // check directly followed by its threshold check, in the order of ao_names_, then the batch
  // check runs and the history is saved last. The indexes into c below rely on it.
  EXPECT_EQ(host_.Ops(), (std::vector<std::string>{
                             "SendSP", "Reset", "CheckAOReport", "CheckThreshold", "CheckAOReport",
                             "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  const auto& c = host_.calls;
  EXPECT_EQ(c[0].args, "5035,40,false");
  EXPECT_EQ(c[0].bytes, Record());
  EXPECT_EQ(c[2].args, "input_voltage,230.1");
  EXPECT_EQ(c[3].args, "input_voltage,\"\",230.1,1");
  EXPECT_EQ(c[3].ref, &device().ao_values_.at("input_voltage")) << "the map's own entry";
  EXPECT_EQ(c[4].args, "battery_voltage,2.27");
  EXPECT_EQ(c[5].ref, &device().ao_values_.at("battery_voltage"));
  EXPECT_EQ(c[6].args, "2");
  // The recorded size is 2 although the list is empty after the round, so clearing it has to come
  // after the batch check.
  EXPECT_EQ(c[6].ref, &device().rule_values_);
  EXPECT_EQ(c[7].args, "40");
  EXPECT_EQ(c[7].bytes, c[0].bytes) << "history holds what was published";

  EXPECT_EQ(out_.Lines(), std::vector<std::string>{"rvSize is 2"});
  EXPECT_TRUE(device().rule_values_.empty());
  EXPECT_EQ(device().ao_values_.size(), 2u) << "a name without a value gains no entry";
  EXPECT_EQ(device().round_state_, 1);
  EXPECT_TRUE(device().data_ready_);
}

TEST_F(PollRound, EmptyRuleListStillGoesToTheBatchCheck) {
  ASSERT_EQ(Feed(kReply), 0);
  EXPECT_EQ(out_.Lines(), std::vector<std::string>{"rvSize is 0"});
  ASSERT_EQ(host_.Find("DoBatchCheckThreshold").size(), 1u);
  EXPECT_EQ(host_.Find("DoBatchCheckThreshold")[0]->args, "0");
}

TEST_F(PollRound, StampsTheRecordWithTheLocalSecond) {
  const auto before = boost::posix_time::second_clock::local_time();
  ASSERT_EQ(Feed(kReply), 0);
  const auto after = boost::posix_time::second_clock::local_time();
  const auto stamped = device().last_update_;
  // The clock counts whole seconds and may tick during Feed, so the stamp is held between two
  // readings; comparing it with one reading could fail by a second.
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  // Built from the device's own stamp and not from a new clock reading, so a later tick cannot
  // change the expected bytes.
  const ttime expected = get_ttime(stamped);
  EXPECT_EQ(TimeBytes(Record()), BytesOf(expected));
}

TEST_F(PollRound, TwoRoundsInOneSecondCarryTheSameStamp) {
  // The clock can tick between the two rounds; retry until both land in one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Drops the calls of an attempt that straddled a tick, since exactly two SendSP calls are
    // expected below.
    host_.Clear();
    ASSERT_EQ(Feed(kReply), 0);
    const auto first = device().last_update_;
    ASSERT_EQ(Feed(kReply), 0);
    if (device().last_update_ != first) continue;
    const auto sent = host_.Find("SendSP");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->bytes, sent[1]->bytes);
    return;
  }
  FAIL() << "every pair of rounds straddled a second";
}

struct FlagCase {
  const char* name;
  std::vector<bool> ao_due;  // per signal, in list order
  bool batch_due;
  bool flag_before;
  bool flag_after;
};

void PrintTo(const FlagCase& f, std::ostream* os) { *os << f.name; }

class ReportFlag : public PollRound, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ReportFlag, IsRecomputed) {
  const FlagCase& f = GetParam();
  for (std::size_t i = 0; i < f.ao_due.size(); ++i) {
    // Entry i of ao_due belongs to the signal named "s" plus i, so {false, false, true} makes just
    // s2 due.
    const std::string name = "s" + std::to_string(i);
    device().ao_names_.push_back(name);
    device().ao_values_[name] = static_cast<float>(i);
    host_.ao_report_due[name] = f.ao_due[i];
  }
  host_.batch_report_due = f.batch_due;
  // A row that starts with true and expects false shows that the round recomputes the flag and
  // does not merely raise it.
  device().report_flag_ = f.flag_before;
  ASSERT_EQ(Feed(kReply), 0);
  EXPECT_EQ(device().report_flag_, f.flag_after);
  EXPECT_EQ(host_.Find("CheckAOReport").size(), f.ao_due.size())
      << "every signal is checked, even once a report is due";
}

INSTANTIATE_TEST_SUITE_P(
    PollRound, ReportFlag,
    ::testing::Values(FlagCase{"FirstSignalOnly", {true, false, false}, false, false, true},
                      FlagCase{"LastSignalOnly", {false, false, true}, false, false, true},
                      FlagCase{"BatchOnly", {false, false}, true, false, true},
                      FlagCase{"NothingDueClearsAnOldFlag", {false, false}, false, true, false},
                      FlagCase{"NoSignalsNothingDue", {}, false, true, false},
                      FlagCase{"AllDue", {true, true}, true, false, true}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// A device whose round may not run its checks: the host may swap in its own
// backend at any time, so nothing of the round is cached in the plug-in.
TEST_F(PollRound, BackendSwapTakesEffectAtOnce) {
  RecordingBackend other;
  AttachHostBackend(device(), &other);
  ASSERT_EQ(Feed(kReply), 0);
  // The fixture's own backend must stay silent: the round has to use the backend attached at the
  // time of the reply.
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_EQ(other.Find("SendSP").size(), 1u);
}

}  // namespace
