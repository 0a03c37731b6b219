// Room output/: what the host prints (the event stream, record lines, status
// flags, usage errors). Uses no other room.
//
// The host's standard output: one event stream of records, polls without a
// record and events, shared by every unit's thread. Each line is one unit's,
// tagged with its data id, and goes out in one write, so that lines of two
// units never mix and the stream stays machine-readable.
//
// Text: "YYYY-MM-DD HH:MM:SS ups <data id>: <words>"
// JSON: one object per line with "data_id" and "time" (local time), and
//       "event" unless the line is a record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ups_host/output/record_format.h"
#include "ups_host/output/run_summary.h"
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

struct NoRecord {
  NoRecordCause cause = NoRecordCause::kSilent;
  double timeout_s = 0;
  std::string reason;      // Get_Value's message, verbatim
  std::string port_error;  // kPortLost: what happened to the port
};

// An event other than a poll's line: "port lost", "alarm", ...
struct HostEvent {
  std::string name;
  std::string message;  // the text line's words after "ups N: "
  std::string members;  // further JSON members, each with a leading comma
};

class HostOutput {
 public:
  HostOutput(int fd, bool json, bool raw = false) : fd_(fd), json_(json), raw_(raw) {}

  bool json() const { return json_; }
  bool raw() const { return raw_; }

  // A record from a poll round: from the line (with the status of the line
  // that gave it) or restored from the cache.
  void Record(std::uint32_t data_id, int type_code, const Bytes& bytes, bool from_line,
              const LineExchange* exchange, bool stored = true);
  void NoRecordLine(std::uint32_t data_id, const NoRecord& what, const LineExchange* exchange);
  void Event(std::uint32_t data_id, const HostEvent& event);

  // A stored record as `ups-host history` prints it.
  void StoredRecord(int type_code, const Bytes& bytes);

  // The reader went away (a closed pipe); the host then stops, as a filter would.
  bool broken() const;

  // From now on records and polls without one update a table of `rows`
  // on the terminal (ups_host/output/unit_table.h) instead of printing a
  // line each; events scroll below it. EndTable gives the screen back.
  void ShowTable(std::vector<UnitRow> rows, std::size_t width, std::size_t height);
  void EndTable();

  // What the unit's lines so far saw, and the "summary" line that says it.
  RunSummary SummaryOf(std::uint32_t data_id) const;
  void Summary(std::uint32_t data_id);

 private:
  void WriteLine(std::string line);
  // Keeps the unit's tally (and its table row) up to date.
  void Observe(std::uint32_t data_id, const DecodedRecord* record,
               const std::optional<StatusBits>& status, bool from_line);
  void ObserveNoRecord(std::uint32_t data_id, const std::string& cause);

  int fd_;
  bool json_;
  bool raw_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  mutable std::mutex tally_mutex_;
  std::map<std::uint32_t, RunTally> tallies_;
  std::unique_ptr<UnitTable> table_;
};

// The current local time as the host prints it.
std::string LocalTimeNow(char separator = ' ');

// "data not ready", "data timed out", "variable not supported" for the
// plug-in's three value-query answers; empty for any other text.
std::string ValueQueryMeaning(const std::string& reason);

// Bytes as text a terminal shows safely and a reader can quote: printable
// ASCII as it is, \r \n \t \\ \" and \xHH for everything else.
std::string EscapeBytes(const std::string& bytes);

// What kind of line a completed line that gave no record was, in words.
// Whether a completed line is the inquiry `sent` coming back.
bool EchoesInquiry(const std::string& line, const std::string& sent);

std::string RejectedLineKind(const std::string& line, const std::string& sent, bool overflow);

}  // namespace ups_host
