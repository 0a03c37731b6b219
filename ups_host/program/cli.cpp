/*
 * Turns the argument vector into one CommandLine that says which command to carry out and with
 * what options. Declared options write straight into the result or into local texts while CLI11
 * parses; what CLI11 cannot express is worked out afterwards: defaults, options given before the
 * subcommand's name, time bounds, lists and the commands to send after a first record. The history
 * branch is settled first, then the version request, and only then is a port demanded, so the
 * first two need no unit. Apart from a help request, which prints and returns, bad input leaves as
 * a UsageError.
 */
#include "ups_host/program/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "ups_host/history/history_series.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/program/duration.h"
#include "ups_host/program/host_session.h"
#include "ups_host/store/db_location.h"
#include "ups_host/store/history_time.h"
#include "ups_host/unit/settings.h"
#include "ups_host/unit/unit_command.h"

namespace ups_host {
namespace {

// Trims the end before joining lines, so a closing newline is dropped instead of turning into a
// trailing blank: "a\nb\n" becomes "a b". Text of nothing but newlines and spaces becomes empty.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Each --sim-arg may carry several words ("--seed 7"), split at white space.
std::vector<std::string> SplitWords(const std::vector<std::string>& values) {
  // Extraction skips runs of white space, so a blank value adds no word. Quotes have no meaning
  // here: a word that contains a space cannot be passed on whole.
  std::vector<std::string> words;
  for (const std::string& value : values) {
    std::istringstream in(value);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// The items of a comma list; an empty list or item is refused.
std::vector<std::string> ListItems(const std::string& option, const std::string& text) {
  // The loop below would refuse an empty text as well, but as an empty item; this test gives the
  // plainer message.
  if (text.empty()) throw UsageError(option + ": an empty value is not a list");
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // At the last item there is no comma, and a length of npos makes substr take the rest. For
    // "a,b" the first turn takes one character from 0, the second everything from 2.
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (items.back().empty()) throw UsageError(option + ": an empty item in " + text);
    if (comma == std::string::npos) return items;
    // After a trailing comma start equals the text's length, which substr allows; it yields an
    // empty item and the check above refuses it. So "a," fails, as do ",a" and "a,,b".
    start = comma + 1;
  }
}

// Edits from one name to the other: insertions, deletions, substitutions
// and swaps of two neighbours, one each.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for the empty prefix, so empty names need no special case.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Reaching an empty prefix from i characters takes i deletions; the next loop does the same for
  // insertions. Both must be filled before the main loops read them.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of a deletion, an insertion, and a substitution that is free when the two
      // characters are equal. The three cells read were filled earlier in this row or in the row
      // above.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The test for two or more characters on both sides keeps the look back inside the strings
      // and the table. For "prot" and "port" it matches at i = 3, j = 3 and gives d[1][1] + 1 = 1,
      // where two substitutions would have cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The first option on the command line that none of `commands` knows, named
// with the nearest one they do (the first command's first, on a tie);
// CLI11's own words when there is none.
std::string UnknownArgument(const std::vector<const CLI::App*>& commands, int argc, char** argv,
                            const std::string& fallback) {
  // Long names only, stored with their dashes so that they compare directly with the words typed.
  // They keep the order of `commands`, which is what settles a tie further down.
  std::vector<std::string> known;
  for (const CLI::App* command : commands) {
    for (const CLI::Option* option : command->get_options()) {
      for (const std::string& name : option->get_lnames()) known.push_back("--" + name);
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // By convention a bare "--" ends the options, so nothing after it can be an unknown one.
    if (word == "--") break;
    // Plain words and single-dash options are passed over; when nothing else is wrong with the
    // line, the fallback text reports them.
    if (word.rfind("--", 0) != 0) continue;
    // Cuts "--name=value" down to its name. Without "=" find returns npos and the word stays
    // whole.
    word = word.substr(0, word.find('='));
    if (std::find(known.begin(), known.end(), word) != known.end()) continue;
    std::string nearest;
    // One more than the largest distance still worth suggesting: a third of the word's length with
    // its dashes, but at least 2. "--intervall" has 11 characters, so distances up to 3 pass and
    // "--interval", at 1, is suggested. A word with no name that near gets no suggestion.
    std::size_t best = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const std::string& name : known) {
      const std::size_t distance = EditDistance(word, name);
      // Strictly less, so among equally near names the one listed first stays.
      if (distance < best) best = distance, nearest = name;
    }
    return "unknown option " + word + (nearest.empty() ? "" : "; did you mean " + nearest + "?");
  }
  return fallback;
}

// A value as a message shows it.
std::string Shown(const std::string& text) { return text.empty() ? "an empty value" : text; }

// Validators with a plain message; CLI11 prefixes the option's name. Every
// number option takes the same forms: plain decimal digits, a point for
// durations; no sign, hex, exponent, white space or empty value.
CLI::Validator Seconds() {
  // To CLI11 an empty string returned means the value is accepted, and other text is the reason it
  // is refused. The value itself is left as typed for CLI11 to convert.
  return CLI::Validator(
      [](std::string& text) {
        if (!ParseSeconds(text)) {
          return Shown(text) + " is not a number of seconds above 0 and at most 604800";
        }
        return std::string();
      },
      "");
}

// Rewrites the text, so it has to be attached with transform(): CLI11's check() throws away
// changes a validator makes. "010" goes on as "10" and is read as ten, not eight.
CLI::Validator WholeNumber(unsigned long long low, unsigned long long high) {
  return CLI::Validator(
      [low, high](std::string& text) {
        const auto value = ParseWholeNumber(text, low, high);
        if (!value) {
          return Shown(text) + " is not a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        }
        // CLI11 would read a leading 0 as octal.
        text = std::to_string(*value);
        return std::string();
      },
      "");
}

// The message in Days() spells this limit out in digits, so the two have to be changed together.
constexpr double kMostDays = 36600;

CLI::Validator Days() {
  return CLI::Validator(
      [](std::string& text) {
        if (!ParseDecimal(text, kMostDays)) {
          return Shown(text) + " is not a number of days above 0 and at most 36600";
        }
        return std::string();
      },
      "");
}

// A time bound of the history command in the stored form; empty when the
// option was not given.
std::string TimeBound(const std::string& option, const CLI::Option& given, const std::string& text,
                      Bound bound) {
  // Goes by the option's count, not by its text: an option given with an empty value is an error
  // below, while one not given means no bound.
  if (given.count() == 0) return std::string();
  // The current time is handed in so that a bound such as -30m can be counted back from now. Empty
  // text never reaches the parser.
  const auto parsed = text.empty() ? std::nullopt : ParseTimeBound(text, bound, std::time(nullptr));
  if (!parsed) {
    throw UsageError(option + ": " + Shown(text) +
                     " is not a local time such as 2026-12-18, 2026-12-18T12:00, "
                     "\"2026-12-18 12:00:30\", or a time before now such as -30m, -2h, -1d");
  }
  return *parsed;
}

}  // namespace

// The references below name parts of `result`, so the options bound to them fill the value that is
// returned. The command stays kRun unless a branch changes it. Nothing is opened or polled here.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine result;
  RunOptions& run = result.run;
  HistoryOptions& history = result.history;

  CLI::App app{
      "Stand-in monitoring host: loads the UPS driver plug-in, polls one or more serial\n"
      "ports (one unit each, each on its own thread), prints every poll's outcome and\n"
      "keeps history and cache in SQLite."};
  app.name("ups-host");
  app.footer(
      "Standard output is one event stream: each scheduled poll of each unit ends in\n"
      "one line, a record (marked [line], with the reply's eight status flags, or\n"
      "[cache]) or \"no record\" saying what the line did (silent: no byte; partial:\n"
      "bytes but no carriage return; rejected: a completed line the plug-in did not\n"
      "take, e.g. NAK, an echo, a short reply, an overlong line; port lost), with the\n"
      "age of the last record from the line (the plug-in's value-query reason in JSON\n"
      "and with --raw). A record names each field that is not a plain number. Before\n"
      "its first poll each unit is asked I and F: an identity line. Events are lines\n"
      "of their own, in time order: identity, on battery, back on line, battery low,\n"
      "battery low cleared, ups fault, test started, test ended, shutdown active,\n"
      "bypass/boost on, beeper off (and their ends), command, port lost, port back,\n"
      "lock refused, cache origin (the run and unit the cached record came from),\n"
      "cache of another unit, cache restored, cache refused, alarm, alarm cleared, no\n"
      "valid reading, history pruned, store failed; every run ends with a summary per\n"
      "unit. On a terminal several units are a table updated in place, the events\n"
      "below it (--lines: a line per poll). Every line starts with the time and\n"
      "\"ups <data id> (<scenario or port>):\"; with --json every object has \"data_id\",\n"
      "\"port\" and \"time\", and events an \"event\". A record is printed once it is\n"
      "stored. Standard error carries only the program's own failures; the plug-in's\n"
      "diagnostic lines go to the log (--log). A port another program holds (its lock)\n"
      "is refused.\n"
      "\n"
      "Exit status: 0 when every unit gave at least one record from the line (cached\n"
      "records do not count); 1 when some unit gave none (a last line on standard\n"
      "error names them) or on a failure while running, such as a history write that\n"
      "failed; 2 for bad input (nothing polled). A stop by SIGINT, SIGTERM or SIGHUP\n"
      "(the terminal closed) follows the same rule; after a hang-up a terminal that\n"
      "is gone fails the output, so the status is 1. With --plan: 0 only when every\n"
      "unit passed its plan, 3 when a unit failed a criterion, 4 when a verdict is\n"
      "incomplete (a criterion not measured, a step that could not run); 1 and 2 as\n"
      "above.\n"
      "\n"
      "Devices file: a JSON array of {\"port\": PATH, \"data_id\": N, \"settings\": FILE}.\n"
      "data_id and settings are optional: a unit without data_id takes the one after\n"
      "the unit before it; a relative settings path is taken from the file's folder,\n"
      "and settings may also be an object given in place. --simulate units take data\n"
      "ids from --data-id on, each --sim-arg goes to every simulator.\n"
      "\n"
      "Examples:\n"
      "  ups-host --simulate --interval 1\n"
      "  ups-host --simulate normal,silent,2xoutage --polls 10\n"
      "  ups-host --port /dev/ttyUSB0 --port /dev/ttyUSB1 --data-id 11\n"
      "  ups-host --port /dev/ttyUSB0 --json --raw | jq .\n"
      "  ups-host --port /dev/ttyUSB0 --test until-low --json > discharge.jsonl\n"
      "  ups-host --port /dev/ttyUSB0 --plan docs/examples/acceptance-230v.toml\n"
      "  ups-host history --limit 10");

  // With expected(1) each --port takes just one word, so it does not swallow words that follow;
  // take_all gathers the repeats, in the order given, into run.ports.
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
  // The value may be left out, so whether simulation was asked for is read from the option's count
  // after the parse, not from run.scenario.
  auto* simulate =
      app.add_option("--simulate", run.scenario,
                     "start megatec-sim units (beside this program) and poll them; UNITS is a "
                     "number N of normal units, or a comma list of SCENARIO or NxSCENARIO "
                     "items (normal, outage, noisy, silent, weak-battery, poor-regulation, "
                     "ignores-tests, never-on-battery), e.g. normal,noisy,4xoutage; "
                     "default one normal unit")
          ->type_name("[UNITS]")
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
  // CLI11 makes an exclusion hold both ways, so one call per pair is enough. --port and --devices
  // do not exclude each other and may be given together.
  port->excludes(simulate);
  devices->excludes(simulate);
  app.add_option("--plugin", run.plugin,
                 "driver plug-in to load (default: vorla_ups_megatec.so beside this program)")
      ->type_name("PATH");
  app.add_option("--data-id", run.data_id,
                 "data id of the first unit of --port or --simulate; the next take N+1, N+2, ...")
      ->transform(WholeNumber(0, std::numeric_limits<std::uint32_t>::max()))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--settings", run.settings,
                 "device settings, a JSON object of at most 1 MiB and " +
                     std::to_string(kMostSettingsDepth) + " levels of nesting (default: {})")
      ->type_name("FILE");
  // Worked out once for both commands. It may be empty, in which case the help says what to set
  // instead of showing a path.
  const std::string default_db = DefaultDbPath();
  const std::string default_db_text =
      default_db.empty() ? "none: set XDG_STATE_HOME or HOME" : default_db;
  // default_str changes only what the help shows. The path itself is filled in after the parse,
  // when the count tells a chosen file from the default one.
  auto* run_db = app.add_option("--db", run.db, "SQLite file of history and cache")
                     ->type_name("FILE")
                     ->default_str(default_db_text);
  app.add_option("--keep", run.keep_days,
                 "prune history older than DAYS (fractions allowed) as it goes; default: keep all")
      ->type_name("DAYS")
      ->check(Days());
  app.add_option("--keep-rows", run.keep_rows,
                 "keep only the newest N history rows, pruning as it goes; default: keep all")
      ->type_name("N")
      ->transform(WholeNumber(1, std::numeric_limits<long long>::max()));
  // Kept because history falls back on this option when its own --data-id is absent. The lookup
  // throws for an unknown name, so it must follow the add_option call.
  auto* run_data_id_marker = app.get_option("--data-id");
  auto* run_json = app.add_flag("--json", run.json, "one JSON object per line instead of text");
  app.add_flag("--raw", run.raw,
               "show every exchange: the bytes sent and each chunk received with its offset in "
               "ms from the inquiry, in hex and as escaped text, on the poll's line; on a "
               "terminal a line per chunk (-> Q1\\r, <- +196.0 ms ...) before the poll's line");
  app.add_flag("--lines", run.lines,
               "a line per poll even on a terminal with several units, where the text output "
               "is otherwise a table updated in place with the events below it");
  // The default shown follows the default database; with no such database the help can only name
  // the rule.
  app.add_option("--log", run.log,
                 "where the plug-in's diagnostic lines go, appended; - for standard error "
                 "(default: ups-host.log beside the database)")
      ->type_name("FILE")
      ->default_str(default_db.empty() ? "ups-host.log beside --db"
                                       : LogBesideDatabase(default_db));
  app.add_option("--interval", run.interval_s, "seconds between polls, fractions allowed")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(Seconds());
  app.add_option("--timeout", run.timeout_s, "seconds to wait for a reply")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(Seconds());
  app.add_option("--polls", run.polls,
                 "stop after N scheduled polls of each unit, answered or not, port there or "
                 "not (default: run until stopped)")
      ->type_name("N")
      ->transform(WholeNumber(1, std::numeric_limits<long long>::max()));

  // Battery test and beeper: sent to every unit once its first record from
  // the line is in.
  std::string test_text;
  // Taken as plain text and turned into a command after the parse, where a bad kind gets an error
  // of its own.
  auto* test = app.add_option("--test", test_text,
                              "start a battery test once the first record is in: quick (T, about "
                              "ten seconds), minutes:N (T<N>, N from 1 to 99) or until-low (TL); "
                              "the events say when the unit's flags show it start and end")
                   ->type_name("KIND");
  // This flag and the beeper's are bound to no variable; their counts are read once the parse is
  // over.
  auto* cancel_test = app.add_flag(
      "--cancel-test", "cancel a battery test under way (CT) once the first record is in");
  auto* beeper_toggle =
      app.add_flag("--beeper-toggle", "toggle the unit's beeper (Q) once the first record is in");
  app.add_option("--control", run.control,
                 "read commands while running from FILE, a FIFO (mkfifo), or - for standard "
                 "input, one a line: [DATA_ID] quick|minutes:N|until-low|cancel-test|"
                 "beeper-toggle, and with --plan done|skip (the answer to a prompt); typed on "
                 "the terminal too, when standard input is one. Each unit sends one between "
                 "two polls; eight wait at most")
      ->type_name("FILE");

  auto* plan = app.add_option("--plan", run.plan,
                              "run the acceptance plan FILE (TOML, see the bench page) on every "
                              "unit: its steps in order, then each criterion's pass, fail or "
                              "not measured, and the unit's verdict")
                   ->type_name("FILE");
  // A plan cannot be combined with either test option, but --beeper-toggle stays allowed beside
  // it.
  plan->excludes(test)->excludes(cancel_test);
  auto* version = app.add_flag("--version",
                               "print the versions of ups-host and of the plug-in it loads "
                               "(--plugin, or the one beside it), then stop");

  CLI::App* history_cmd = app.add_subcommand(
      "history", "print the stored records, oldest first, or draw them over time");
  std::string field_names;
  // The separator goes in front of a name, so the first gets none. The line break hangs on the
  // name "input_frequency": renaming or moving that field shifts the break or loses it.
  for (const FieldInfo& f : ChartableFields()) {
    // Two lines of names, to fit a terminal.
    const char* separator = field_names.empty() ? "" : f.name == "input_frequency" ? ",\n  " : ", ";
    field_names += separator + f.name;
  }
  history_cmd->footer(
      "TIME is local: 2026-12-18, 2026-12-18T12:00, \"2026-12-18 12:00:30\", or before now:\n"
      "-30s, -30m, -2h, -1d, -1w. --until of a day or a minute includes all of it.\n"
      "FIELD: " +
      field_names +
      ".\n"
      "Exit status: 0, 1 nothing to plot or a file that fails --check, 2 bad input such\n"
      "as a database that cannot be opened.\n"
      "\n"
      "Examples:\n"
      "  ups-host history --since -1h --data-id 2\n"
      "  ups-host history --csv > history.csv\n"
      "  ups-host history --plot battery_voltage,input_voltage --since -30m\n"
      "  ups-host history --plot battery_voltage --svg discharge.svg\n"
      "  ups-host history --runs\n"
      "  ups-host history --report bench.html --run last");
  // A separate option from the run's --db, bound to its own field; which of the two counts is
  // decided after the parse.
  auto* history_db = history_cmd->add_option("--db", history.db, "SQLite file of history and cache")
                         ->type_name("FILE")
                         ->default_str(default_db_text);
  auto* history_json =
      history_cmd->add_flag("--json", history.json, "one JSON object per line instead of text");
  auto* history_csv =
      history_cmd->add_flag("--csv", history.csv, "CSV with a header line instead of text");
  history_csv->excludes(history_json);
  history_cmd->add_option("--limit", history.limit, "only the last N records of the selection")
      ->type_name("N")
      ->transform(WholeNumber(1, std::numeric_limits<long long>::max()));
  // Raw texts of the two bounds, kept apart from history.since and history.until, which receive
  // the stored form. The later error about their order quotes them as the user typed them.
  std::string since_text;
  std::string until_text;
  auto* since = history_cmd->add_option("--since", since_text, "only records from TIME on")
                    ->type_name("TIME");
  auto* until =
      history_cmd->add_option("--until", until_text, "only records up to TIME")->type_name("TIME");
  // Held in a local so that history.data_id is set only when an id was really given; 0 is a valid
  // id and cannot stand for "none".
  std::uint32_t history_data_id = 0;
  auto* history_data_id_option =
      history_cmd->add_option("--data-id", history_data_id, "only the unit of this data id")
          ->transform(WholeNumber(0, std::numeric_limits<std::uint32_t>::max()))
          ->type_name("N");
  std::string plot_text;
  auto* plot = history_cmd
                   ->add_option("--plot", plot_text,
                                "draw these fields over time in the terminal (one unit)")
                   ->type_name("FIELD[,FIELD...]");
  plot->excludes(history_json)->excludes(history_csv);
  history_cmd->add_option("--svg", history.svg, "with --plot: write the chart as SVG to FILE")
      ->type_name("FILE")
      ->needs(plot);
  history_cmd
      ->add_option("--source", history.source,
                   "only the records from the line, or only those the cache restore published "
                   "and stored again")
      ->type_name("line|cache")
      ->check(CLI::IsMember({"line", "cache"}));
  history_cmd
      ->add_option("--run", history.run,
                   "only the records of bench run N (see --runs), of the last run, or of "
                   "all; default: the unit's last run when --data-id names a unit benched "
                   "more than once, else all")
      ->type_name("N|last|all");
  auto* runs = history_cmd->add_flag("--runs", history.runs,
                                     "list the bench runs (each run of a unit) instead of records");
  history_cmd->add_flag("--with-cache", history.with_cache,
                        "with --plot: draw the records the cache restore published again too, "
                        "which charts leave out");
  auto* report = history_cmd
                     ->add_option("--report", history.report,
                                  "write the HTML report of a bench run (--run, default the last) "
                                  "to FILE: the unit as its title, a plan's verdict and steps, "
                                  "charts (steps shaded, limits drawn), identity, summary, "
                                  "events; self-contained, printable on A4")
                     ->type_name("FILE.html");
  report->excludes(plot)->excludes(runs)->excludes(history_csv)->excludes(history_json);
  history_cmd
      ->add_flag("--check", history.check,
                 "read the whole file through SQLite's quick_check (structure, every page) "
                 "and say whether it passes, instead of showing records")
      ->excludes(plot)
      ->excludes(runs)
      ->excludes(report)
      ->excludes(history_csv)
      ->excludes(history_json);
  runs->excludes(plot)->excludes(history_csv);

  // The order of the handlers matters: CLI11 derives both the help request and the
  // leftover-arguments error from ParseError, so the general handler placed first would catch them
  // too and report help as bad input.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    // exit_code keeps its initial 0, so answering --help counts as success.
    result.command = CommandLine::Command::kExit;
    return result;
  } catch (const CLI::ExtrasError& e) {
    // Searches the raw words, since the parse has just failed. The program's own name in argv[0]
    // is left out.
    const bool history_given =
        std::find(argv + 1, argv + argc, std::string("history")) != argv + argc;
    std::vector<const CLI::App*> commands = {&app};
    // Placed ahead of the main command, so that on a tie the suggestion is an option of history.
    if (history_given) commands.insert(commands.begin(), history_cmd);
    throw UsageError(UnknownArgument(commands, argc, argv, OneLine(e.what())) +
                     " (see ups-host --help)");
  } catch (const CLI::ParseError& e) {
    throw UsageError(OneLine(e.what()) + " (see ups-host --help)");
  }

  // The database is chosen in steps: history's own --db, then one given before the subcommand's
  // name, then the default. db_default is true only when neither option was used.
  if (history_cmd->parsed()) {
    // Options given before the subcommand's name count too.
    if (history_db->count() == 0 && run_db->count() > 0) history.db = run.db;
    history.db_default = history_db->count() == 0 && run_db->count() == 0;
    if (history.db_default) history.db = default_db;
    // A --json before the word "history" lands in the run's options and is carried over here. The
    // exclusion declared on the subcommand sees only its own flags, so the clash with --csv is
    // tested again below.
    if (run_json->count() > 0) history.json = true;
    if (history.json && history.csv)
      throw UsageError("--csv excludes --json (see ups-host --help)");
    if (history.json && !history.plot.empty()) {
      throw UsageError("--plot excludes --json (see ups-host --help)");
    }
    // The subcommand's own id wins over one given before its name. The second test needs the count
    // because run.data_id holds a default: copying it unasked would limit every listing to one
    // unit.
    if (history_data_id_option->count() > 0) {
      history.data_id = history_data_id;
    } else if (run_data_id_marker->count() > 0) {
      history.data_id = run.data_id;
    }
    history.since = TimeBound("--since", *since, since_text, Bound::kSince);
    history.until = TimeBound("--until", *until, until_text, Bound::kUntil);
    if (plot->count() > 0) {
      // Split only when the option was given, since ListItems refuses empty text. The builder made
      // next serves only to check the names and is then dropped.
      history.plot = ListItems("--plot", plot_text);
      // An unknown field is refused here, before the database is opened.
      SeriesBuilder fields(history.plot);
    }
    // The bounds are compared as text, which relies on the stored form sorting in time order.
    // Equal bounds pass, and a missing bound is never compared.
    if (!history.since.empty() && !history.until.empty() && history.since > history.until) {
      throw UsageError("--since " + since_text + " is after --until " + until_text);
    }
    // Returns before the checks for a run, so reading the history needs no port.
    result.command = CommandLine::Command::kHistory;
    return result;
  }
  // Comes ahead of the demand for a port, so --version works alone. With the history subcommand
  // this point is not reached.
  if (version->count() > 0) {
    result.command = CommandLine::Command::kVersion;
    return result;
  }
  // Set before run.db is filled, so later code can still tell the default path from one the user
  // named. The path may remain empty when no default exists.
  run.db_default = run_db->count() == 0;
  if (run.db_default) run.db = default_db;
  run.simulate = simulate->count() > 0;
  // One source of units is enough. The count behind run.simulate lets a bare --simulate pass
  // although it names no scenario.
  if (!run.simulate && run.ports.empty() && run.devices.empty()) {
    throw UsageError(
        "no port given: use --port PATH, --devices FILE or --simulate (see ups-host --help)");
  }
  // Replaces the values with their single words: "--seed 7" and "--fast" become three entries, in
  // the order given.
  run.sim_args = SplitWords(run.sim_args);
  // The commands are queued in a fixed order, whatever the order on the command line: cancel, then
  // test, then beeper. With both test options a running test is therefore cancelled ahead of the
  // new start.
  if (cancel_test->count() > 0) {
    run.after_first_record.push_back(UnitCommand{UnitCommand::Kind::kCancelTest, 0});
  }
  if (test->count() > 0) {
    std::string error;
    // On failure the parser leaves its reason in `error`, and the throw below ends the program's
    // start before a unit is polled.
    const std::optional<UnitCommand> command = ParseUnitCommand(test_text, true, error);
    if (!command) throw UsageError("--test: " + error + " (see ups-host --help)");
    run.after_first_record.push_back(*command);
  }
  if (beeper_toggle->count() > 0) {
    run.after_first_record.push_back(UnitCommand{UnitCommand::Kind::kToggleBeeper, 0});
  }
  return result;
}

}  // namespace ups_host
