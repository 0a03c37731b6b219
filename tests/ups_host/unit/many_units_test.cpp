// Many units in one run: each line is one unit's, under its own data id;
// a record only ever under the id of the port its bytes came from; a silent
// unit delays no other; every scheduled poll counts, so that a vanished
// port cannot keep a bounded run going; the exit status names the units
// that gave nothing.
#include <signal.h>

#include <map>
#include <set>

#include "tests/support/programs.h"

namespace {

struct UnitLines {
  std::vector<Published> records;
  std::map<std::string, int> events;  // "no record/silent", "port lost", ...
};

// Every line of a --json run by data id; fails on a line of no unit.
std::map<std::uint32_t, UnitLines> ByUnit(const std::vector<std::string>& lines) {
  std::map<std::uint32_t, UnitLines> units;
  for (const std::string& line : lines) {
    const Json::Value json = ParseJsonLine(line);
    EXPECT_TRUE(json.isObject() && json["data_id"].isUInt()) << line;
    if (!json.isObject()) continue;
    UnitLines& unit = units[json["data_id"].asUInt()];
    if (json.isMember("event")) {
      ++unit.events[json["event"].asString() +
                    (json.isMember("cause") ? "/" + json["cause"].asString() : "")];
    } else {
      unit.records.push_back(ParseRecordLine(line));
    }
  }
  return units;
}

std::vector<ReplyFields> ValidReplies(const Simulator& sim) {
  std::vector<ReplyFields> replies;
  for (const auto& response : sim.Responses()) {
    if (const auto fields = DecodeReply(response.text)) replies.push_back(*fields);
  }
  return replies;
}

// Each record of the unit is, in order, a reply its own simulator sent.
void ExpectRepliesOf(const Simulator& sim, const UnitLines& unit, std::uint32_t data_id) {
  const std::vector<ReplyFields> sent = ValidReplies(sim);
  std::size_t next = 0;
  for (const Published& record : unit.records) {
    while (next < sent.size() && !RecordMatchesReply(record.record, sent[next], data_id)) ++next;
    ASSERT_LT(next, sent.size()) << "ups " << data_id << " published what its port never sent";
    ++next;
  }
}

TEST(Units, EachLineIsOneUnitsAndASilentUnitGivesStatusOne) {
  TempDir dir;
  // Mains of 230 V and 120 V: a record under the wrong id would show.
  Simulator high(dir, {"--seed", "3"}, "high", "high.log");
  Simulator low(dir, {"--seed", "4", "--mains", "120"}, "low", "low.log");
  Simulator silent(dir, {"--scenario", "silent"}, "silent", "silent.log");
  const HostRun run =
      RunHost(Concat({"--port", high.link(), "--port", silent.link(), "--port", low.link(),
                      "--data-id", "5", "--polls", "4", "--json", "--timeout", "1", "--interval",
                      "0.05", "--db", dir / "h.db", "--log", dir / "host.log"},
                     {}),
              dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ups-host: no record from the line of ups 6 (" + silent.link() + ")\n");

  std::map<std::uint32_t, UnitLines> units = ByUnit(run.out);
  EXPECT_EQ(units.size(), 3u);
  EXPECT_EQ(units[5].records.size(), 4u);
  EXPECT_EQ(units[7].records.size(), 4u);
  EXPECT_TRUE(units[6].records.empty());
  EXPECT_EQ(units[6].events["no record/silent"], 4);
  ExpectRepliesOf(high, units[5], 5);
  ExpectRepliesOf(low, units[7], 7);
  for (const Published& record : units[7].records) {
    EXPECT_LT(record.json["input_voltage"].asDouble(), 180);
  }

  // The history keeps each unit's rows under its id; the silent one has none.
  std::map<std::uint32_t, std::vector<Bytes>> rows;
  for (const HistoryRow& row : ReadHistory(dir / "h.db")) rows[row.device_id].push_back(row.record);
  EXPECT_EQ(rows.size(), 2u);
  for (std::uint32_t id : {5u, 7u}) {
    ASSERT_EQ(rows[id].size(), units[id].records.size());
    for (std::size_t i = 0; i < rows[id].size(); ++i) {
      EXPECT_EQ(rows[id][i], units[id].records[i].record);
    }
  }
}

TEST(Units, ASilentUnitDelaysNoOther) {
  TempDir dir;
  Simulator good(dir, {}, "good", "good.log");
  Simulator silent(dir, {"--scenario", "silent"}, "silent", "silent.log");
  // The silent unit's first poll ends only after its long timeout; the good
  // unit's records come meanwhile, each at its own interval.
  Process host(
      {UPS_HOST_PATH, "--port", silent.link(), "--port", good.link(), "--json", "--timeout", "20",
       "--interval", "0.02", "--db", dir / "h.db", "--log", dir / "host.log"},
      dir.path());
  for (int records = 0; records < 10;) {
    const auto line = ReadPollLine(host);
    ASSERT_TRUE(line) << host.err();
    const Json::Value json = ParseJsonLine(*line);
    ASSERT_EQ(json["data_id"].asUInt(), 2u) << "the silent unit's poll is still running: " << *line;
    ASSERT_EQ(json["source"].asString(), "line") << *line;
    ++records;
  }
  EXPECT_EQ(host.Stop(SIGTERM), 1) << "ups 1 gave no record from the line\n" << host.err();
}

TEST(Units, PollsCountEveryScheduledPollSoAVanishedPortEndsTheRun) {
  TempDir dir;
  auto sim = std::make_unique<Simulator>(dir, std::vector<std::string>{});
  Process host({UPS_HOST_PATH, "--port", sim->link(), "--json", "--polls", "20", "--interval",
                "0.1", "--timeout", "3", "--db", dir / "h.db", "--log", dir / "host.log"},
               dir.path());
  ASSERT_TRUE(ReadPollLine(host)) << host.err();
  sim->process().Signal(SIGTERM);
  ASSERT_EQ(sim->process().Wait(), 0);
  EXPECT_EQ(host.Wait(), 0) << "ended by itself after its 20 polls, a record among them\n"
                            << host.err();
  std::map<std::uint32_t, UnitLines> units = ByUnit(host.OutLines());
  UnitLines& unit = units[1];
  int polls = static_cast<int>(unit.records.size());
  for (const auto& [name, count] : unit.events) {
    if (name.rfind("no record/", 0) == 0) polls += count;
  }
  EXPECT_EQ(polls, 20) << "one line per scheduled poll";
  EXPECT_EQ(unit.events["port lost"], 1);
  EXPECT_GE(unit.events["no record/port lost"], 1);
}

TEST(Units, DevicesFileGivesEachUnitItsIdAndSettings) {
  TempDir dir;
  Simulator a(dir, {}, "a", "a.log");
  Simulator b(dir, {}, "b", "b.log");
  // Only unit 21 has a limit that every mains voltage is below.
  WriteFile(dir / "limits.json", R"({"limitSetting": {"input_voltage": {"low": 300}}})");
  WriteFile(dir / "devices.json", R"([{"port": ")" + a.link() +
                                      R"(", "data_id": 21, "settings": "limits.json"},
                                      {"port": ")" +
                                      b.link() + R"(", "data_id": 40}])");
  const HostRun run = RunHost(Concat({"--devices", dir / "devices.json", "--polls", "2", "--json",
                                      "--db", dir / "h.db", "--log", dir / "host.log"},
                                     kQuickPolls),
                              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::uint32_t, UnitLines> units = ByUnit(run.out);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[21].records.size(), 2u);
  EXPECT_EQ(units[40].records.size(), 2u);
  EXPECT_EQ(units[21].events["alarm"], 1);
  EXPECT_EQ(units[40].events["alarm"], 0);
  for (const auto& [id, unit] : units) {
    for (const Published& record : unit.records) EXPECT_EQ(DeviceId(record.record), id);
  }
}

TEST(Units, SimulateSpecStartsEachScenarioWithConsecutiveIds) {
  TempDir dir;
  const HostRun run =
      RunHost({"--simulate", "normal,2xsilent", "--sim-program", MEGATEC_SIM_PATH,
               "--sim-arg=--fast", "--data-id", "8", "--polls", "2", "--json", "--interval", "0.02",
               "--timeout", "1", "--db", dir / "h.db", "--log", dir / "host.log"},
              dir.path(), {"TMPDIR=" + dir.path()});
  EXPECT_EQ(run.status, 1);
  // Named by their scenarios, not by the simulators' passing terminals.
  EXPECT_NE(run.err.find("no record from the line of ups 9 (silent), ups 10 (silent)\n"),
            std::string::npos)
      << run.err;
  std::map<std::uint32_t, UnitLines> units = ByUnit(run.out);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[8].records.size(), 2u);
  EXPECT_EQ(units[9].events["no record/silent"], 2);
  EXPECT_EQ(units[10].events["no record/silent"], 2);
}

}  // namespace
