// What the soak reads back and compares: the simulator's response logs, the
// host's published records and its history database. Replies are decoded
// here on their own, from the bytes the simulator sent, not by the plug-in.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace soak {

using Bytes = std::vector<std::uint8_t>;

struct SimResponse {
  std::string kind;  // reply, nocr, garbage, long, other
  Bytes bytes;       // every byte sent, carriage return included
};

// One simulator's log, in the order sent. Throws std::runtime_error on a line
// that is not one of its JSON objects.
std::vector<SimResponse> ReadSimLog(const std::string& path);

// The first 33 bytes of the record a well-formed status reply must publish
// (data id, seven values, status byte); the rest is the time of the round.
Bytes ExpectedRecordHead(const Bytes& reply, std::uint32_t data_id);

// What one unit's lines of the host's --json output add up to.
struct UnitOutput {
  std::vector<Bytes> records;               // every record published from the line, in order
  std::vector<std::string> status_bits;     // each record's "status_bits", as printed
  long long no_records = 0;                 // polls without a record
  std::map<std::string, long long> causes;  // of those, by "cause" (none: "")
  long long cached = 0;                     // records restored from the cache
  long long port_lost = 0, port_back = 0;   // events
  long long identity = 0;                   // start lines: the answers to I and F
  std::map<std::string, long long> flags;   // changes of the status flags, by event
  long long summaries = 0;                  // closing lines: one per run
  long long Polls() const { return static_cast<long long>(records.size()) + no_records; }
};

// The host's standard output in --json form, by data id. A line counts only
// when it is one whole JSON object of one unit, with its time: a record whose
// data id, device id, record bytes and status bits agree, a poll without a
// record, a port event, the unit's identity line, a change of its flags or
// its closing summary.
struct HostOutput {
  std::map<std::uint32_t, UnitOutput> units;
  long long odd = 0;                   // lines that are none of those
  std::vector<std::string> odd_lines;  // the first of them
  long long Polls() const;
};
void ReadHostLine(const std::string& line, HostOutput& out);

// The history rows of the database by data id, each unit's oldest first, with
// the checks of their columns against the record (device id, type code) added
// to errors.
std::map<std::uint32_t, std::vector<Bytes>> ReadHistory(const std::string& db_path,
                                                        std::vector<std::string>& errors);

struct PairResult {
  long long replies = 0;          // valid replies the simulators logged
  long long published = 0;        // records matched to them
  long long lost_at_restart = 0;  // the reply in flight when a simulator was stopped
  std::vector<std::string> errors;
};

// Matches the published records to the logged replies, simulator by
// simulator: each reply must be published once, in order, unchanged, with a
// time stamp inside [from, to] and the reply's eight status bits beside it;
// only the last response of a stopped simulator may be missing, and nothing
// else may be published.
PairResult MatchPublished(const std::vector<std::vector<SimResponse>>& sims,
                          const std::vector<bool>& stopped, const UnitOutput& published,
                          std::uint32_t data_id, std::time_t from, std::time_t to);

std::string Hex(const Bytes& bytes);

}  // namespace soak
