// What each poll's line says, from what the host saw on the line: units
// replayed by the simulator (a refusal, an echo, a short reply, silence, an
// overlong line, battery low), bytes without a carriage return from a
// terminal the test drives itself, and a cached record. Each case is run in
// text and in JSON, and the exit status tells a dead unit from a good one.
// Then how a poll ends: a refused line ends it before its timeout, an echo
// does not cut off the reply after it, and input between polls is dropped.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "tests/support/programs.h"
#include "tests/support/pseudo_terminal.h"

namespace {

struct LineCase {
  const char* name;
  std::vector<std::string> replay;  // the unit's answers, in a loop
  int status;                       // of a run of one poll
  std::string cause;                // "" for a record
  std::string line_kind;            // what the rejected line was
  std::string text;                 // the escaped bytes the line shows
  std::string words;                // part of the text line
  std::vector<std::string> events;  // the state changes told after the record
  // Long where the poll ends without it (a record, a refusal), so that a
  // loaded machine's late simulator does not look silent; short where the
  // poll must wait it out.
  std::string timeout = "10";
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const std::string kReply = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";

class LineCases : public ::testing::TestWithParam<LineCase> {
 protected:
  HostRun Run(bool json) {
    std::vector<std::string> args = {
        "--port",    sim_->link(),       "--polls", "1",
        "--timeout", GetParam().timeout, "--db",    dir_ / (json ? "json.db" : "text.db"),
        "--log",     dir_ / "log"};
    if (json) args.push_back("--json");
    return RunHost(args, dir_.path());
  }

  void SetUp() override {
    std::string file;
    for (const std::string& line : GetParam().replay) file += line + "\n";
    WriteFile(dir_ / "replay.txt", file);
    // An empty replay answers nothing, like a silent unit.
    const std::vector<std::string> args = {"--replay", dir_ / "replay.txt", "--loop"};
    sim_ = std::make_unique<Simulator>(dir_, args);
  }

  TempDir dir_;
  std::unique_ptr<Simulator> sim_;
};

TEST_P(LineCases, OneLineSaysWhatTheLineDid) {
  const LineCase& c = GetParam();
  const HostRun json = Run(true);
  EXPECT_EQ(json.status, c.status) << json.err;
  ASSERT_EQ(json.out.size(), 1u + c.events.size()) << json.err;
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    EXPECT_EQ(ParseJsonLine(json.out[1 + i])["event"].asString(), c.events[i]) << json.out[1 + i];
  }
  const Json::Value value = ParseJsonLine(json.out[0]);
  ASSERT_TRUE(value.isObject()) << json.out[0];
  EXPECT_EQ(value["data_id"].asUInt(), 1u);
  EXPECT_TRUE(std::regex_match(value["time"].asString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << json.out[0];
  if (c.cause.empty()) {
    EXPECT_EQ(value["source"].asString(), "line") << json.out[0];
    EXPECT_EQ(value["status_bits"].asString(), c.text) << json.out[0];
  } else {
    EXPECT_EQ(value["event"].asString(), "no record") << json.out[0];
    EXPECT_EQ(value["cause"].asString(), c.cause) << json.out[0];
    EXPECT_EQ(value["text"].asString(), c.text) << json.out[0];
    EXPECT_EQ(value["reason"].asString(), "数据未就绪") << "verbatim, untranslated";
    EXPECT_EQ(value["meaning"].asString(), "data not ready");
    EXPECT_EQ(value.get("line", "").asString(), c.line_kind) << json.out[0];
  }

  const HostRun text = Run(false);
  EXPECT_EQ(text.status, c.status) << text.err;
  ASSERT_EQ(text.out.size(), 1u + c.events.size()) << text.err;
  EXPECT_TRUE(
      std::regex_search(text.out[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ups 1 \()")))
      << text.out[0];
  EXPECT_NE(text.out[0].find(c.words), std::string::npos) << text.out[0];
  if (!c.cause.empty()) {
    // The plug-in's own reason is in JSON and --raw; the line says how old
    // the last record is.
    EXPECT_NE(text.out[0].find("; no record from the line yet"), std::string::npos) << text.out[0];
  }
  if (c.status == 1) {
    EXPECT_EQ(text.err, "ups-host: no record from the line of ups 1 (" + sim_->link() + ")\n");
  }
}

const std::string kLong(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Replayed, LineCases,
    ::testing::Values(
        LineCase{"Normal",
                 {kReply},
                 0,
                 "",
                 "",
                 "00001001",
                 "[line] input 230.1 V (fault 229.8 V), output 230 V, load 17 %, 50 Hz, battery "
                 "2.27 V, 31.5 °C, mains ok; status 00001001 OL STANDBY BEEPER",
                 {}},
        LineCase{"BatteryLow",
                 {"(000.0 000.0 229.9 034 00.0 1.95 35.0 11001001"},
                 0,
                 "",
                 "",
                 "11001001",
                 "mains failed, on battery; status 11001001 OB LB STANDBY BEEPER",
                 {"on battery", "battery low"}},
        LineCase{"Nak",
                 {"(NAK"},
                 1,
                 "rejected",
                 "a refusal (NAK)",
                 "(NAK\\r",
                 "no record: a refusal (NAK) not taken by the plug-in (5 bytes): \"(NAK\\r\"",
                 {}},
        LineCase{"Echo",
                 {"Q1"},
                 1,
                 "rejected",
                 "an echo of the inquiry",
                 "Q1\\r",
                 "no record: an echo of the inquiry not taken by the plug-in (3 bytes)",
                 {},
                 "2"},
        LineCase{"EmptyLine",
                 {""},
                 1,
                 "rejected",
                 "an empty line",
                 "\\r",
                 "no record: an empty line not taken by the plug-in (1 byte): \"\\r\"",
                 {}},
        LineCase{"ShortReply",
                 {"(230.1 229.8 230.0 017 50.0"},
                 1,
                 "rejected",
                 "a short reply (5 fields)",
                 "(230.1 229.8 230.0 017 50.0\\r",
                 "a short reply (5 fields) not taken",
                 {}},
        LineCase{"Overflow",
                 {kLong},
                 1,
                 "rejected",
                 "a line longer than the 4096-byte receive buffer",
                 kLong.substr(0, 512),
                 "a line longer than the 4096-byte receive buffer not taken by the plug-in "
                 "(5001 bytes)",
                 {}},
        LineCase{"Silence", {}, 1, "silent", "", "", "no record: no byte within 0.3 s", {}, "0.3"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply whose status field is not eight 0/1 characters: a record, and
// the line says why it has no flags.
TEST(StatusField, OfOtherCharactersShowsNoFlagsAndSaysSo) {
  TempDir dir;
  WriteFile(dir / "replay.txt", "(230.1 229.8 230.0 017 50.0 2.27 31.5 0000x001\n");
  Simulator sim(dir, {"--replay", dir / "replay.txt"});
  const HostRun run = RunHost(
      {"--port", sim.link(), "--polls", "1", "--json", "--db", dir / "h.db", "--log", dir / "log"},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.size(), 1u);
  const Json::Value value = ParseJsonLine(run.out[0]);
  EXPECT_TRUE(value["status"].isNull()) << run.out[0];
  EXPECT_NE(value["status_note"].asString().find("0000x001"), std::string::npos) << run.out[0];
}

// The test is the unit: a pseudo-terminal whose other end it holds, so that
// it can send what no simulator sends (bytes and no carriage return).
class Terminal {
 public:
  const std::string& path() const { return pty_.path(); }

  // Waits (bounded) for the status inquiry, then answers with `bytes`. The
  // host's identity inquiries before it are refused at once, as a unit that
  // knows no I and F does.
  bool Answer(const std::string& bytes) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const auto cr = got.find('\r');
      if (cr != std::string::npos) {
        const std::string request = got.substr(0, cr);
        got.erase(0, cr + 1);
        if (request != "I" && request != "F") break;
        if (!Write("(NAK\r")) return false;
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      pty_.ReadSome(got, 1000ms);
    }
    return Write(bytes);
  }

  bool Write(const std::string& bytes) { return pty_.Write(bytes); }

 private:
  PseudoTerminal pty_;
};

// A poll over a port the test scripts: after the inquiry the test writes
// these pieces, one after another; however the host's reads cut them, the
// poll ends in the one line the bytes call for.
struct ScriptCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string cause;    // "" for a record
  std::string text;     // the record's status bits, or the bytes the line shows
  std::string timeout;  // short where the poll must wait it out
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ScriptedPort : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptedPort, EndsInTheLineItsBytesCallFor) {
  const ScriptCase& c = GetParam();
  TempDir dir;
  Terminal unit;
  Process host({UPS_HOST_PATH, "--port", unit.path(), "--polls", "1", "--timeout", c.timeout,
                "--json", "--db", dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_TRUE(unit.Answer(c.pieces.empty() ? std::string() : c.pieces.front()));
  for (std::size_t i = 1; i < c.pieces.size(); ++i) ASSERT_TRUE(unit.Write(c.pieces[i]));
  EXPECT_EQ(host.Wait(), c.cause.empty() ? 0 : 1) << host.err();
  const std::vector<std::string> out = SplitRun(0, host.OutLines(), "").out;
  ASSERT_EQ(out.size(), 1u) << host.err();
  const Json::Value value = ParseJsonLine(out[0]);
  if (c.cause.empty()) {
    EXPECT_EQ(value["source"].asString(), "line") << out[0];
    EXPECT_EQ(value["status_bits"].asString(), c.text) << out[0];
  } else {
    EXPECT_EQ(value["cause"].asString(), c.cause) << out[0];
    EXPECT_EQ(value["text"].asString(), c.text) << out[0];
  }
}

std::vector<std::string> BytesOf(const std::string& text) {
  std::vector<std::string> pieces;
  for (char b : text) pieces.emplace_back(1, b);
  return pieces;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScriptedPort,
    ::testing::Values(
        ScriptCase{"WholeAtOnce", {kReply + "\r"}, "", "00001001", "10"},
        ScriptCase{"InThreePieces",
                   {"(230.1 229.8", " 230.0 017 50.0 2.27", " 31.5 00001001\r"},
                   "",
                   "00001001",
                   "10"},
        ScriptCase{"ByteByByte", BytesOf(kReply + "\r"), "", "00001001", "10"},
        ScriptCase{"AfterItsEcho", {"Q1\r", kReply + "\r"}, "", "00001001", "10"},
        ScriptCase{"ARefusal", {"(NAK\r"}, "rejected", "(NAK\\r", "10"},
        ScriptCase{
            "NoCarriageReturn", {"(230.1 229.8", " 230.0"}, "partial", "(230.1 229.8 230.0", "2"},
        ScriptCase{"Nothing", {}, "silent", "", "0.3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartialBytes, AreCountedAndShownEscapedWhenNoCarriageReturnCame) {
  TempDir dir;
  Terminal unit;
  // The poll waits out its timeout; the bytes must come well before it.
  Process host({UPS_HOST_PATH, "--port", unit.path(), "--polls", "1", "--timeout", "2", "--json",
                "--raw", "--db", dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_TRUE(unit.Answer(std::string("(230.1 22\t\x01", 11)));
  EXPECT_EQ(host.Wait(), 1) << host.err();
  const std::vector<std::string> out = SplitRun(0, host.OutLines(), "").out;
  ASSERT_EQ(out.size(), 1u);
  const Json::Value value = ParseJsonLine(out[0]);
  EXPECT_EQ(value["cause"].asString(), "partial") << out[0];
  EXPECT_EQ(value["bytes"].asInt(), 11) << out[0];
  EXPECT_EQ(value["text"].asString(), "(230.1 22\\t\\x01") << out[0];
  // --raw: the inquiry and every chunk as it came, together the bytes seen.
  const Json::Value& exchange = value["exchange"];
  EXPECT_EQ(exchange["sent"].asString(), "51310d") << out[0];
  std::string hex;
  for (const Json::Value& chunk : exchange["chunks"]) {
    EXPECT_GE(chunk["ms"].asDouble(), 0) << out[0];
    hex += chunk["hex"].asString();
  }
  EXPECT_EQ(hex,
            "283233302e3120323209"
            "01")
      << out[0];
}

TEST(Raw, ShowsTheInquiryAndTheChunksOfARecordInTextAndJson) {
  TempDir dir;
  WriteFile(dir / "replay.txt", kReply + "\n");
  Simulator sim(dir, {"--replay", dir / "replay.txt", "--loop"});
  const std::vector<std::string> args = {"--port", sim.link(), "--polls",  "1",
                                         "--raw",  "--log",    dir / "log"};
  const HostRun json = RunHost(Concat(args, {"--json", "--db", dir / "json.db"}), dir.path());
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(json.out.size(), 1u);
  const Json::Value value = ParseJsonLine(json.out[0]);
  EXPECT_EQ(value["source"].asString(), "line");
  std::string text;
  for (const Json::Value& chunk : value["exchange"]["chunks"]) text += chunk["text"].asString();
  EXPECT_EQ(text, kReply + "\\r");

  const HostRun plain = RunHost(Concat(args, {"--db", dir / "text.db"}), dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.out.size(), 1u);
  EXPECT_NE(plain.out[0].find(" | sent 51310d \"Q1\\r\" | +"), std::string::npos) << plain.out[0];
}

// A line the plug-in does not take, with nothing after it, ends its poll
// once a normal reply would have been whole: the poll does not wait for its
// timeout (ten minutes here), at line speed or faster.
struct Refusal {
  const char* name;
  std::string answer;
  bool paced;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, EndThePollBeforeItsTimeout) {
  TempDir dir;
  WriteFile(dir / "replay.txt", GetParam().answer + "\n");
  std::vector<std::string> sim_args = {MEGATEC_SIM_PATH, "--link",           dir / "ups",
                                       "--replay",       dir / "replay.txt", "--loop"};
  if (!GetParam().paced) sim_args.push_back("--fast");
  Process sim(sim_args, dir.path());
  ASSERT_TRUE(sim.ReadLine()) << sim.err();
  Process host({UPS_HOST_PATH, "--port", dir / "ups", "--polls", "2", "--interval", "0.01",
                "--timeout", "600", "--json", "--db", dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_EQ(host.Wait(), 1) << "still waiting for the timeout: " << host.err();
  const std::vector<std::string> out = SplitRun(0, host.OutLines(), "").out;
  ASSERT_EQ(out.size(), 2u);
  for (const std::string& line : out) {
    EXPECT_EQ(ParseJsonLine(line)["cause"].asString(), "rejected") << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, Refusals,
                         ::testing::Values(Refusal{"NakAtLineSpeed", "(NAK", true},
                                           Refusal{"NakAtOnce", "(NAK", false},
                                           Refusal{"ShortAtOnce", "(230.1 229.8", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An echo of the inquiry is no reason to stop listening: the reply that
// follows it, in a read of its own, is still taken, also from a unit slower
// to answer than a normal reply takes on the line.
class EchoThenReply : public ::testing::TestWithParam<int> {};

TEST_P(EchoThenReply, IsARecord) {
  TempDir dir;
  Terminal unit;
  Process host({UPS_HOST_PATH, "--port", unit.path(), "--polls", "1", "--timeout", "10", "--json",
                "--raw", "--db", dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_TRUE(unit.Answer("Q1\r"));
  // The unit's own delay before its reply.
  ::poll(nullptr, 0, GetParam());
  ASSERT_TRUE(unit.Write(kReply + "\r"));
  EXPECT_EQ(host.Wait(), 0) << host.err();
  const std::vector<std::string> out = SplitRun(0, host.OutLines(), "").out;
  ASSERT_EQ(out.size(), 1u);
  const Json::Value value = ParseJsonLine(out[0]);
  EXPECT_EQ(value["source"].asString(), "line") << out[0];
  // How many reads it took depends on when the host got a core; what they
  // read does not.
  std::string text;
  for (const Json::Value& chunk : value["exchange"]["chunks"]) text += chunk["text"].asString();
  EXPECT_EQ(text, "Q1\\r" + kReply + "\\r") << out[0];
}

// A moment, and more than a normal reply's time at 2400 bit/s (196 ms).
INSTANTIATE_TEST_SUITE_P(DelayMs, EchoThenReply, ::testing::Values(50, 400),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "After" + std::to_string(info.param) + "ms";
                         });

// Bytes that come between polls answer nothing: they are dropped, never
// glued to the next reply.
TEST(StrayInput, BetweenPollsIsNotGluedToTheNextReply) {
  TempDir dir;
  Terminal unit;
  Process host({UPS_HOST_PATH, "--port", unit.path(), "--polls", "2", "--interval", "1",
                "--timeout", "2", "--json", "--db", dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_TRUE(unit.Answer(kReply + "\r"));
  // The first poll's line is out: the host is between polls for a second.
  ASSERT_TRUE(host.ReadLineMatching(std::regex("\"source\""))) << host.err();
  ASSERT_TRUE(unit.Write("x"));
  ASSERT_TRUE(unit.Answer(kReply + "\r"));
  EXPECT_EQ(host.Wait(), 0) << host.err();
  const std::vector<std::string> out = SplitRun(0, host.OutLines(), "").out;
  ASSERT_EQ(out.size(), 2u);
  const auto reply = DecodeReply(kReply);
  ASSERT_TRUE(reply);
  for (const std::string& line : out) {
    EXPECT_EQ(ParseJsonLine(line)["source"].asString(), "line") << line;
    // A byte in front of the parenthesis would shift it into the first field.
    EXPECT_TRUE(RecordMatchesReply(ParseRecordLine(line).record, *reply, 1)) << line;
  }
}

}  // namespace
