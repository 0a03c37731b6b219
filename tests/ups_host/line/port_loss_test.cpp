// A unit that goes away and comes back: the loss is reported once, and
// polling resumes by itself on the new terminal behind the same path.
#include <signal.h>

#include <map>

#include "tests/support/programs.h"

namespace {

std::vector<ReplyFields> ValidReplies(const Simulator& sim) {
  std::vector<ReplyFields> replies;
  for (const auto& response : sim.Responses()) {
    if (const auto fields = DecodeReply(response.text)) replies.push_back(*fields);
  }
  return replies;
}

// Reads the host's lines until one is the event `name`; false if none came.
bool ReadUntilEvent(Process& host, const std::string& name) {
  while (const auto line = host.ReadLine()) {
    if (ParseJsonLine(*line)["event"].asString() == name) return true;
  }
  return false;
}

TEST(PortLoss, IsReportedOnceAndPollingResumesWhenTheUnitComesBack) {
  TempDir dir;
  auto first =
      std::make_unique<Simulator>(dir, std::vector<std::string>{"--seed", "1"}, "ups", "first.log");
  Process host({UPS_HOST_PATH, "--port", first->link(), "--json", "--interval", "0.05", "--timeout",
                "3", "--db", dir / "h.db", "--log", dir / "host.log"},
               dir.path());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.ReadLine()) << host.err();

  // SIGTERM: the simulator also removes its link, so the path is gone, not
  // pointing at a terminal number that another process may get next.
  first->process().Signal(SIGTERM);
  ASSERT_EQ(first->process().Wait(), 0);
  ASSERT_TRUE(ReadUntilEvent(host, "port lost")) << host.err();

  // A 120 V unit, so that no record of it can be taken for one of the first.
  Simulator second(dir, {"--seed", "2", "--mains", "120"}, "ups", "second.log");
  ASSERT_TRUE(ReadUntilEvent(host, "port back")) << host.err();
  int from_second = 0;
  while (from_second < 3) {
    const auto line = host.ReadLine();
    ASSERT_TRUE(line) << host.err();
    const Json::Value json = ParseJsonLine(*line);
    if (json.isMember("input_voltage") && json["input_voltage"].asDouble() < 180) ++from_second;
  }
  host.Signal(SIGTERM);
  ASSERT_EQ(host.Wait(), 0) << host.err();
  EXPECT_EQ(host.err(), "") << "a lost port is no failure of the program";

  // First unit's records, then only the second's, each one a reply it sent;
  // the loss and the return told once each, polls in between said lost.
  const std::vector<ReplyFields> sent[2] = {ValidReplies(*first), ValidReplies(second)};
  int unit = 0;
  bool back = false;
  std::map<std::string, int> events;
  for (const std::string& line : host.OutLines()) {
    const Json::Value json = ParseJsonLine(line);
    ASSERT_TRUE(json.isObject()) << line;
    if (json.isMember("event")) {
      ++events[json["event"].asString() +
               (json.isMember("cause") ? "/" + json["cause"].asString() : "")];
      if (json["event"] == "port lost") unit = 1;
      if (json["event"] == "port back") back = true;
      continue;
    }
    EXPECT_TRUE(unit == 0 || back) << "the return is told before its first record: " << line;
    const Published record = ParseRecordLine(line);
    bool found = false;
    for (const ReplyFields& fields : sent[unit]) {
      found = found || RecordMatchesReply(record.record, fields, 1);
    }
    EXPECT_TRUE(found) << "not a reply of unit " << unit + 1 << ": " << line;
  }
  EXPECT_EQ(events["port lost"], 1);
  EXPECT_EQ(events["port back"], 1);
  EXPECT_GE(events["no record/port lost"], 1) << "each poll while the port is gone says so";
}

}  // namespace
