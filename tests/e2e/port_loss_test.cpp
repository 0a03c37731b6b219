// A unit that goes away and comes back: the loss is reported once, and
// polling resumes by itself on the new terminal behind the same path.
#include <signal.h>

#include "tests/e2e/e2e_support.h"

namespace {

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<ReplyFields> ValidReplies(const Simulator& sim) {
  std::vector<ReplyFields> replies;
  for (const auto& response : sim.Responses()) {
    if (const auto fields = DecodeReply(response.text)) replies.push_back(*fields);
  }
  return replies;
}

TEST(PortLoss, IsReportedOnceAndPollingResumesWhenTheUnitComesBack) {
  TempDir dir;
  auto first =
      std::make_unique<Simulator>(dir, std::vector<std::string>{"--seed", "1"}, "ups", "first.log");
  Process host({UPS_HOST_PATH, "--port", first->link(), "--json", "--interval", "0.05", "--timeout",
                "1", "--db", dir / "h.db"},
               dir.path());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.ReadLine()) << host.err();

  // SIGTERM: the simulator also removes its link, so the path is gone, not
  // pointing at a terminal number that another process may get next.
  first->process().Signal(SIGTERM);
  ASSERT_EQ(first->process().Wait(), 0);
  ASSERT_TRUE(host.WaitForError("lost port")) << host.err();

  // A 120 V unit, so that no record of it can be taken for one of the first.
  Simulator second(dir, {"--seed", "2", "--mains", "120"}, "ups", "second.log");
  int from_second = 0;
  while (from_second < 3) {
    const auto line = host.ReadLine();
    ASSERT_TRUE(line) << host.err();
    const Json::Value json = ParseJsonLine(*line);
    if (json.isMember("input_voltage") && json["input_voltage"].asDouble() < 180) ++from_second;
  }
  ASSERT_TRUE(host.WaitForError("is back")) << host.err();
  host.Signal(SIGTERM);
  ASSERT_EQ(host.Wait(), 0) << host.err();

  EXPECT_EQ(Count(host.err(), "lost port"), 1u) << host.err();
  EXPECT_EQ(Count(host.err(), "is back"), 1u) << host.err();

  // First unit's records, then only the second's, each one a reply it sent.
  const std::vector<ReplyFields> sent[2] = {ValidReplies(*first), ValidReplies(second)};
  int unit = 0;
  for (const std::string& line : host.OutLines()) {
    const Json::Value json = ParseJsonLine(line);
    ASSERT_TRUE(json.isObject()) << line;
    if (json["event"].asString() == "no reply") continue;
    const Published record = ParseRecordLine(line);
    if (unit == 0 && json["input_voltage"].asDouble() < 180) unit = 1;
    bool found = false;
    for (const ReplyFields& fields : sent[unit]) {
      found = found || RecordMatchesReply(record.record, fields, 1);
    }
    EXPECT_TRUE(found) << "not a reply of unit " << unit + 1 << ": " << line;
  }
}

}  // namespace
