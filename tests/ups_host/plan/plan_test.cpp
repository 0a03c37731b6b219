// Acceptance plans end to end: ups-host --plan over simulated units, each
// scenario failing the plan its own way (or passing it), with the verdict
// printed, told by the exit status and stored with the run. The plan's
// durations are fractions of a second and the simulator's battery runs
// down in polls, so a whole plan takes a few seconds.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include "tests/support/programs.h"

namespace {

// Mains pulled at status poll 10 (the baseline has at most 4 polls) and
// put back at poll 14; the battery recharges before each test. It runs
// down by the clock (--discharge 0.1: 0.1 V a second, the weak one ten
// times that), so the runtime does not hang on how fast the polls come: a
// sound battery lasts 2.5 s from 2.15 V to battery low at 1.9 V, the weak
// one a quarter of a second (and the poll that shows it). A sound battery
// ends its quick test (two polls after its first) at 2.05 V or more unless
// those take a second.
const char* const kPlan = R"(# the bench's own plan, in seconds
name = "bench acceptance"
expected_runtime = "2s"

[[step]]
kind = "settle"
name = "baseline"
duration = "0.3s"

[[step]]
kind = "prompt"
name = "unplug"
text = "remove the mains plug"
until = "on battery"
limit = "6s"

[[step]]
kind = "prompt"
name = "replug"
text = "restore the mains"
until = "back on line"
limit = "5s"

[[step]]
kind = "recharge"
level = 2.2
duration = "5s"

[[step]]
kind = "quick-test"
start_within = "1s"
limit = "5s"

[[step]]
kind = "recharge"
name = "recharge again"
level = 2.2
duration = "5s"

[[step]]
kind = "until-low"
start_within = "1s"
limit = "20s"

[[criterion]]
kind = "output-voltage"
on = "line"
within_percent = 5
steps = ["baseline", "recharge"]

[[criterion]]
kind = "output-voltage"
on = "battery"
within_percent = 5
steps = ["unplug", "replug", "quick-test", "until-low"]

[[criterion]]
kind = "input-frequency"
within_percent = 2
steps = ["baseline"]

[[criterion]]
kind = "load"
at_most_percent = 80

[[criterion]]
kind = "battery-after-quick-test"
at_least_volts = 2.05

[[criterion]]
kind = "runtime"
at_least = "1.2s"

[[criterion]]
kind = "temperature"
at_most_celsius = 45

[[criterion]]
kind = "no-fault"

[[criterion]]
kind = "line-records"
at_least_percent = 90
)";

const std::vector<std::string> kCut = {"--sim-arg=--mains-cut 10:14", "--sim-arg=--discharge 0.1"};
const std::vector<std::string> kPlanPolls = {"--interval", "0.1", "--timeout", "10"};

// The verdict object of a unit's "verdict" line among the JSON lines.
Json::Value VerdictOf(const std::vector<std::string>& lines, int data_id = 1) {
  for (const std::string& line : lines) {
    const Json::Value json = ParseJsonLine(line);
    if (json["event"].asString() == "verdict" && json["data_id"].asInt() == data_id) {
      return json["verdict"];
    }
  }
  return Json::Value();
}

std::map<std::string, std::string> Results(const Json::Value& verdict) {
  std::map<std::string, std::string> results;
  for (const Json::Value& c : verdict["criteria"])
    results[c["name"].asString()] = c["result"].asString();
  return results;
}

struct PlanCase {
  const char* name;
  const char* scenario;
  bool mains_cut;  // the simulator's mains are pulled and put back
  int status;
  const char* verdict;
  // The criteria whose result the scenario decides ("": either, as the
  // polls came); the others pass (or, after a step that could not run, are
  // not measured).
  std::map<std::string, std::string> decided;
  const char* failed_step;  // "" when every step ran
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanVerdict : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanVerdict, OfEachSimulatedUnit) {
  const PlanCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "plan.toml", kPlan);
  std::vector<std::string> args = {
      "--simulate", c.scenario,        "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast",
      "--plan",     dir / "plan.toml", "--db",          dir / "h.db",     "--json"};
  if (c.mains_cut) args = Concat(args, kCut);
  const HostRun run = RunHost(Concat(args, kPlanPolls), dir.path(), {"TMPDIR=" + dir.path()});
  ASSERT_EQ(run.status, c.status) << run.err;
  const Json::Value verdict = VerdictOf(run.out);
  ASSERT_TRUE(verdict.isObject()) << "no verdict line";
  EXPECT_EQ(verdict["result"].asString(), c.verdict) << verdict.toStyledString();

  // Which step could not run, and that every step after it is said not run.
  bool after_failed = false;
  std::string failed;
  for (const Json::Value& step : verdict["steps"]) {
    const std::string result = step["result"].asString();
    if (after_failed) {
      EXPECT_EQ(result, "not run") << step["name"].asString();
    }
    if (result == "failed") failed = step["name"].asString(), after_failed = true;
    if (!after_failed) {
      EXPECT_EQ(result, "done") << step.toStyledString();
    }
  }
  EXPECT_EQ(failed, c.failed_step) << verdict["ended_early"].asString();

  const auto results = Results(verdict);
  ASSERT_EQ(results.size(), 9u);
  for (const auto& [name, result] : results) {
    const auto decided = c.decided.find(name);
    if (decided != c.decided.end()) {
      if (!decided->second.empty()) {
        EXPECT_EQ(result, decided->second) << name;
      }
    } else {
      EXPECT_NE(result, "fail") << name;
      if (!after_failed) {
        EXPECT_EQ(result, "pass") << name;
      }
    }
  }
  // A fail carries the value measured, the limit and the time it was crossed.
  for (const Json::Value& criterion : verdict["criteria"]) {
    if (criterion["result"].asString() != "fail") continue;
    EXPECT_TRUE(criterion["value"].isNumeric()) << criterion.toStyledString();
    EXPECT_FALSE(criterion["limit"].asString().empty()) << criterion.toStyledString();
    EXPECT_FALSE(criterion["crossed_at"].asString().empty()) << criterion.toStyledString();
  }

  // Stored with the run, as history --runs gives it back.
  const HostRun runs = RunHost({"history", "--runs", "--json", "--db", dir / "h.db"}, dir.path());
  ASSERT_EQ(runs.status, 0) << runs.err;
  ASSERT_EQ(runs.out.size(), 1u);
  const Json::Value stored = ParseJsonLine(runs.out[0])["verdict"];
  EXPECT_EQ(stored["result"].asString(), c.verdict);
  EXPECT_EQ(Results(stored), results);

  // The report opens with it: one row a criterion.
  const HostRun report =
      RunHost({"history", "--report", dir / "r.html", "--db", dir / "h.db"}, dir.path());
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string page = ReadFile(dir / "r.html");
  const auto verdict_at = page.find(std::string("<h2>Verdict: ") + c.verdict + "</h2>");
  EXPECT_LT(verdict_at, page.find("<h2>Identity and ratings</h2>"));
  for (const auto& [name, result] : results) {
    EXPECT_NE(page.find("<td>" + name + "</td>", verdict_at), std::string::npos) << name;
  }
  // The charts shade the steps that ran and draw the plan's limits (the
  // baseline always runs, and with it the output-voltage on line).
  EXPECT_NE(page.find("<rect class=\"step\" data-kind=\"settle\""), std::string::npos);
  EXPECT_NE(page.find("<path class=\"limit plan-limit\" data-field=\"output_voltage\""),
            std::string::npos);
  // So does the SVG chart of the run.
  const HostRun plot = RunHost({"history", "--plot", "output_voltage", "--svg", dir / "c.svg",
                                "--db", dir / "h.db"},
                               dir.path());
  ASSERT_EQ(plot.status, 0) << plot.err;
  const std::string svg = ReadFile(dir / "c.svg");
  EXPECT_NE(svg.find("<rect class=\"step\" data-kind=\"settle\""), std::string::npos);
  EXPECT_NE(svg.find("<path class=\"limit plan-limit\" data-field=\"output_voltage\""),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PlanVerdict,
    ::testing::Values(
        PlanCase{"Healthy", "normal", true, 0, "passed", {}, ""},
        PlanCase{"WeakBattery",
                 "weak-battery",
                 true,
                 3,
                 "failed",
                 {{"runtime", "fail"}, {"battery-after-quick-test", ""}},
                 ""},
        PlanCase{"PoorRegulation",
                 "poor-regulation",
                 true,
                 3,
                 "failed",
                 {{"output-voltage on battery", "fail"}, {"output-voltage on line", "pass"}},
                 ""},
        PlanCase{"IgnoresTests",
                 "ignores-tests",
                 true,
                 4,
                 "incomplete",
                 {{"battery-after-quick-test", "not measured"}, {"runtime", "not measured"}},
                 "quick-test"},
        // Its mains pulled, the unit's flags never show it on battery.
        PlanCase{"NeverOnBattery",
                 "never-on-battery",
                 true,
                 4,
                 "incomplete",
                 {{"output-voltage on battery", "not measured"}, {"runtime", "not measured"}},
                 "unplug"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanRun, SeveralUnitsEachTheirVerdictAndOneTable) {
  TempDir dir;
  WriteFile(dir / "plan.toml", kPlan);
  const HostRun run = RunHost(
      Concat(
          Concat({"--simulate", "normal,poor-regulation", "--sim-program", MEGATEC_SIM_PATH,
                  "--sim-arg=--fast", "--plan", dir / "plan.toml", "--db", dir / "h.db", "--lines"},
                 kCut),
          kPlanPolls),
      dir.path(), {"TMPDIR=" + dir.path()});
  EXPECT_EQ(run.status, 3) << "a unit failed: " << run.err;
  // The closing table: a heading, then one row a unit in data id order.
  std::vector<std::string> table;
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    if (run.out[i] == "plan \"bench acceptance\" on 2 units:") {
      table.assign(run.out.begin() + static_cast<long>(i) + 1, run.out.end());
    }
  }
  ASSERT_EQ(table.size(), 3u) << "no closing table";
  EXPECT_EQ(table[0].find("  unit "), 0u) << table[0];
  EXPECT_NE(table[1].find("ups 1 (normal)"), std::string::npos) << table[1];
  EXPECT_NE(table[1].find("passed"), std::string::npos) << table[1];
  EXPECT_NE(table[2].find("ups 2 (poor-regulation)"), std::string::npos) << table[2];
  EXPECT_NE(table[2].find(" failed "), std::string::npos) << table[2];
  EXPECT_EQ(table[2].substr(table[2].size() - 26), " output-voltage on battery") << table[2];

  // Each unit's verdict is kept with its own run, and each run's report
  // opens with its own.
  const HostRun runs = RunHost({"history", "--runs", "--json", "--db", dir / "h.db"}, dir.path());
  ASSERT_EQ(runs.status, 0) << runs.err;
  ASSERT_EQ(runs.out.size(), 2u);
  const std::map<std::string, std::string> verdicts = {{"normal", "passed"},
                                                       {"poor-regulation", "failed"}};
  for (const std::string& line : runs.out) {
    const Json::Value run_json = ParseJsonLine(line);
    const std::string verdict = verdicts.at(run_json["scenario"].asString());
    EXPECT_EQ(run_json["verdict"]["result"].asString(), verdict) << line;
    const std::string page = dir / ("r" + run_json["run"].asString() + ".html");
    const HostRun report = RunHost(
        {"history", "--report", page, "--run", run_json["run"].asString(), "--db", dir / "h.db"},
        dir.path());
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_NE(ReadFile(page).find("<h2>Verdict: " + verdict + "</h2>"), std::string::npos)
        << run_json["scenario"].asString();
  }
}

// The technician's answers to prompts, as a script writes them to the
// --control FIFO: "done" ends a prompt as answered, "skip" skips it.
TEST(PlanRun, PromptsAnsweredThroughTheControlFifo) {
  TempDir dir;
  WriteFile(dir / "plan.toml", R"(name = "answers"
[[step]]
kind = "prompt"
name = "first"
text = "remove the mains plug"
until = "on battery"
limit = "60s"
[[step]]
kind = "prompt"
name = "second"
text = "remove the mains plug again"
until = "on battery"
limit = "60s"
[[criterion]]
kind = "line-records"
at_least_percent = 50
steps = ["first"]
[[criterion]]
kind = "no-fault"
)");
  const std::string fifo = dir / "control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Simulator sim(dir, {});
  Process host(
      {UPS_HOST_PATH, "--port", sim.link(), "--json", "--interval", "0.05", "--timeout", "10",
       "--control", fifo, "--plan", dir / "plan.toml", "--db", dir / "h.db", "--log", dir / "log"},
      dir.path());
  const auto send = [&fifo](const std::string& line) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return whole;
  };
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("event":"plan prompt".*"step":"first")")))
      << host.err();
  ASSERT_TRUE(send("1 done\n"));
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("event":"plan prompt".*"step":"second")")))
      << host.err();
  ASSERT_TRUE(send("skip\n"));
  EXPECT_EQ(host.Wait(), 4) << "a skipped step leaves the verdict incomplete\n" << host.err();
  const Json::Value verdict = VerdictOf(host.OutLines());
  ASSERT_TRUE(verdict.isObject()) << "no verdict";
  EXPECT_EQ(verdict["steps"][0]["result"].asString(), "done");
  EXPECT_EQ(verdict["steps"][0]["words"].asString(),
            "answered done by the technician; the flags did not show on battery");
  EXPECT_EQ(verdict["steps"][1]["result"].asString(), "skipped");
  EXPECT_EQ(Results(verdict), (std::map<std::string, std::string>{{"line-records", "pass"},
                                                                  {"no-fault", "not measured"}}));
}

// A battery test the plan leaves under way, however it is left, gets CT,
// and the simulator logs that it did; the flags of the reply after it show
// the test over.
struct Leaving {
  const char* name;
  int signal;         // sent to ups-host once the flags show the test; 0: none
  bool freeze;        // the simulator stops answering until the step failed
  const char* limit;  // the until-low step's
  int status;
  int polls = -1;  // --polls; -1: none
};

void PrintTo(const Leaving& c, std::ostream* os) { *os << c.name; }

class PlanCancel : public ::testing::TestWithParam<Leaving> {};

TEST_P(PlanCancel, TheUnitGetsCT) {
  const Leaving& c = GetParam();
  TempDir dir;
  WriteFile(dir / "plan.toml", std::string("name = \"c\"\n[[step]]\nkind = \"until-low\"\n") +
                                   "start_within = \"0.5s\"\nlimit = \"" + c.limit +
                                   "\"\n[[criterion]]\nkind = \"no-fault\"\n");
  Simulator sim(dir, {});
  std::vector<std::string> args = {
      UPS_HOST_PATH, "--port", sim.link(),        "--json", "--interval", "0.1",   "--timeout",
      "0.2",         "--plan", dir / "plan.toml", "--db",   dir / "h.db", "--log", dir / "log"};
  if (c.polls > 0) args = Concat(args, {"--polls", std::to_string(c.polls)});
  Process host(args, dir.path());
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("event":"test started")"))) << host.err();
  if (c.signal != 0) host.Signal(c.signal);
  if (c.freeze) {
    sim.process().Signal(SIGSTOP);
    const bool failed =
        host.ReadLineMatching(std::regex(R"("event":"plan step failed")")).has_value();
    sim.process().Signal(SIGCONT);
    ASSERT_TRUE(failed) << host.err();
  }
  EXPECT_EQ(host.Wait(), c.status) << host.err();
  const Json::Value verdict = VerdictOf(host.OutLines());
  const std::string words = verdict["steps"][0]["words"].asString();
  const std::string cancelled = "; the test was cancelled: the flags showed it over after CT";
  ASSERT_GT(words.size(), cancelled.size()) << words;
  EXPECT_EQ(words.substr(words.size() - cancelled.size()), cancelled) << words;

  // Kept with the run as it was said.
  const HostRun runs = RunHost({"history", "--runs", "--json", "--db", dir / "h.db"}, dir.path());
  ASSERT_EQ(runs.out.size(), 1u) << runs.err;
  EXPECT_EQ(ParseJsonLine(runs.out[0])["verdict"]["steps"][0]["words"].asString(), words);

  const std::vector<std::string> commands = sim.Commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands.front(), "TL");
  EXPECT_EQ(commands.back(), "CT");
  const std::vector<Simulator::Response> replies = sim.Responses();
  ASSERT_FALSE(replies.empty());
  const std::string last = replies.back().text;
  ASSERT_EQ(last.size(), 46u) << last;
  EXPECT_EQ(last[38 + 7 - 2], '0') << "the test flag of the last reply: " << last;
}

INSTANTIATE_TEST_SUITE_P(Ways, PlanCancel,
                         ::testing::Values(Leaving{"Interrupted", SIGINT, false, "60s", 4},
                                           Leaving{"Terminated", SIGTERM, false, "60s", 4},
                                           Leaving{"HungUp", SIGHUP, false, "60s", 4},
                                           Leaving{"LimitPassed", 0, false, "0.5s", 0},
                                           Leaving{"PollsDone", 0, false, "60s", 4, 8},
                                           Leaving{"LineLostThenBack", 0, true, "60s", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadPlan {
  const char* name;
  const char* text;
  const char* error;  // what standard error says, after "plan <file>"
};

void PrintTo(const BadPlan& c, std::ostream* os) { *os << c.name; }

class PlanRefused : public ::testing::TestWithParam<BadPlan> {};

// Refused before the store is made or any unit is opened.
TEST_P(PlanRefused, BeforeAnythingIsSent) {
  const BadPlan& c = GetParam();
  TempDir dir;
  if (c.text != nullptr) {
    WriteFile(dir / "plan.toml", c.text);
  } else {
    std::filesystem::create_directory(dir / "plan.toml");
  }
  Simulator sim(dir, {});
  const HostRun run = RunHost(
      {"--port", sim.link(), "--plan", dir / "plan.toml", "--db", dir / "h.db"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("plan " + (dir / "plan.toml") + c.error), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "h.db"));
  EXPECT_TRUE(sim.IdentityAnswers().empty()) << "the unit was asked";
}

INSTANTIATE_TEST_SUITE_P(Files, PlanRefused,
                         ::testing::Values(BadPlan{"NotToml", "name = \"x\"\n[[step]\n", ":2:"},
                                           BadPlan{"UnknownStep",
                                                   "name = \"x\"\n[[step]]\nkind = \"soak\"\n",
                                                   ":3:8: step 1: \"kind\" is \"soak\"; expected"},
                                           BadPlan{"Missing", "", ":1:1: no \"name\" given"},
                                           BadPlan{"NotAFile", nullptr, ": not a file"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
