// megatec-sim: a simulated Megatec UPS on a pseudo-terminal.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_link.h"
#include "sim/event_loop.h"
#include "sim/line_writer.h"
#include "sim/pty_port.h"
#include "sim/replay_file.h"
#include "sim/reply_format.h"
#include "sim/responder.h"
#include "sim/response_log.h"
#include "sim/scenario.h"

namespace {

// Exit statuses: 2 for options or files the user can correct, 1 when the system fails, which is
// also what RunEventLoop returns for a failure of its own.
constexpr int kBadInput = 2;
constexpr int kFailure = 1;

// Filled in by CLI11; a default stands when its option is absent. An empty string means "not
// given", which is why several options refuse an empty value.
struct Options {
  std::string scenario = "normal";
  std::string replay;
  bool loop = false;
  std::uint32_t seed = 1;
  bool fast = false;
  int mains = 230;
  std::string link;
  std::string log;
  std::string info;     // empty: the scenario's
  std::string ratings;  // empty: the mains'
  std::string info_file;     // the answer to I, byte for byte
  std::string ratings_file;  // the answer to F
  std::string mains_cut;  // "N:M": mains away from status poll N to poll M
  double discharge = 0;   // V a cell per second on battery; 0: by polls
};

// "N" or "N:M" (M after N), polls counted from 0.
bool ParseMainsCut(const std::string& text, MainsCut& cut) {
  // "12:20" sets fail_at to 12 and back_at to 20; "12" alone leaves back_at as MainsCut
  // initialised it. "12:" fails on its empty second half, and "20:12" or "12:12" because M must
  // come after N.
  const auto colon = text.find(':');
  const std::string first = text.substr(0, colon);
  const std::string second = colon == std::string::npos ? "" : text.substr(colon + 1);
  const auto whole = [](const std::string& t, long& out) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so stol cannot throw.
    // The digit test also keeps out the signs and leading blanks stol would accept.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    out = std::stol(t);
    return true;
  };
  if (!whole(first, cut.fail_at)) return false;
  if (colon == std::string::npos) return true;
  return whole(second, cut.back_at) && cut.back_at > cut.fail_at;
}

// The answer to I or F an option gives: "none" for silence.
std::optional<std::string> Answer(const std::string& option, const std::string& fallback) {
  if (option.empty()) return fallback;
  if (option == "none") return std::nullopt;
  return option;
}

int Fail(int status, const std::string& message) {
  std::cerr << "megatec-sim: " << message << std::endl;
  return status;
}

// Keeps an error to a single line on stderr: "a\nb\n" becomes "a b".
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Global because a signal handler receives nothing but the signal number. The handler writes to
// [1]; RunEventLoop polls [0] and returns once it becomes readable.
int stop_pipe[2] = {-1, -1};

// Does nothing but write(), which is async-signal-safe. The byte's value carries no meaning; its
// arrival is the message.
void OnStopSignal(int) {
  const char byte = 0;
  // Nothing to do if the pipe is full: a stop is already pending.
  [[maybe_unused]] const ssize_t ignored = ::write(stop_pipe[1], &byte, 1);
}

bool CatchStopSignals() {
  // The pipe has to exist before the handlers that write to it are installed. O_NONBLOCK keeps a
  // handler from hanging when the pipe is full.
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  // A write to a pipe whose reader has gone, such as stdout, then fails with EPIPE instead of
  // killing the process before the link is removed.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // An empty path would quietly turn the option off.
  const CLI::Validator not_empty(
      [](std::string& value) { return value.empty() ? std::string("must not be empty") : ""; }, "",
      "NOT_EMPTY");
  CLI::App app{
      "A simulated Megatec UPS on a pseudo-terminal. Prints the terminal's path as its first "
      "line, then answers the host until SIGINT or SIGTERM.",
      "megatec-sim"};
  app.add_option("--scenario", options.scenario, "How the unit behaves (default normal)")
      ->check(CLI::IsMember({"normal", "outage", "noisy", "silent", "weak-battery",
                             "poor-regulation", "ignores-tests", "never-on-battery"}));
  app.add_option("--mains-cut", options.mains_cut,
                 "Take the mains away at status poll N (from 0) and give them back at poll M, "
                 "as a technician pulls the plug and puts it back")
      ->type_name("N[:M]");
  app.add_option("--discharge", options.discharge,
                 "Run the battery down by the clock, V a cell per second while it carries the "
                 "load (weak-battery: ten times that), instead of a step each poll")
      ->type_name("V")
      ->check(CLI::Range(0.0001, 10.0));
  // Kept in a variable because --loop names it as the option it needs.
  CLI::Option* replay =
      app.add_option("--replay", options.replay,
                     "Answer each Q1 with the next line of FILE, in place of the scenario")
          ->type_name("FILE")
          ->check(not_empty);
  app.add_flag("--loop", options.loop, "Start the replay over after its last line")->needs(replay);
  // Plain decimal digits, as ups-host takes its numbers: CLI11 alone would
  // also take hex and read a leading 0 as octal.
  const CLI::Validator decimal(
      [](std::string& value) {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return (value.empty() ? std::string("an empty value") : value) +
                 " is not a whole number from 0 to 4294967295";
        }
        // Strips leading zeros but keeps one digit: "007" becomes "7", and for "000" the min()
        // stops the erase at two characters, leaving "0".
        value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
        // The length test comes first so that stoull never sees a number too big for it.
        // 4294967296 also has ten digits and is caught by the comparison.
        if (value.size() > 10 || std::stoull(value) > 4294967295ULL) {
          return value + " is not a whole number from 0 to 4294967295";
        }
        return std::string();
      },
      "", "DECIMAL");
  // transform() rather than check(), because the validator rewrites the text and the stripped form
  // is what must be converted.
  app.add_option("--seed", options.seed, "Seed of every random choice, 0 to 4294967295 (default 1)")
      ->type_name("N")
      ->transform(decimal);
  app.add_flag("--fast", options.fast, "Send without the 2400 bit/s pacing");
  app.add_option("--mains", options.mains,
                 "Mains of the model: 230 (50 Hz, default) or 120 (60 Hz)")
      ->check(CLI::IsMember({230, 120}));
  app.add_option("--link", options.link, "Make PATH a symbolic link to the terminal")
      ->type_name("PATH")
      ->check(not_empty);
  app.add_option("--info", options.info,
                 "Answer I with LINE (no carriage return), or none for no answer; default "
                 "\"#VORLA           SIM-<scenario> V1.0      \" (SIM-replay for a replay)")
      ->type_name("LINE|none")
      ->check(not_empty);
  app.add_option("--ratings", options.ratings,
                 "Answer F with LINE, or none for no answer; default \"#230.0 004 12.00 50.0\" "
                 "(120 V mains: \"#120.0 008 12.00 60.0\")")
      ->type_name("LINE|none")
      ->check(not_empty);
  app.add_option("--info-file", options.info_file,
                 "Answer I with the bytes of FILE (one newline at its end dropped)")
      ->type_name("FILE")
      ->check(not_empty)
      ->excludes("--info");
  app.add_option("--ratings-file", options.ratings_file,
                 "Answer F with the bytes of FILE (one newline at its end dropped)")
      ->type_name("FILE")
      ->check(not_empty)
      ->excludes("--ratings");
  app.add_option("--log", options.log, "Append one JSON line per response sent to FILE")
      ->type_name("FILE")
      ->check(not_empty);
  app.footer(
      "Each log line is one JSON object per response sent, e.g.\n"
      "  {\"seq\":1,\"kind\":\"reply\",\"bytes\":\"2832...0d\",\"text\":\"(230.1 ...\"}\n"
      "kind is reply, nocr, garbage, long or other; bytes is every byte sent, in hex.");
  // CallForHelp derives from ParseError, so its handler has to stay first; otherwise --help would
  // end as bad input.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return Fail(kBadInput, OneLine(e.what()) + " (see --help)");
  }

  std::unique_ptr<Scenario> scenario;
  const Mains mains = options.mains == 120 ? Mains::k120V60Hz : Mains::k230V50Hz;
  std::string error;
  // A replay takes the place of the scenario, so --scenario, --mains-cut, --discharge and --seed
  // go unread on this branch.
  if (!options.replay.empty()) {
    std::vector<std::string> lines;
    if (!LoadReplayLines(options.replay, lines, error)) {
      return Fail(kBadInput, "cannot read replay file " + options.replay + ": " + error);
    }
    scenario = MakeReplay(std::move(lines), options.loop);
  } else {
    // The names must match the IsMember list of --scenario: at() below throws for a name accepted
    // there and absent here, so a new scenario belongs in both.
    static const std::map<std::string, ScenarioKind> kKinds = {
        {"normal", ScenarioKind::kNormal},
        {"outage", ScenarioKind::kOutage},
        {"noisy", ScenarioKind::kNoisy},
        {"silent", ScenarioKind::kSilent},
        {"weak-battery", ScenarioKind::kWeakBattery},
        {"poor-regulation", ScenarioKind::kPoorRegulation},
        {"ignores-tests", ScenarioKind::kIgnoresTests},
        {"never-on-battery", ScenarioKind::kNeverOnBattery}};
    MainsCut cut;
    if (!options.mains_cut.empty() && !ParseMainsCut(options.mains_cut, cut)) {
      return Fail(kBadInput, "--mains-cut: " + options.mains_cut +
                                 " is not N or N:M, whole numbers of polls with M after N");
    }
    cut.discharge_per_s = options.discharge;
    scenario = MakeScenario(kKinds.at(options.scenario), mains, options.seed, cut);
  }

  // The model names what the unit does, so a host's log of I tells the
  // scenarios apart.
  const std::string model = "SIM-" + (options.replay.empty() ? options.scenario : "replay");
  std::optional<std::string> info = Answer(options.info, FormatInfoReply(model));
  std::optional<std::string> ratings = Answer(options.ratings, FormatRatingReply(mains));
  // The pairs hold references, so emplace() and the load act directly on info and ratings. A file
  // replaces the default answer; excludes() has already ruled out a LINE or none for the same
  // request.
  for (const auto& [file, answer] :
       {std::pair<const std::string&, std::optional<std::string>&>{options.info_file, info},
        {options.ratings_file, ratings}}) {
    if (file.empty()) continue;
    answer.emplace();
    if (!LoadAnswerFile(file, *answer, error)) {
      return Fail(kBadInput, "cannot read answer file " + file + ": " + error);
    }
  }

  ResponseLog log;
  // Opened before the terminal exists, so a bad log path ends the run before a link is made or a
  // path printed.
  if (!options.log.empty() && !log.Open(options.log, error)) {
    return Fail(kBadInput, "cannot write log file " + options.log + ": " + error);
  }
  // Comes before the link is made: a stop signal from here on waits in the pipe, the loop returns
  // at its first poll, and the link is still removed below.
  if (!CatchStopSignals()) return Fail(kFailure, "cannot set up signal handling");

  PtyPort port;
  if (!port.Open(error)) return Fail(kFailure, "cannot open a pseudo-terminal: " + error);
  if (!options.link.empty() && !PointLink(options.link, port.slave_path(), error)) {
    return Fail(kBadInput, "cannot link " + options.link + ": " + error);
  }

  // The first line tells whoever started us where the unit is; everything is
  // ready by the time it appears.
  std::cout << port.slave_path() << std::endl;

  // The scenario and both answers are moved into the responder, so none of them may be used after
  // this.
  Responder responder(std::move(scenario), mains,
                      IdentityAnswers{std::move(info), std::move(ratings)});
  // A byte time of zero lifts only the pacing between bytes; the quiet time before each chunk
  // still applies.
  LineWriter writer(options.fast ? std::chrono::nanoseconds(0) : LineWriter::kByteTime2400);
  const int status = RunEventLoop(port, responder, log, writer, stop_pipe[0]);
  // Reached whether the loop was stopped or failed, so either way the name does not outlive the
  // terminal it points to.
  if (!options.link.empty()) RemoveLinkIfOurs(options.link, port.slave_path());
  return status;
}
