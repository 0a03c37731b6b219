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

const std::vector<std::string> kScenarios = {"normal", "outage", "noisy", "silent"};

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Each --sim-arg may carry several words ("--seed 7"), split at white space.
std::vector<std::string> SplitWords(const std::vector<std::string>& values) {
  std::vector<std::string> words;
  for (const std::string& value : values) {
    std::istringstream in(value);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// Validators with a plain message; CLI11 prefixes the option's name.
CLI::Validator Seconds() {
  return CLI::Validator(
      [](std::string& text) {
        if (!ParseSeconds(text)) {
          return (text.empty() ? "an empty value" : text) +
                 " is not a number of seconds above 0 and at most 604800";
        }
        return std::string();
      },
      "");
}

CLI::Validator WholeNumber(unsigned long long low, unsigned long long high) {
  return CLI::Validator(
      [low, high](std::string& text) {
        const std::string range = std::to_string(low) + " to " + std::to_string(high);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return text + " is not a whole number from " + range;
        }
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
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
  RunOptions& run = result.run;
  HistoryOptions& history = result.history;

  CLI::App app{
      "Stand-in monitoring host: loads the UPS driver plug-in, polls a serial port,\n"
      "prints every published record and keeps history and cache in SQLite."};
  app.name("ups-host");
  app.footer(
      "Standard output carries only records and \"no reply\" lines; the plug-in's own\n"
      "diagnostic lines go to the log. Exit status: 0 done or stopped by SIGINT/SIGTERM,\n"
      "1 failure while running, 2 bad input.\n"
      "\n"
      "Examples:\n"
      "  ups-host --simulate --interval 1\n"
      "  ups-host --port /dev/ttyUSB0 --json | jq .input_voltage\n"
      "  ups-host history --limit 10");

  auto* port = app.add_option("--port", run.port, "serial device of the UPS, e.g. /dev/ttyUSB0");
  auto* simulate =
      app.add_option("--simulate", run.scenario,
                     "start megatec-sim (beside this program) and poll it; SCENARIO is one of "
                     "normal, outage, noisy, silent")
          ->type_name("[SCENARIO]")
          ->expected(0, 1);
  app.add_option("--sim-arg", run.sim_args,
                 "extra argument for megatec-sim, repeatable, e.g. --sim-arg=--fast "
                 "--sim-arg='--seed 7'")
      ->type_name("ARG")
      ->needs(simulate);
  app.add_option("--sim-program", run.sim_program,
                 "simulator to start (default: megatec-sim beside this program)")
      ->type_name("PATH")
      ->needs(simulate);
  port->excludes(simulate);
  app.add_option("--plugin", run.plugin,
                 "driver plug-in to load (default: vorla_ups_megatec.so beside this program)")
      ->type_name("PATH");
  app.add_option("--data-id", run.data_id, "data id of the device")
      ->check(WholeNumber(0, std::numeric_limits<std::uint32_t>::max()))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--settings", run.settings,
                 "device settings, a JSON object of at most 1 MiB and " +
                     std::to_string(kMostSettingsDepth) + " levels of nesting (default: {})")
      ->type_name("FILE");
  auto* run_db = app.add_option("--db", run.db, "SQLite file of history and cache")
                     ->type_name("FILE")
                     ->capture_default_str();
  auto* run_json = app.add_flag("--json", run.json, "one JSON object per line instead of text");
  app.add_option("--log", run.log, "where diagnostic lines go (default: standard error)")
      ->type_name("FILE");
  app.add_option("--interval", run.interval_s, "seconds between polls, fractions allowed")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(Seconds());
  app.add_option("--timeout", run.timeout_s, "seconds to wait for a reply")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(Seconds());
  app.add_option("--polls", run.polls, "stop after N polls (default: run until stopped)")
      ->type_name("N")
      ->check(WholeNumber(1, std::numeric_limits<long long>::max()));

  CLI::App* history_cmd = app.add_subcommand("history", "print the stored records, oldest first");
  history_cmd->footer(
      "Exit status: 0, or 2 for bad input such as a database that cannot be opened.");
  auto* history_db = history_cmd->add_option("--db", history.db, "SQLite file of history and cache")
                         ->type_name("FILE")
                         ->capture_default_str();
  history_cmd->add_flag("--json", history.json, "one JSON object per line instead of text");
  history_cmd->add_option("--limit", history.limit, "only the last N records")
      ->type_name("N")
      ->check(WholeNumber(0, std::numeric_limits<long long>::max()));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    result.command = CommandLine::Command::kExit;
    return result;
  } catch (const CLI::ParseError& e) {
    throw UsageError(OneLine(e.what()) + " (see ups-host --help)");
  }

  if (history_cmd->parsed()) {
    // Options given before the subcommand's name count too.
    if (history_db->count() == 0 && run_db->count() > 0) history.db = run.db;
    if (run_json->count() > 0) history.json = true;
    result.command = CommandLine::Command::kHistory;
    return result;
  }
  run.simulate = simulate->count() > 0;
  if (run.simulate && !run.scenario.empty() &&
      std::find(kScenarios.begin(), kScenarios.end(), run.scenario) == kScenarios.end()) {
    throw UsageError("--simulate: unknown scenario " + run.scenario +
                     " (normal, outage, noisy, silent)");
  }
  if (!run.simulate && run.port.empty()) {
    throw UsageError("no port given: use --port PATH or --simulate (see ups-host --help)");
  }
  run.sim_args = SplitWords(run.sim_args);
  return result;
}

}  // namespace ups_host
