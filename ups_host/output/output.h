// Room output/: what the host prints (the event stream, record lines, status
// flags, usage errors). Uses no other room.
//
// The host's standard output: one event stream of records, polls without a
// record and events, shared by every unit's thread. Each line is one unit's,
// tagged with its data id, and goes out in one write, so that lines of two
// units never mix and the stream stays machine-readable.
//
// Text: "YYYY-MM-DD HH:MM:SS ups <data id> (<label>): <words>", the label
//       being the unit's scenario or its port (without "/dev/")
// JSON: one object per line with "data_id", "port" (and "scenario" for a
//       simulated unit) and "time" (local time, ISO 8601 with the UTC offset), and
//       "event" unless the line is a record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ups_host/output/reading.h"
#include "ups_host/output/record_format.h"
#include "ups_host/output/run_summary.h"
#include "ups_host/output/shown_text.h"
#include "ups_host/output/status_bits.h"
#include "ups_host/output/unit_table.h"

namespace ups_host {

// What a poll saw on the line: the inquiry and every chunk read, with its
// offset from the inquiry. Kept for --raw and for the poll's closing line.
struct LineExchange {
  struct Chunk {
    double ms = 0;  // after the inquiry went out
    std::string bytes;
  };
  std::string sent;
  std::vector<Chunk> chunks;  // only with --raw
  std::size_t bytes = 0;      // every byte read
  std::string seen;           // the first kSeenKept of them
  bool completed_line = false;
  bool overflow = false;
  std::string last_line;  // the last line completed, carriage return included

  static constexpr std::size_t kSeenKept = 512;
  void Clear();
};

// Why a poll ended without a record.
enum class NoRecordCause { kSilent, kPartial, kRejected, kPortLost };

// "silent", "partial", "rejected", "port lost".
const char* NoRecordCauseName(NoRecordCause cause);

struct NoRecord {
  NoRecordCause cause = NoRecordCause::kSilent;
  double timeout_s = 0;
  std::string reason;      // Get_Value's message, verbatim
  std::string port_error;  // kPortLost: what happened to the port
  // Seconds since the last record from the line in this run; none yet.
  std::optional<double> last_record_age_s;
};

// An event other than a poll's line: "port lost", "alarm", ...
struct HostEvent {
  std::string name;
  std::string message;  // the text line's words after "ups N: "
  std::string members;  // further JSON members, each with a leading comma
  // A battery test's events: its kind as TestKindName says it, and how it
  // ended ("cancelled", "ended", "ended on battery low"); kept with the run.
  std::string test_kind;
  std::string test_outcome;
};

class HostOutput {
 public:
  // `terminal`: the output is a terminal a person reads, so --raw shows each
  // chunk on a line of its own rather than all on the poll's line.
  HostOutput(int fd, bool json, bool raw = false, bool terminal = false)
      : fd_(fd), json_(json), raw_(raw), terminal_(terminal) {}

  bool json() const { return json_; }
  bool raw() const { return raw_; }

  // How the lines of `data_id` name the unit: its port, and the scenario of
  // a simulated unit (empty for a real one). Named before its first line.
  void NameUnit(std::uint32_t data_id, const std::string& port, const std::string& scenario = "");

  // A record from a poll round, as its reading has it: from the line (with
  // the exchange that gave it, for --raw) or restored from the cache.
  void Record(std::uint32_t data_id, const Reading& reading, const LineExchange* exchange,
              bool stored = true);
  void NoRecordLine(std::uint32_t data_id, const NoRecord& what, const LineExchange* exchange);
  void Event(std::uint32_t data_id, const HostEvent& event);

  // A line of no unit (a closing table across units), as it is.
  void Plain(const std::string& line);

  // A stored record as `ups-host history` prints it.
  void StoredRecord(int type_code, const Bytes& bytes);

  // A write failed: the reader went away (EPIPE, a closed pipe) or the
  // output cannot take more (ENOSPC, EIO); nothing more is written, and the
  // host stops.
  bool broken() const;
  // The errno value of the first failed write, or 0.
  int write_error() const;

  // From now on records and polls without one update a table of `rows`
  // on the terminal (ups_host/output/unit_table.h) instead of printing a
  // line each; events scroll below it. EndTable gives the screen back.
  // The table follows the terminal's size and turns its pages by itself.
  void ShowTable(std::vector<UnitRow> rows, const TableView& view);
  void EndTable();

  // What the unit's lines so far saw, and the "summary" line that says it.
  RunSummary SummaryOf(std::uint32_t data_id) const;
  void Summary(std::uint32_t data_id);

 private:
  struct UnitName {
    std::string port;
    std::string scenario;
  };
  void WriteLine(std::string line);
  // Keeps the unit's tally (and its table row) up to date.
  void Observe(std::uint32_t data_id, const Reading& reading);
  void ObserveNoRecord(std::uint32_t data_id, const std::string& cause);
  std::string Prefix(const std::string& time, std::uint32_t data_id) const;
  std::string JsonHead(const char* event, std::uint32_t data_id, const std::string& time) const;
  std::string JsonUnit(std::uint32_t data_id) const;
  // --raw on a terminal: a line per chunk, written before the poll's line.
  std::string ChunkLines(std::uint32_t data_id, const LineExchange& exchange) const;

  int fd_;
  bool json_;
  bool raw_;
  bool terminal_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  mutable std::mutex tally_mutex_;
  std::map<std::uint32_t, RunTally> tallies_;
  std::unique_ptr<UnitTable> table_;
  std::map<std::uint32_t, UnitName> names_;
  int write_error_ = 0;
};

// How text lines name a unit: its scenario, or its port without "/dev/".
std::string UnitLabel(const std::string& port, const std::string& scenario);

// "12 s", "4 min 5 s", "2 h 3 min": a time since, to the second.
std::string AgeWords(double seconds);

// A chunk as a terminal line shows it: printable ASCII as it is (a quote
// too), and the escapes of EscapeBytes for everything else.
std::string ChunkText(const std::string& bytes);

// The current local time as the host prints it.
std::string LocalTimeNow(char separator = ' ');
// The current local time as JSON carries it, with the UTC offset:
// "2026-11-01T12:34:56+01:00".
std::string JsonTimeNow();

// "data not ready", "data timed out", "variable not supported" for the
// plug-in's three value-query answers; empty for any other text.
std::string ValueQueryMeaning(const std::string& reason);

// Bytes as text a terminal shows safely and a reader can quote: printable
// ASCII as it is, \r \n \t \\ \" and \xHH for everything else
// (EscapeText's kQuotedBytes).
std::string EscapeBytes(const std::string& bytes);

// What kind of line a completed line that gave no record was, in words.
// Whether a completed line is the inquiry `sent` coming back.
bool EchoesInquiry(const std::string& line, const std::string& sent);

std::string RejectedLineKind(const std::string& line, const std::string& sent, bool overflow);

}  // namespace ups_host
