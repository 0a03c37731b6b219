/*
 * Turns the program's arguments into one CommandLine value. The options are declared first, each
 * bound to a field of the result, so parsing writes straight into it. Validators refuse bad
 * numbers during the parse, and what depends on several options together is settled afterwards. A
 * request for help is printed here and yields the exit command, while bad input of either kind
 * leaves as a UsageError with a one-line message.
 */
#include "ups_host/cli.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "ups_host/duration.h"
#include "ups_host/settings.h"
#include "ups_host/usage_error.h"

namespace ups_host {
namespace {

// Works on its own copy: trailing line ends and blanks go first, then inner line ends become
// spaces, so "a\nb\n" turns into "a b" with no blank left at the end.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Each --sim-arg may carry several words ("--seed 7"), split at white space.
std::vector<std::string> SplitWords(const std::vector<std::string>& values) {
  // Quotes have no meaning here: {"--seed 7", "--fast"} becomes "--seed", "7", "--fast", and a
  // value of blanks alone adds no word.
  std::vector<std::string> words;
  for (const std::string& value : values) {
    std::istringstream in(value);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// Validators with a plain message; CLI11 prefixes the option's name.
CLI::Validator Seconds() {
  // CLI11 takes an empty string from a validator as acceptance and any other text as the error
  // message.
  return CLI::Validator(
      [](std::string& text) {
        if (!ParseSeconds(text)) {
          // An empty value would leave the message without a subject, so it is named in words.
          return (text.empty() ? "an empty value" : text) +
                 " is not a number of seconds above 0 and at most 604800";
        }
        return std::string();
      },
      "");
}

// The bounds are inclusive. The lambda copies them because CLI11 keeps and runs it after this
// function has returned.
CLI::Validator WholeNumber(unsigned long long low, unsigned long long high) {
  return CLI::Validator(
      [low, high](std::string& text) {
        const std::string range = std::to_string(low) + " to " + std::to_string(high);
        // strtoull would accept leading blanks and a sign, and would turn "-1" into a huge
        // positive number, so anything but digits is refused first. The empty text needs its own
        // test, since it contains no wrong character.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return text + " is not a whole number from " + range;
        }
        // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
        // make a good number look too large.
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        // ERANGE catches what does not fit the type, such as 18446744073709551616. The comparisons
        // catch what fits but lies outside the bounds, such as 0 for --polls.
        if (errno == ERANGE || value < low || value > high) {
          return text + " is not a whole number from " + range;
        }
        return std::string();
      },
      "");
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine result;
  // The options below hold references to these fields, so result is declared before the parser and
  // outlives it.
  RunOptions& run = result.run;
  HistoryOptions& history = result.history;

  CLI::App app{
      "Stand-in monitoring host: loads the UPS driver plug-in, polls one or more serial\n"
      "ports (one unit each, each on its own thread), prints every poll's outcome and\n"
      "keeps history and cache in SQLite."};
  // With a fixed name, the help does not depend on the path the program was started by.
  app.name("ups-host");
  app.footer(
      "Standard output is one event stream: each poll of each unit ends in one line (a\n"
      "record, marked [line] or [cache], or \"no record\" with what the line did:\n"
      "silent, partial, rejected, port lost), and events (port lost, port back, lock\n"
      "refused, cache restored, alarm, alarm cleared, no valid reading, history pruned,\n"
      "store failed) are lines of their own, in time order. Every line starts with the\n"
      "time and \"ups <data id>:\"; with --json every object has \"data_id\" and \"time\".\n"
      "Standard error carries only the program's own failures; the plug-in's diagnostic\n"
      "lines go to the log. A port another program holds (its lock) is refused.\n"
      "\n"
      "Exit status: 0 when every unit gave at least one record from the line (cached\n"
      "records do not count), also when stopped by SIGINT/SIGTERM; 1 when some unit gave\n"
      "none (a last line on standard error names them), or a failure while running such\n"
      "as a history write that failed; 2 bad input (nothing polled).\n"
      "\n"
      "Devices file: a JSON array of {\"port\": PATH, \"data_id\": N, \"settings\": FILE},\n"
      "data_id and settings optional; a relative settings path is taken from the\n"
      "file's folder, and settings may also be an object given in place.\n"
      "\n"
      "Examples:\n"
      "  ups-host --simulate --interval 1\n"
      "  ups-host --simulate normal,silent,2xoutage --polls 10\n"
      "  ups-host --port /dev/ttyUSB0 --port /dev/ttyUSB1 --data-id 11\n"
      "  ups-host --port /dev/ttyUSB0 --json --raw | jq .\n"
      "  ups-host history --limit 10");

  // Each --port takes exactly one value, so a following word such as a subcommand is not swallowed
  // as another port; take_all gathers the values of repeated options in order.
  auto* port = app.add_option("--port", run.ports,
                              "serial device of a UPS, e.g. /dev/ttyUSB0; repeatable, one unit "
                              "each, with data ids from --data-id on")
                   ->type_name("PATH")
                   ->expected(1)
                   ->take_all();
  auto* devices =
      app.add_option("--devices", run.devices,
                     "JSON file of units, each with its port, data id and settings (see below)")
          ->type_name("FILE");
  // The value may be left out, so a bare --simulate is valid. Whether it was given is therefore
  // read from its count after the parse.
  auto* simulate =
      app.add_option("--simulate", run.scenario,
                     "start megatec-sim units (beside this program) and poll them; SPEC is a "
                     "number N of normal units, or a comma list of SCENARIO or NxSCENARIO "
                     "items (normal, outage, noisy, silent), e.g. normal,noisy,4xoutage; "
                     "default one normal unit")
          ->type_name("[SPEC]")
          ->expected(0, 1);
  // Values that begin with dashes are written with an equals sign, as otherwise the parser would
  // read them as options of this program. needs() refuses the option when --simulate is absent.
  app.add_option("--sim-arg", run.sim_args,
                 "extra argument for megatec-sim, repeatable, e.g. --sim-arg=--fast "
                 "--sim-arg='--seed 7'")
      ->type_name("ARG")
      ->needs(simulate);
  app.add_option("--sim-program", run.sim_program,
                 "simulator to start (default: megatec-sim beside this program)")
      ->type_name("PATH")
      ->needs(simulate);
  // Simulated units cannot be mixed with real ones, but --port and --devices do not exclude each
  // other and may be given together.
  port->excludes(simulate);
  devices->excludes(simulate);
  app.add_option("--plugin", run.plugin,
                 "driver plug-in to load (default: vorla_ups_megatec.so beside this program)")
      ->type_name("PATH");
  // Checked against the 32-bit range before conversion: 4294967295 is accepted, 4294967296 is
  // refused.
  app.add_option("--data-id", run.data_id,
                 "data id of the first unit of --port or --simulate; the next take N+1, N+2, ...")
      ->check(WholeNumber(0, std::numeric_limits<std::uint32_t>::max()))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--settings", run.settings,
                 "device settings, a JSON object of at most 1 MiB and " +
                     std::to_string(kMostSettingsDepth) + " levels of nesting (default: {})")
      ->type_name("FILE");
  // This pointer and the one for --json are kept because the history subcommand later asks whether
  // the options were given before its name.
  auto* run_db = app.add_option("--db", run.db, "SQLite file of history and cache")
                     ->type_name("FILE")
                     ->capture_default_str();
  auto* run_json = app.add_flag("--json", run.json, "one JSON object per line instead of text");
  app.add_flag("--raw", run.raw,
               "show every exchange: the bytes sent and each chunk received with its offset in "
               "ms from the inquiry, in hex and as escaped text, on the poll's line");
  app.add_option("--log", run.log, "where diagnostic lines go (default: standard error)")
      ->type_name("FILE");
  // The default in the help is taken from the field as it stands here, so the options struct
  // remains the one place that sets it.
  app.add_option("--interval", run.interval_s, "seconds between polls, fractions allowed")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(Seconds());
  app.add_option("--timeout", run.timeout_s, "seconds to wait for a reply")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(Seconds());
  // Zero is refused, so polling without end is asked for by leaving the option out, not by a
  // special number.
  app.add_option("--polls", run.polls,
                 "stop after N scheduled polls of each unit, answered or not, port there or "
                 "not (default: run until stopped)")
      ->type_name("N")
      ->check(WholeNumber(1, std::numeric_limits<long long>::max()));

  // The subcommand has its own --db and --json, which write to the history fields and not to those
  // of a polling run.
  CLI::App* history_cmd = app.add_subcommand("history", "print the stored records, oldest first");
  history_cmd->footer(
      "Exit status: 0, or 2 for bad input such as a database that cannot be opened.");
  auto* history_db = history_cmd->add_option("--db", history.db, "SQLite file of history and cache")
                         ->type_name("FILE")
                         ->capture_default_str();
  history_cmd->add_flag("--json", history.json, "one JSON object per line instead of text");
  // Unlike --polls, a limit of 0 is accepted.
  history_cmd->add_option("--limit", history.limit, "only the last N records")
      ->type_name("N")
      ->check(WholeNumber(0, std::numeric_limits<long long>::max()));

  // The help request is itself a kind of ParseError in CLI11, so its handler must come first; in
  // the other order --help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    result.command = CommandLine::Command::kExit;
    return result;
  } catch (const CLI::ParseError& e) {
    throw UsageError(OneLine(e.what()) + " (see ups-host --help)");
  }

  // The subcommand's own --db wins: "--db a.db history" reads a.db, while "--db a.db history --db
  // b.db" reads b.db. This branch returns before the port check, so history needs no port.
  if (history_cmd->parsed()) {
    // Options given before the subcommand's name count too.
    if (history_db->count() == 0 && run_db->count() > 0) history.db = run.db;
    // A flag can only be switched on, so --json on either side of the subcommand's name is enough.
    if (run_json->count() > 0) history.json = true;
    result.command = CommandLine::Command::kHistory;
    return result;
  }
  // Counted rather than judged by run.scenario, because --simulate may come without a text.
  run.simulate = simulate->count() > 0;
  // Any one of three options is enough, which no single option can be marked as required for, so
  // it is checked once all values are in.
  if (!run.simulate && run.ports.empty() && run.devices.empty()) {
    throw UsageError(
        "no port given: use --port PATH, --devices FILE or --simulate (see ups-host --help)");
  }
  // Done after the parse, which fills the list; until then each entry is still one whole --sim-arg
  // value.
  run.sim_args = SplitWords(run.sim_args);
  return result;
}

}  // namespace ups_host
