// Runs the built ups-host and megatec-sim as child processes (tests/support
// starts and ends them) and reads back what they printed, logged and stored.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

// Only a failing test waits this long; a loaded two-core machine needs a lot.
constexpr std::chrono::milliseconds kPatience = 30s;

// Poll timing that keeps the suite quick: a --fast reply comes in well under
// a millisecond, so the timeout only matters when a reply is lost; it is
// long because on a loaded machine the simulator may wait seconds for a core.
const std::vector<std::string> kQuickPolls = {"--interval", "0.05", "--timeout", "10"};

using Bytes = std::vector<std::uint8_t>;

// The programs run under an emulator (a cross build): they can be started
// from here, but not start each other by their own paths.
#ifdef E2E_EMULATED
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif

// The ups-host the tests run: the built one, or the command named by
// VORLA_TEST_UPS_HOST where that is set (the leak-check stage's script that
// starts the built one under valgrind), so that such a stage runs the test
// programs of the build it checks instead of building them again.
const char* UpsHostPath();
#define UPS_HOST_PATH (UpsHostPath())

// The program a test runs, as tests/support starts it: killed with all it
// started when the object goes, every wait bounded.
class Process : public ChildProcess {
 public:
  // `env` entries ("NAME=value") are laid over the inherited environment.
  Process(const std::vector<std::string>& argv, const std::string& cwd,
          const std::vector<std::string>& env = {})
      : ChildProcess(argv, Options{cwd, env, "", "", true}) {}
};

struct HostRun {
  int status;
  std::vector<std::string> out;  // every line but the identity lines and the summaries
  std::string err;
  std::vector<std::string> identity;   // each unit's start line, "identity"
  std::vector<std::string> summaries;  // each unit's closing line, "summary"
};

// Whether a line of standard output, text or JSON, is a unit's identity line.
bool IsIdentityLine(const std::string& line);
// Whether it is a unit's closing summary.
bool IsSummaryLine(const std::string& line);
// The next line of a running host's output that is not an identity line.
std::optional<std::string> ReadPollLine(ChildProcess& host);
// A finished run's lines, the identity lines and the summaries apart.
HostRun SplitRun(int status, const std::vector<std::string>& lines, const std::string& err);

// Runs ups-host with `args` in `cwd` to its end; its default database (no
// --db) is under `cwd` unless `env` sets XDG_STATE_HOME. The units' start
// lines go to `identity`, so that `out` holds what the polls printed.
HostRun RunHost(const std::vector<std::string>& args, const std::string& cwd,
                std::vector<std::string> env = {});

// megatec-sim with --fast, linked at dir/<link>, logging to dir/<log>.
class Simulator {
 public:
  Simulator(const TempDir& dir, const std::vector<std::string>& args,
            const std::string& link = "ups", const std::string& log = "sim.log");
  const std::string& link() const { return link_; }
  Process& process() { return process_; }

  struct Response {
    std::string kind;  // reply, nocr, garbage, long, other
    Bytes bytes;
    std::string text;  // kind reply only
  };
  // What the unit sent in answer to polls: its answers to the host's
  // identity inquiries (lines beginning with '#') are in IdentityAnswers.
  std::vector<Response> Responses() const;
  std::vector<Response> IdentityAnswers() const;
  // The commands the unit was given (T, CT, ...), in order.
  std::vector<std::string> Commands() const;

 private:
  std::vector<Response> Logged(bool identity) const;
  std::string link_;
  std::string log_;
  Process process_;
};

// The fields of a well-formed Q1 reply, decoded here independently of the
// host and the plug-in: seven numbers and the utility-fail status character.
struct ReplyFields {
  std::array<float, 7> values;
  std::uint8_t utility_fail;
};
std::optional<ReplyFields> DecodeReply(const std::string& text);

// One published record as ups-host --json prints it.
struct Published {
  Json::Value json;
  Bytes record;  // the 40 bytes of "record"
};
// Fails the test when the line is not a JSON object of a 5035 record.
Published ParseRecordLine(const std::string& line);
// Strict JSON object parse; null when the line is not one.
Json::Value ParseJsonLine(const std::string& line);

// Bytes 4..32 of a record (the values and the status byte) must be those of
// the reply, and bytes 0..3 the data id.
::testing::AssertionResult RecordMatchesReply(const Bytes& record, const ReplyFields& reply,
                                              std::uint32_t data_id);

std::uint32_t DeviceId(const Bytes& record);
Bytes RecordTime(const Bytes& record);

struct HistoryRow {
  std::uint32_t device_id;
  int type_code;
  std::string time;
  Bytes record;
};
// The history table as SQLite holds it, read by a connection of its own.
std::vector<HistoryRow> ReadHistory(const std::string& db);
// Every stored record as `ups-host history --json` reads it. Fails the test
// when the reader fails.
std::vector<Bytes> HistoryThroughReader(const std::string& db);
void WriteFile(const std::string& path, const std::string& content);
// One cell (or the first row of cells joined by '|') of a query on the
// database, read by a connection of its own; "NULL" for a null cell.
std::string Sql(const std::string& db, const std::string& query);
std::string ReadFile(const std::string& path);
Bytes FromHex(const std::string& hex);
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);
