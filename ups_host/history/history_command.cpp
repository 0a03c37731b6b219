#include "ups_host/history/history_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>

#include "ups_host/history/history_chart.h"
#include "ups_host/history/history_csv.h"
#include "ups_host/history/history_series.h"
#include "ups_host/history/history_svg.h"
#include "ups_host/output/record_format.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/store/history_store.h"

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

// Lines as the run prints them, with the row's data id and stored time.
std::string TextRow(const StoredRecord& row) {
  DecodedRecord r;
  if (row.type_code != kRecordTypeCode || !DecodeRecord(row.record, r)) {
    return row.time + " ups " + std::to_string(row.device_id) + ": record of type " +
           std::to_string(row.type_code) + ": " + LowerHex(row.record) + "\n";
  }
  return row.time + " ups " + std::to_string(row.device_id) + ": " + HumanRecordWords(r) + "\n";
}

std::string JsonRow(const StoredRecord& row) {
  std::string time = row.time;
  if (time.size() > 10 && time[10] == ' ') time[10] = 'T';
  return "{\"type\":" + std::to_string(row.type_code) +
         ",\"data_id\":" + std::to_string(row.device_id) + ",\"time\":" + JsonString(time) +
         ",\"row\":" + std::to_string(row.row) + ",\"record\":\"" + LowerHex(row.record) + "\"" +
         JsonRecordMembers(row.type_code, row.record) + "}\n";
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
        "no history at " + options.db +
        (options.db_default ? " (the default location; --db FILE names another)" : ""));
  }
  try {
    return std::make_unique<HistoryStore>(options.db, HistoryStore::Mode::kReadOnly);
  } catch (const StoreError& e) {
    throw UsageError(e.what());
  }
}

int Plot(const HistoryOptions& options, HistoryStore& store, const HistoryFilter& filter) {
  SeriesBuilder builder(options.plot);
  std::set<std::uint32_t> units;
  store.ForEach(filter, [&](const StoredRecord& row) {
    units.insert(row.device_id);
    builder.Add(row);
    return true;
  });
  if (units.size() > 1) {
    std::string list;
    for (std::uint32_t id : units) list += (list.empty() ? "" : ", ") + std::to_string(id);
    throw UsageError("the history holds units " + list + ": choose one with --data-id N");
  }
  const Series series = builder.Finish();
  if (series.times.empty()) {
    std::cerr << "ups-host: no records to plot in " << options.db << Selection(options)
              << std::endl;
    return 1;
  }
  if (options.svg.empty()) {
    const int error = WriteOut(RenderChart(series, TerminalSize(STDOUT_FILENO)));
    return error == 0 ? 0 : OutputFailed(error);
  }
  const std::string svg = RenderSvg(series);
  const int fd = ::open(options.svg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw UsageError("cannot write " + options.svg + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < svg.size()) {
    const ssize_t n = ::write(fd, svg.data() + done, svg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      std::cerr << "ups-host: cannot write " << options.svg << ": " << std::strerror(error)
                << std::endl;
      return 1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::cerr << "ups-host: cannot write " << options.svg << ": " << std::strerror(errno)
              << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int RunHistory(const HistoryOptions& options) {
  std::unique_ptr<HistoryStore> store = OpenForReading(options);
  HistoryFilter filter;
  filter.since = options.since;
  filter.until = options.until;
  filter.data_id = options.data_id;
  filter.limit = options.limit;
  try {
    if (!options.plot.empty()) return Plot(options, *store, filter);
    // Written in blocks, so that a long history is not one system call a line.
    std::string block;
    if (options.csv) block = CsvHeader() + "\n";
    int error = 0;
    store->ForEach(filter, [&](const StoredRecord& row) {
      block += options.csv ? CsvLine(row) + "\n" : options.json ? JsonRow(row) : TextRow(row);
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
