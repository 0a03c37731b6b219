// Benching a unit over the simulator: who the unit is (its answers to I and
// F, or none), fields of a reply that are not numbers, every change of the
// status flags as one event, the battery test and beeper commands and what
// the flags then show, and lines a person reads: the unit's label, the age
// of the last record, --raw on a terminal.
#include <fcntl.h>
#include <json/writer.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/programs.h"
#include "tests/support/pseudo_terminal.h"

namespace {

const std::string kReply = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";

std::vector<std::string> Events(const std::vector<std::string>& json_lines) {
  std::vector<std::string> events;
  for (const std::string& line : json_lines) {
    const Json::Value value = ParseJsonLine(line);
    if (value.isMember("event")) events.push_back(value["event"].asString());
  }
  return events;
}

struct IdentityCase {
  const char* name;
  std::vector<std::string> sim_args;  // beside the replay
  std::string words;                  // the identity line's words
  std::string maker;                  // JSON; "" for null
  double rated_voltage;               // JSON; 0 for null
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, IsAskedFirstAndToldInAStartLine) {
  const IdentityCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "replay.txt", kReply + "\n");
  Simulator sim(dir, Concat({"--replay", dir / "replay.txt", "--loop"}, c.sim_args));
  const std::vector<std::string> args = {"--port", sim.link(),  "--polls", "2",     "--interval",
                                         "0.01",   "--timeout", "0.3",     "--log", dir / "log"};

  const HostRun json = RunHost(Concat(args, {"--json", "--db", dir / "json.db"}), dir.path());
  // Never inside a poll round: the unit's answers to I and F (when it gave
  // them) come before its first status reply.
  const std::string log = ReadFile(dir / "sim.log");
  const auto first_reply = log.find("\"kind\":\"reply\"");
  ASSERT_NE(first_reply, std::string::npos);
  EXPECT_EQ(log.find("\"bytes\":\"23", first_reply), std::string::npos)
      << "an answer to I or F after a status reply:\n"
      << log;

  ASSERT_EQ(json.status, 0) << "a unit that does not answer I or F is polled all the same\n"
                            << json.err;
  ASSERT_EQ(json.identity.size(), 1u);
  EXPECT_EQ(json.out.size(), 2u);
  const Json::Value id = ParseJsonLine(json.identity[0]);
  EXPECT_EQ(id["port"].asString(), sim.link());
  EXPECT_EQ(id["message"].asString(), "identity: " + c.words);
  if (c.maker.empty()) {
    EXPECT_TRUE(id["maker"].isNull()) << json.identity[0];
  } else {
    EXPECT_EQ(id["maker"].asString(), c.maker);
  }
  if (c.rated_voltage == 0) {
    EXPECT_TRUE(id["rated_voltage"].isNull()) << json.identity[0];
  } else {
    EXPECT_DOUBLE_EQ(id["rated_voltage"].asDouble(), c.rated_voltage);
  }

  const HostRun text = RunHost(Concat(args, {"--db", dir / "text.db"}), dir.path());
  ASSERT_EQ(text.identity.size(), 1u) << text.err;
  EXPECT_NE(text.identity[0].find(" ups 1 (" + sim.link() + "): identity: " + c.words),
            std::string::npos)
      << text.identity[0];
}

INSTANTIATE_TEST_SUITE_P(
    Replayed, Identity,
    ::testing::Values(
        IdentityCase{"Both",
                     {},
                     "VORLA SIM-replay, firmware V1.0; rated 230 V 4 A, battery 12 V, 50 Hz",
                     "VORLA",
                     230},
        IdentityCase{"Mains120",
                     {"--mains", "120"},
                     "VORLA SIM-replay, firmware V1.0; rated 120 V 8 A, battery 12 V, 60 Hz",
                     "VORLA",
                     120},
        IdentityCase{"OwnInfo",
                     {"--info", "#ACME Power Co.  BX-650     2.1b      "},
                     "ACME Power Co. BX-650, firmware 2.1b; rated 230 V 4 A, battery 12 V, 50 Hz",
                     "ACME Power Co.",
                     230},
        IdentityCase{"RatingsSilent",
                     {"--ratings", "none"},
                     "VORLA SIM-replay, firmware V1.0; no ratings (F: no byte within 0.3 s)",
                     "VORLA",
                     0},
        IdentityCase{"BothRefused",
                     {"--info", "(NAK", "--ratings", "(NAK"},
                     "the unit answered neither I nor F (I: answered \"(NAK\\r\"; F: answered "
                     "\"(NAK\\r\"); polling it all the same",
                     "",
                     0},
        IdentityCase{"BothSilent",
                     {"--info", "none", "--ratings", "none"},
                     "the unit answered neither I nor F (I: no byte within 0.3 s; F: no byte "
                     "within 0.3 s); polling it all the same",
                     "",
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplyCase {
  const char* name;
  std::string reply;
  std::vector<std::string> suspect;  // of a reply in the Q1 form
  std::string form;                  // "" for a reply in the Q1 form
  std::string words;                 // part of the text line, the [cache] line too
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public ::testing::TestWithParam<ReplyCase> {};

const std::vector<std::string> kValueFields = {
    "input_voltage",   "input_fault_voltage", "output_voltage", "output_load_percent",
    "input_frequency", "battery_voltage",     "temperature"};

// Every output of a reply says what it was: a suspect value is null in
// JSON, an empty CSV cell, its text in the lines; a reply not in the Q1 form
// is named, gives no flag and no state, and is counted by the summary.
TEST_P(Replies, AreSaidAsReceivedEverywhere) {
  const ReplyCase& c = GetParam();
  const std::vector<std::string> suspect = c.form.empty() ? c.suspect : kValueFields;
  TempDir dir;
  WriteFile(dir / "replay.txt", c.reply + "\n");
  Simulator sim(dir, {"--replay", dir / "replay.txt", "--loop"});
  const std::vector<std::string> args =
      Concat({"--port", sim.link(), "--log", dir / "log"}, kQuickPolls);

  const HostRun json =
      RunHost(Concat(args, {"--json", "--polls", "2", "--db", dir / "json.db"}), dir.path());
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(json.out.size(), 2u) << json.err;
  const Json::Value record = ParseRecordLine(json.out[0]).json;
  std::vector<std::string> named;
  for (const Json::Value& f : record["suspect"]) {
    named.push_back(f["field"].asString());
    EXPECT_EQ(f["shape"].asString(), c.form) << json.out[0];
  }
  EXPECT_EQ(named, suspect) << json.out[0];
  for (const std::string& field : kValueFields) {
    const bool is_suspect = std::find(suspect.begin(), suspect.end(), field) != suspect.end();
    EXPECT_EQ(record[field].isNull(), is_suspect) << field << ": " << json.out[0];
  }
  EXPECT_EQ(record["utility_fail"].isNull(), !c.form.empty()) << json.out[0];
  EXPECT_EQ(record["status"].isNull(), !c.form.empty()) << json.out[0];
  if (!c.form.empty()) {
    EXPECT_EQ(record["form_note"].asString(), c.form);
    EXPECT_EQ(record["status_note"].asString(), c.form);
    // No state is told from a status field that is none.
    EXPECT_TRUE(Events(json.out).empty()) << json.out[1];
  }
  ASSERT_EQ(json.summaries.size(), 1u);
  const Json::Value summary = ParseJsonLine(json.summaries[0]);
  EXPECT_EQ(summary["not_q1_form"].asInt(), c.form.empty() ? 0 : 2) << json.summaries[0];
  EXPECT_EQ(summary["other_dialect"].asBool(), !c.form.empty()) << json.summaries[0];
  EXPECT_EQ("reply not in the Q1 form: " + summary["first_not_q1"].asString(),
            c.form.empty() ? "reply not in the Q1 form: " : c.form)
      << json.summaries[0];

  const HostRun text = RunHost(Concat(args, {"--polls", "1", "--db", dir / "text.db"}), dir.path());
  ASSERT_EQ(text.out.size(), 1u) << text.err;
  EXPECT_NE(text.out[0].find("[line] "), std::string::npos) << text.out[0];
  EXPECT_NE(text.out[0].find(c.words), std::string::npos) << text.out[0];
  if (!c.form.empty()) {
    EXPECT_EQ(text.out[0].find("mains"), std::string::npos) << text.out[0];
    EXPECT_NE(text.summaries[0].find("1 reply not in the Q1 form (the first: " +
                                     c.form.substr(c.form.find(": ") + 2) + ")"),
              std::string::npos)
        << text.summaries[0];
  }

  // The stored rows: a CSV cell left empty for each suspect value, the
  // note's text in the JSON row.
  const HostRun csv = RunHost({"history", "--db", dir / "json.db", "--csv"}, dir.path());
  ASSERT_EQ(csv.out.size(), 3u) << csv.err;
  std::vector<std::string> cells;
  std::stringstream line(csv.out[1]);
  for (std::string cell; cells.size() < 13 && std::getline(line, cell, ',');) cells.push_back(cell);
  ASSERT_EQ(cells.size(), 13u) << csv.out[1];
  for (std::size_t i = 0; i < kValueFields.size(); ++i) {
    const bool is_suspect =
        std::find(suspect.begin(), suspect.end(), kValueFields[i]) != suspect.end();
    EXPECT_EQ(cells[5 + i].empty(), is_suspect) << kValueFields[i] << ": " << csv.out[1];
  }
  const HostRun rows = RunHost({"history", "--db", dir / "json.db", "--json"}, dir.path());
  ASSERT_EQ(rows.out.size(), 2u) << rows.err;
  const Json::Value row = ParseJsonLine(rows.out[0]);
  EXPECT_EQ(row["suspect"].size(), suspect.size()) << rows.out[0];
  EXPECT_EQ(row["status_bits"].isNull(), !c.form.empty()) << rows.out[0];
  for (const std::string& field : suspect) EXPECT_TRUE(row[field].isNull()) << rows.out[0];

  // The report of the run says per field how many readings were no number,
  // and the summary's count of replies of another form.
  const std::string page = dir / "report.html";
  const HostRun report =
      RunHost({"history", "--db", dir / "json.db", "--report", page}, dir.path());
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string html = ReadFile(page);
  for (const std::string& field : suspect) {
    EXPECT_NE(html.find("<li>" + field + ": not a number in 2 of 2 readings</li>"),
              std::string::npos)
        << field;
  }
  if (suspect.empty()) {
    EXPECT_NE(html.find("Every field was a number in all 2 readings"), std::string::npos);
  }
  if (!c.form.empty()) {
    EXPECT_NE(html.find("<li>replies not in the Q1 form: 2 of 2 readings"), std::string::npos);
    // As HTML writes it: the quotes of a field's text escaped.
    const std::string first =
        std::regex_replace(c.form.substr(c.form.find(": ") + 2), std::regex("\""), "&quot;");
    EXPECT_NE(html.find("<th>replies not in the Q1 form</th><td>2 (the first: " + first +
                        "); the unit likely speaks another dialect</td>"),
              std::string::npos)
        << html;
  }

  // The next run restores the last record: its line keeps the note, and so
  // does the row it is stored as.
  const HostRun again =
      RunHost(Concat(args, {"--polls", "1", "--db", dir / "text.db"}), dir.path());
  ASSERT_EQ(again.status, 0) << again.err;
  const auto cached = std::find_if(again.out.begin(), again.out.end(), [](const std::string& l) {
    return l.find("[cache] ") != std::string::npos;
  });
  ASSERT_NE(cached, again.out.end()) << again.err;
  EXPECT_NE(cached->find(c.words), std::string::npos) << *cached;
  const HostRun restored =
      RunHost({"history", "--db", dir / "text.db", "--json", "--source", "cache"}, dir.path());
  ASSERT_EQ(restored.out.size(), 1u) << restored.err;
  EXPECT_EQ(ParseJsonLine(restored.out[0])["suspect"].size(), suspect.size()) << restored.out[0];
}

INSTANTIATE_TEST_SUITE_P(
    Replayed, Replies,
    ::testing::Values(
        ReplyCase{"Plain",
                  kReply,
                  {},
                  "",
                  "input 230.1 V (fault 229.8 V), output 230 V, load "
                  "17 %, 50 Hz, battery 2.27 V, 31.5 °C, mains ok"},
        ReplyCase{"NoSensor",
                  "(230.1 229.8 230.0 017 50.0 2.27 --.- 00001001",
                  {"temperature"},
                  "",
                  "battery 2.27 V, temperature \"--.-\" (not a number), mains ok"},
        // Replies of units of another dialect, and one cut short.
        ReplyCase{"TwelveFields",
                  "(229.5 229.5 230.1 59.9 018 27.4 361.8 100 28.0 0 0 1",
                  {},
                  "reply not in the Q1 form: 12 fields",
                  "reply not in the Q1 form: 12 fields, no value or flag taken from it"},
        ReplyCase{"ThirteenFields",
                  "(229.5 229.5 230.1 59.9 018 27.4 361.8 100 28.0 0 0 1 0",
                  {},
                  "reply not in the Q1 form: 13 fields",
                  "reply not in the Q1 form: 13 fields, no value or flag taken from it"},
        ReplyCase{"CutShort",
                  "(230.1 229.8 230.0 017 50.0 2.27 31.5 10001",
                  {},
                  "reply not in the Q1 form: status field \"10001\" is not eight 0/1 characters",
                  "reply not in the Q1 form: status field \"10001\" is not eight 0/1 characters, "
                  "no value or flag taken from it"},
        ReplyCase{"CommaDecimals",
                  "(230,1 229.8 230.0 017 50.0 2,27 31.5 00001001",
                  {},
                  "reply not in the Q1 form: field 1 (input_voltage) \"230,1\" is not of the "
                  "form ddd.d",
                  "reply not in the Q1 form: field 1 (input_voltage) \"230,1\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every flag's change, once, in the order the replies show them.
TEST(StateChanges, AreEachOneEventOnceInOrder) {
  TempDir dir;
  const std::vector<std::string> replies = {
      "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001",  // on line
      "(000.0 000.0 229.9 020 00.0 2.10 31.6 10001001",  // mains fail
      "(000.0 000.0 229.9 020 00.0 2.05 31.6 10001001",  // the same: nothing
      "(000.0 000.0 229.9 020 00.0 1.89 31.7 11001001",  // battery low
      "(230.1 229.8 230.0 017 50.0 2.00 31.5 00001001",  // mains back
      "(230.1 229.8 230.0 017 50.0 2.27 31.5 00011001",  // fault
      "(230.1 229.8 230.0 017 50.0 2.27 31.5 00101101",  // fault gone, boost, test
      "(230.1 229.8 230.0 017 50.0 2.27 31.5 0000x001",  // no flags: nothing
      "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001010",  // shutdown, beeper off
  };
  std::string file;
  for (const std::string& reply : replies) file += reply + "\n";
  WriteFile(dir / "replay.txt", file);
  Simulator sim(dir, {"--replay", dir / "replay.txt"});
  const HostRun run =
      RunHost(Concat({"--port", sim.link(), "--json", "--polls", std::to_string(replies.size()),
                      "--db", dir / "h.db", "--log", dir / "log"},
                     kQuickPolls),
              dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {
      "on battery", "battery low",       "back on line",     "battery low cleared",
      "ups fault",  "ups fault cleared", "test started",     "bypass/boost on",
      "test ended", "shutdown active",   "bypass/boost off", "beeper off"};
  std::vector<std::string> events = Events(run.out);
  EXPECT_EQ(events, expected);
  for (const std::string& line : run.out) {
    const Json::Value value = ParseJsonLine(line);
    if (!value.isMember("event")) continue;
    EXPECT_TRUE(value["flag"].isString()) << line;
    EXPECT_TRUE(value["set"].isBool()) << line;
    EXPECT_FALSE(value["time"].asString().empty()) << line;
  }
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int polls;
  std::vector<std::string> events;  // in order
  std::string command;              // the command event's "command"
  bool ended_low = false;           // the test ended on battery low
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, FlagsShowWhatTheUnitDid) {
  const CommandCase& c = GetParam();
  TempDir dir;
  Simulator sim(dir, {"--seed", "5"});
  const HostRun run = RunHost(
      Concat(
          Concat({"--port", sim.link(), "--json", "--polls", std::to_string(c.polls), "--interval",
                  "0.01", "--timeout", "2", "--db", dir / "h.db", "--log", dir / "log"},
                 c.args),
          {}),
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Events(run.out), c.events);
  ASSERT_FALSE(run.out.empty());
  EXPECT_TRUE(ParseJsonLine(run.out[0]).isMember("record")) << "sent after the first record";
  for (const std::string& line : run.out) {
    const Json::Value value = ParseJsonLine(line);
    if (value["event"].asString() == "test ended") {
      // What the flags and readings showed of the test, for its summary.
      EXPECT_EQ(value["ended_on_battery_low"].asBool(), c.ended_low) << line;
      EXPECT_GE(value["duration_s"].asDouble(), 0) << line;
      EXPECT_LE(value["battery_min"].asDouble(), value["battery_start"].asDouble()) << line;
      EXPECT_LE(value["battery_min"].asDouble(), value["battery_end"].asDouble()) << line;
      EXPECT_LT(value["battery_start"].asDouble(), 2.27) << "the test draws on the battery";
    }
    if (value["event"].asString() != "command") continue;
    EXPECT_EQ(value["command"].asString(), c.command) << line;
    EXPECT_TRUE(value["sent"].asBool()) << line;
    EXPECT_TRUE(value["answer"].isNull()) << "the unit answers no command: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Simulated, Commands,
    ::testing::Values(
        CommandCase{
            "QuickTest", {"--test", "quick"}, 6, {"command", "test started", "test ended"}, "T"},
        CommandCase{"OneMinute",
                    {"--test", "minutes:1"},
                    16,
                    {"command", "test started", "test ended"},
                    "T01"},
        CommandCase{"UntilLow",
                    {"--test", "until-low"},
                    60,
                    {"command", "test started", "battery low", "test ended", "battery low cleared"},
                    "TL",
                    true},
        CommandCase{"CancelWithoutTest", {"--cancel-test"}, 3, {"command"}, "CT"},
        CommandCase{"Beeper", {"--beeper-toggle"}, 3, {"command", "beeper off"}, "Q"}),
    [](const auto& info) { return std::string(info.param.name); });

// The commands wait for the unit's first record: a unit that never gives
// one is sent none.
TEST(CommandsOfASilentUnit, AreNeverSent) {
  TempDir dir;
  Simulator sim(dir, {"--scenario", "silent"});
  const HostRun run =
      RunHost({"--port", sim.link(), "--json", "--polls", "2", "--interval", "0.01", "--timeout",
               "0.1", "--test", "quick", "--db", dir / "h.db", "--log", dir / "log"},
              dir.path());
  EXPECT_EQ(run.status, 1);
  for (const std::string& event : Events(run.out)) EXPECT_EQ(event, "no record");
}

// Commands while the run goes on, from a FIFO as a script writes them: each
// goes to its unit between polls, and a line that is no command is told on
// standard error and changes nothing.
TEST(Control, FifoCommandsReachTheirUnitBetweenPolls) {
  TempDir dir;
  const std::string fifo = dir / "control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Simulator first(dir, {"--seed", "2"}, "first", "first.log");
  Simulator second(dir, {"--seed", "3"}, "second", "second.log");
  Process host(
      {UPS_HOST_PATH, "--port", first.link(), "--port", second.link(), "--json", "--interval",
       "0.01", "--timeout", "2", "--control", fifo, "--db", dir / "h.db", "--log", dir / "log"},
      dir.path());
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("source":"line")"))) << host.err();
  const auto send = [&fifo](const std::string& lines) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole =
        ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    ::close(fd);
    return whole;
  };
  ASSERT_TRUE(send("bogus\n9 quick\n2 quick\n"));
  const auto started = host.ReadLineMatching(std::regex(R"("event":"test started")"));
  ASSERT_TRUE(started) << host.err();
  EXPECT_EQ(ParseJsonLine(*started)["data_id"].asUInt(), 2u) << "only the unit named";
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("event":"test ended")"))) << host.err();
  ASSERT_TRUE(send("beeper-toggle\n"));
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("event":"beeper off")"))) << host.err();
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("event":"beeper off")"))) << "both units";
  EXPECT_TRUE(host.WaitForError("no unit of data id 9"));
  EXPECT_EQ(host.Stop(SIGTERM), 0) << host.err();
  EXPECT_NE(host.err().find("ups-host: control: bogus is not a command: quick, minutes:N"),
            std::string::npos)
      << host.err();
  std::map<std::uint32_t, int> commands;
  for (const std::string& line : host.OutLines()) {
    const Json::Value value = ParseJsonLine(line);
    if (value["event"].asString() == "command") ++commands[value["data_id"].asUInt()];
  }
  EXPECT_EQ(commands[1], 1) << "the beeper only";
  EXPECT_EQ(commands[2], 2) << "the test and the beeper";
}

// A record's age, not the plug-in's value-query reason, on a missing
// record's line; the reason stays in JSON and with --raw.
TEST(MissingRecord, SaysTheAgeOfTheLastRecordFromTheLine) {
  TempDir dir;
  WriteFile(dir / "replay.txt", kReply + "\n");  // one reply, then silence
  const std::vector<std::string> base = {"--polls",   "2",   "--interval", "0.01",
                                         "--timeout", "0.2", "--log",      dir / "log"};
  {
    Simulator sim(dir, {"--replay", dir / "replay.txt"}, "json");
    const HostRun json = RunHost(
        Concat({"--port", sim.link(), "--json", "--db", dir / "json.db"}, base), dir.path());
    ASSERT_EQ(json.out.size(), 2u) << json.err;
    const Json::Value missing = ParseJsonLine(json.out[1]);
    EXPECT_EQ(missing["cause"].asString(), "silent");
    EXPECT_GE(missing["last_record_age_s"].asDouble(), 0) << json.out[1];
    EXPECT_TRUE(missing["last_record_age_s"].isDouble()) << json.out[1];
    EXPECT_EQ(missing["reason"].asString(), "不支持变量");
    EXPECT_EQ(missing["port"].asString(), sim.link());
  }
  {
    Simulator sim(dir, {"--replay", dir / "replay.txt"}, "text");
    const HostRun text =
        RunHost(Concat({"--port", sim.link(), "--db", dir / "text.db"}, base), dir.path());
    ASSERT_EQ(text.out.size(), 2u) << text.err;
    EXPECT_TRUE(std::regex_search(
        text.out[1], std::regex(R"(: no record: no byte within 0\.2 s; last record from the )"
                                R"(line \d+ s ago$)")))
        << text.out[1];
  }
  {
    Simulator sim(dir, {"--replay", dir / "replay.txt"}, "raw");
    const HostRun raw =
        RunHost(Concat({"--port", sim.link(), "--raw", "--db", dir / "raw.db"}, base), dir.path());
    ASSERT_EQ(raw.out.size(), 2u) << raw.err;
    EXPECT_NE(raw.out[1].find("ago; value query \"不支持变量\" (variable not supported) | sent "),
              std::string::npos)
        << raw.out[1];
  }
}

// --raw with a terminal for standard output: a line per chunk before the
// poll's line, the bytes as text.
TEST(RawOnATerminal, ShowsALinePerChunk) {
  TempDir dir;
  WriteFile(dir / "replay.txt", kReply + "\n");
  Simulator sim(dir, {"--replay", dir / "replay.txt", "--loop"});
  PseudoTerminal terminal;
  ChildOptions options;
  options.cwd = dir.path();
  options.out_file = terminal.path();
  ChildProcess host({UPS_HOST_PATH, "--port", sim.link(), "--polls", "1", "--raw", "--db",
                     dir / "h.db", "--log", dir / "log"},
                    options);
  // Read what the terminal shows until the record's line.
  std::string shown;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (shown.find("[line]") == std::string::npos ||
         shown.find('\n', shown.find("[line]")) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << shown;
    if (terminal.ReadSome(shown, 1000ms) == PseudoTerminal::Read::kClosed) break;
  }
  EXPECT_EQ(host.Wait(), 0) << host.err();

  std::vector<std::string> lines;
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's own
    if (!IsIdentityLine(line) && !IsSummaryLine(line)) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 3u) << shown;
  const std::string prefix = "ups 1 (" + sim.link() + "): ";
  EXPECT_NE(lines[0].find(prefix + "→ Q1\\r"), std::string::npos) << lines[0];
  std::string received;
  static const std::regex kChunk(R"(: ← \+\d+\.\d ms (.*)$)");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kChunk)) << lines[i];
    received += m[1].str();
  }
  EXPECT_EQ(received, kReply + "\\r");
  EXPECT_NE(lines.back().find(prefix + "[line] input 230.1 V"), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().find(" | sent "), std::string::npos) << "no chunks on the poll's line";
}

}  // namespace
