#include "ups_host/history/history_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "ups_host/history/history_chart.h"
#include "ups_host/history/history_csv.h"
#include "ups_host/history/history_report.h"
#include "ups_host/history/history_runs.h"
#include "ups_host/history/history_series.h"
#include "ups_host/history/history_svg.h"
#include "ups_host/output/output.h"
#include "ups_host/output/reading.h"
#include "ups_host/output/record_format.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/store/history_store.h"
#include "ups_host/store/output_file.h"

namespace ups_host {
namespace {

// Whole writes to standard output; the errno value of a failed one, else 0.
int WriteOut(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? errno : EIO;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The end of a listing whose output failed: a reader that went away ends
// it quietly, by SIGPIPE as it ends other programs of a pipeline; any
// other failure is told, with exit status 1.
int OutputFailed(int error) {
  if (error == EPIPE) {
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
  }
  std::cerr << "ups-host: cannot write standard output (" << std::strerror(error) << ")"
            << std::endl;
  return 1;
}

// Lines as the run prints them, with the row's stored time, the unit named
// as the run's lines named it (its data id, and the scenario or port of
// the run the row came in: `label`, empty for a row kept without a run),
// the source and, for a row from the line, its flags and fields that were
// not numbers.
std::string TextRow(const StoredRecord& row, const std::string& label) {
  const std::string head = row.time + " ups " + std::to_string(row.device_id) +
                           (label.empty() ? "" : " (" + label + ")") + ": " +
                           (row.source.empty() ? "" : "[" + row.source + "] ");
  bool note_read = true;
  const Reading reading =
      ReadStored(row.type_code, row.record, row.source, row.status_bits, row.note, &note_read);
  std::string line = head + ReadingWords(reading);
  // A row of a host that wrote its notes otherwise: shown as it is.
  if (!note_read) line += "; note " + JsonString(row.note);
  return line + "\n";
}

std::string JsonOrNull(const std::string& text) {
  return text.empty() ? std::string("null") : JsonString(text);
}

std::string JsonRow(const StoredRecord& row) {
  const std::string time = JsonTimeOfText(row.time);
  bool note_read = true;
  const Reading reading =
      ReadStored(row.type_code, row.record, row.source, row.status_bits, row.note, &note_read);
  return "{\"type\":" + std::to_string(row.type_code) +
         ",\"data_id\":" + std::to_string(row.device_id) + ",\"time\":" + JsonString(time) +
         ",\"row\":" + std::to_string(row.row) + ",\"source\":" + JsonOrNull(row.source) +
         ",\"run\":" + (row.run_id > 0 ? std::to_string(row.run_id) : "null") +
         ",\"status_bits\":" + JsonOrNull(row.status_bits) +
         // Known only for a row from the line of a host that kept notes.
         ",\"suspect\":" +
         (!note_read                                        ? JsonString(row.note)
          : row.source != "line" && reading.suspect.empty() ? std::string("null")
                                                            : SuspectJson(reading.suspect)) +
         ",\"record\":\"" + LowerHex(row.record) + "\"" + ReadingJsonMembers(reading) + "}\n";
}

// A whole file written, or the reason it could not be; a file that cannot
// be made is bad input, named as `what` ("SVG file").
std::string WriteWhole(const std::string& path, const std::string& text, const char* what) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw UsageError(std::string("cannot write ") + what + " " + path + ": " +
                     std::strerror(errno));
  }
  MarkInUse(fd);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return std::strerror(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::strerror(errno);
  return std::string();
}

std::string Selection(const HistoryOptions& options) {
  std::string text;
  if (options.data_id) text += " of ups " + std::to_string(*options.data_id);
  if (!options.since.empty()) text += " since " + options.since;
  if (!options.until.empty()) text += " until " + options.until;
  return text;
}

std::unique_ptr<HistoryStore> OpenForReading(const HistoryOptions& options) {
  if (options.db_default && options.db.empty()) {
    throw UsageError("no --db given and no default location: set XDG_STATE_HOME or HOME");
  }
  struct stat st {};
  // An empty name goes on to the store, which says why it is refused.
  if (!options.db.empty() && ::stat(options.db.c_str(), &st) != 0 && errno == ENOENT) {
    throw UsageError(
        "no history database at " + options.db +
        (options.db_default ? " (the default location; --db FILE names another)" : ""));
  }
  try {
    return std::make_unique<HistoryStore>(options.db, HistoryStore::Mode::kReadOnly);
  } catch (const StoreError& e) {
    throw UsageError(e.what());
  }
}

// The limits to draw across a chart of the records of `runs`: those their
// settings gave, when the runs agree on them (none else, and none for rows
// kept without a run).
std::vector<ChartLimit> PlottedLimits(HistoryStore& store, const std::set<std::int64_t>& runs) {
  std::optional<std::vector<ChartLimit>> agreed;
  for (const BenchRun& run : store.Runs()) {
    if (runs.count(run.id) == 0) continue;
    std::vector<ChartLimit> limits = RunLimits(run);
    const auto same = [](const ChartLimit& a, const ChartLimit& b) {
      return a.field == b.field && a.which == b.which && a.value == b.value;
    };
    if (agreed && !std::equal(agreed->begin(), agreed->end(), limits.begin(), limits.end(), same)) {
      return {};
    }
    agreed = std::move(limits);
  }
  if (runs.count(0) != 0 || !agreed) return {};
  return *agreed;
}

// The ratings the value axes are centred on: those the units of `runs`
// told, when they agree (none else, and none for rows kept without a run).
AxisRatings PlottedRatings(HistoryStore& store, const std::set<std::int64_t>& runs) {
  std::optional<AxisRatings> agreed;
  if (runs.count(0) != 0) return {};
  for (const BenchRun& run : store.Runs()) {
    if (runs.count(run.id) == 0) continue;
    const AxisRatings ratings{run.rated_voltage, run.rated_battery_voltage, run.rated_frequency};
    if (agreed && (agreed->voltage != ratings.voltage ||
                   agreed->battery_voltage != ratings.battery_voltage ||
                   agreed->frequency != ratings.frequency)) {
      return {};
    }
    agreed = ratings;
  }
  return agreed.value_or(AxisRatings{});
}

int Plot(const HistoryOptions& options, HistoryStore& store, const HistoryFilter& filter) {
  // Read in as many buckets as the chart has pixel columns. A restored
  // record is no reading of its time: left out unless asked for.
  const ChartSize size = TerminalSize(STDOUT_FILENO);
  std::set<std::int64_t> runs;
  const Series series = ReadSeries(store, filter, options.plot,
                                   options.svg.empty() ? ChartPixelColumns(size) : kSvgPlotColumns,
                                   options.with_cache, nullptr, &runs);
  if (series.times.empty()) {
    std::cerr << "ups-host: no records to plot in " << options.db << Selection(options)
              << std::endl;
    return 1;
  }
  const AxisRatings ratings = PlottedRatings(store, runs);
  if (options.svg.empty()) {
    const int error = WriteOut(RenderChart(series, size, ratings));
    return error == 0 ? 0 : OutputFailed(error);
  }
  // The records of one run of a plan: its steps shaded, its limits drawn.
  std::vector<ChartLimit> limits = PlottedLimits(store, runs);
  std::vector<ChartStep> steps;
  if (runs.size() == 1 && *runs.begin() != 0) {
    if (const auto verdict = store.Verdict(*runs.begin())) ReadPlan(*verdict, steps, limits);
  }
  const std::string failed =
      WriteWhole(options.svg, RenderSvg(series, limits, ratings, steps), "SVG file");
  if (!failed.empty()) {
    std::cerr << "ups-host: cannot write " << options.svg << ": " << failed << std::endl;
    return 1;
  }
  return 0;
}

int ListRuns(const HistoryOptions& options, HistoryStore& store) {
  std::string block;
  for (const BenchRun& run : store.Runs(options.data_id)) {
    const std::optional<StoredVerdict> verdict = store.Verdict(run.id);
    block += (options.json ? RunJson(run, verdict) : RunLine(run, verdict)) + "\n";
  }
  if (block.empty()) {
    std::cerr << "ups-host: no bench runs in " << options.db << Selection(options)
              << (store.Runs().empty() ? " (a history of an earlier version keeps none)" : "")
              << std::endl;
    return 1;
  }
  const int error = WriteOut(block);
  return error == 0 ? 0 : OutputFailed(error);
}

int Report(const HistoryOptions& options, HistoryStore& store) {
  const std::optional<BenchRun> run = ChooseRun(
      store, options.run.empty() || options.run == "all" ? "last" : options.run, options.data_id);
  const std::string failed =
      WriteWhole(options.report, RenderReport(BuildReport(store, *run)), "report");
  if (!failed.empty()) {
    std::cerr << "ups-host: cannot write " << options.report << ": " << failed << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int RunHistory(const HistoryOptions& options) {
  // Before anything is read or written: no output over the history itself
  // or over a file a running host has open.
  try {
    RefuseOutputOverStore(STDOUT_FILENO, "standard output", options.db);
    for (const std::string* file : {&options.report, &options.svg}) {
      if (!file->empty()) RefuseOutputOverStore(*file, options.db);
    }
  } catch (const StoreError& e) {
    throw UsageError(e.what());
  }
  MarkInUse(STDOUT_FILENO);
  std::unique_ptr<HistoryStore> store = OpenForReading(options);
  for (const std::string& note : store->notes()) std::cerr << "ups-host: " << note << std::endl;
  HistoryFilter filter;
  filter.since = options.since;
  filter.until = options.until;
  filter.data_id = options.data_id;
  filter.limit = options.limit;
  filter.source = options.source;
  try {
    if (options.check) {
      const std::string problem = store->IntegrityProblem();
      if (!problem.empty()) {
        std::cerr << "ups-host: " << problem << std::endl;
        return 1;
      }
      const int error = WriteOut(options.db + ": passes SQLite's quick_check\n");
      return error == 0 ? 0 : OutputFailed(error);
    }
    if (options.runs) return ListRuns(options, *store);
    if (!options.report.empty()) return Report(options, *store);
    // A unit benched again shows its last run unless another is asked for.
    std::string choice = options.run;
    if (choice.empty() && options.data_id && store->Runs(options.data_id).size() > 1) {
      choice = "last";
    }
    if (const auto run = ChooseRun(*store, choice, options.data_id)) filter.run_id = run->id;
    if (!options.plot.empty()) return Plot(options, *store, filter);
    // Written in blocks, so that a long history is not one system call a line.
    std::string block;
    if (options.csv) block = CsvHeader() + "\n";
    std::map<std::int64_t, std::string> labels;
    if (!options.csv && !options.json) {
      for (const BenchRun& run : store->Runs()) labels[run.id] = UnitLabel(run.port, run.scenario);
    }
    int error = 0;
    store->ForEach(filter, [&](const StoredRecord& row) {
      const auto label = labels.find(row.run_id);
      block += options.csv    ? CsvLine(row) + "\n"
               : options.json ? JsonRow(row)
                              : TextRow(row, label == labels.end() ? "" : label->second);
      if (block.size() >= 65536) {
        error = WriteOut(block);
        block.clear();
      }
      return error == 0;  // output that failed ends the listing
    });
    if (error == 0) error = WriteOut(block);
    if (error != 0) return OutputFailed(error);
  } catch (const StoreError& e) {
    std::cerr << "ups-host: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace ups_host
