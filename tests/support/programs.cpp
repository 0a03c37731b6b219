/*
 * Runs the host and the simulator as child processes and turns what they print, log and store into
 * values a test can compare. RunHost waits for a run to end, and SplitRun sorts its lines by kind.
 * A Simulator keeps its process and reads the log file anew at each question. JSON lines pass
 * through ParseJsonLine, and their hex through FromHex, to become records, which are held against
 * the fields DecodeReply takes from a reply's text. Stored records can be read straight from the
 * database or through the host's own history command.
 */
#include "tests/support/programs.h"

#include <json/reader.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

const char* UpsHostPath() {
  // Read from the environment once, at the first call; later changes are not seen. Being static,
  // the string keeps the returned pointer valid. An empty variable counts as unset.
  static const std::string path = [] {
    const char* given = std::getenv("VORLA_TEST_UPS_HOST");
    return std::string(given != nullptr && *given != '\0' ? given : VORLA_BUILT_UPS_HOST);
  }();
  return path.c_str();
}

HostRun RunHost(const std::vector<std::string>& args, const std::string& cwd,
                std::vector<std::string> env) {
  // Without --db the host writes its default database under $XDG_STATE_HOME:
  // in the test's folder, never the user's.
  const bool state_given = std::any_of(env.begin(), env.end(), [](const std::string& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    return e.rfind("XDG_STATE_HOME=", 0) == 0;
  });
  // A caller's own setting wins; with an empty cwd nothing is added.
  if (!state_given && !cwd.empty()) env.push_back("XDG_STATE_HOME=" + cwd);
  Process host(Concat({UPS_HOST_PATH}, args), cwd, env);
  // The wait comes first, so that the output taken below is that of the whole run.
  const int status = host.Wait();
  return SplitRun(status, host.OutLines(), host.err());
}

std::optional<std::string> ReadPollLine(ChildProcess& host) {
  // Each ReadLine starts with its full patience, so skipped identity lines lengthen the total
  // wait. Summary lines are not skipped.
  for (;;) {
    std::optional<std::string> line = host.ReadLine();
    if (!line || !IsIdentityLine(*line)) return line;
  }
}

HostRun SplitRun(int status, const std::vector<std::string>& lines, const std::string& err) {
  HostRun run{status, {}, err, {}, {}};
  // Each line goes into exactly one list, in the order printed; lines of neither special kind land
  // in out.
  for (const std::string& line : lines) {
    (IsIdentityLine(line)  ? run.identity
     : IsSummaryLine(line) ? run.summaries
                           : run.out)
        .push_back(line);
  }
  return run;
}

bool IsSummaryLine(const std::string& line) {
  // Matches two words, the ups number and a name in parentheses, as in "2026-12-18 12:00:00 ups 1
  // (desk): summary: ". The anchor keeps the same words further inside a line from counting.
  static const std::regex kText(R"(^\S+ \S+ ups \d+ \([^)]*\): summary: )");
  if (std::regex_search(line, kText)) return true;
  // Otherwise the line may be the JSON form. Plain text parses to a null value here, so it simply
  // answers false.
  const Json::Value value = ParseJsonLine(line);
  return value.isObject() && value.get("event", "").asString() == "summary";
}

bool IsIdentityLine(const std::string& line) {
  static const std::regex kText(R"(^\S+ \S+ ups \d+ \([^)]*\): identity: )");
  if (std::regex_search(line, kText)) return true;
  const Json::Value value = ParseJsonLine(line);
  return value.isObject() && value.get("event", "").asString() == "identity";
}

// Members are initialised in the order the class declares them, so link_ and log_ must be declared
// before process_, whose arguments use them.
Simulator::Simulator(const TempDir& dir, const std::vector<std::string>& args,
                     const std::string& link, const std::string& log)
    : link_(dir / link),
      log_(dir / log),
      process_(Concat({MEGATEC_SIM_PATH, "--fast", "--link", link_, "--log", log_}, args), "") {
  // The first line appears once the terminal and its link are ready.
  const auto first = process_.ReadLine();
  // No line at all, or one that does not name a device, both count as a failed start. process_ is
  // fully built by now, so its destructor still runs when this throws.
  if (!first || first->rfind("/dev/", 0) != 0) {
    throw std::runtime_error("megatec-sim did not start: " + process_.err());
  }
}

std::vector<Simulator::Response> Simulator::Responses() const { return Logged(false); }

std::vector<Simulator::Response> Simulator::IdentityAnswers() const { return Logged(true); }

std::vector<Simulator::Response> Simulator::Logged(bool identity) const {
  std::vector<Response> responses;
  std::istringstream in(ReadFile(log_));
  for (std::string line; std::getline(in, line);) {
    const Json::Value entry = ParseJsonLine(line);
    if (!entry.isObject()) throw std::runtime_error("bad simulator log line: " + line);
    Response response{entry["kind"].asString(), FromHex(entry["bytes"].asString()),
                      entry.get("text", "").asString()};
    // Commands are what the simulator received; the remaining entries are what it answered.
    if (response.kind == "command") continue;
    // Only an answer of kind "other" whose first byte is '#' is an identity answer; the flag then
    // picks these or all the others, so no answer is in both lists.
    const bool answers_identity =
        response.kind == "other" && !response.bytes.empty() && response.bytes[0] == '#';
    if (answers_identity == identity) responses.push_back(std::move(response));
  }
  return responses;
}

std::vector<std::string> Simulator::Commands() const {
  std::vector<std::string> commands;
  std::istringstream in(ReadFile(log_));
  for (std::string line; std::getline(in, line);) {
    // Unlike in Logged, a line that does not parse is passed over: a null entry has an empty kind.
    const Json::Value entry = ParseJsonLine(line);
    if (entry["kind"].asString() == "command") commands.push_back(entry["text"].asString());
  }
  return commands;
}

std::optional<ReplyFields> DecodeReply(const std::string& text) {
  // (MMM.M NNN.N PPP.P QQQ RR.R S.SS TT.T b7b6b5b4b3b2b1b0
  static const std::regex kQ1(
      R"(\((\d{3}\.\d) (\d{3}\.\d) (\d{3}\.\d) (\d{3}) (\d{2}\.\d) (\d\.\d\d|\d\d\.\d) (\d\d\.\d) ([01])[01]{7})");
  std::smatch m;
  // The whole text must match, so a reply still carrying its line ending is refused. The sixth
  // field may be written "2.25" or "27.4".
  if (!std::regex_match(text, m, kQ1)) return std::nullopt;
  ReplyFields fields{};
  // Value i is capture i + 1. The fourth has no decimal point, so "050" becomes 50. The others are
  // rounded straight to float, which matters because RecordMatchesReply compares bits.
  for (int i = 0; i < 7; ++i) {
    fields.values[i] = i == 3 ? static_cast<float>(std::stoi(m[i + 1].str()))
                              : std::strtof(m[i + 1].str().c_str(), nullptr);
  }
  // Keeps the character, not its number: a leading "1" among the flags is stored as 49.
  fields.utility_fail = static_cast<std::uint8_t>(m[8].str()[0]);
  return fields;
}

Json::Value ParseJsonLine(const std::string& line) {
  Json::CharReaderBuilder builder;
  // Strict mode also refuses comments, repeated keys and text after the value, so a line must be
  // one clean JSON document.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors) ||
      !value.isObject()) {
    // Arrays and bare values end here too, so callers need only ask isObject().
    return Json::Value();
  }
  return value;
}

Published ParseRecordLine(const std::string& line) {
  Published out;
  out.json = ParseJsonLine(line);
  EXPECT_TRUE(out.json.isObject()) << "not a JSON object: " << line;
  // EXPECT notes a failure but goes on, so this return keeps the field reads below off a value
  // that is no object. The record then stays empty.
  if (!out.json.isObject()) return out;
  EXPECT_EQ(out.json["type"].asInt(), 5035) << line;
  const std::string hex = out.json["record"].asString();
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{80}"))) << line;
  out.record = FromHex(hex);
  return out;
}

::testing::AssertionResult RecordMatchesReply(const Bytes& record, const ReplyFields& reply,
                                              std::uint32_t data_id) {
  // Checked first, as the reads below reach up to byte 32.
  if (record.size() != 40) return ::testing::AssertionFailure() << "record of " << record.size();
  if (DeviceId(record) != data_id) {
    return ::testing::AssertionFailure() << "device_id " << DeviceId(record);
  }
  // Float i starts at byte 4 + 4 * i, so the last one fills bytes 28 to 31, just before the flag.
  for (int i = 0; i < 7; ++i) {
    float got;
    std::memcpy(&got, record.data() + 4 + 4 * i, 4);
    if (std::memcmp(&got, &reply.values[i], 4) != 0) {
      return ::testing::AssertionFailure()
             << "field " << i + 1 << ": record " << got << ", reply " << reply.values[i];
    }
  }
  if (record[32] != reply.utility_fail) {
    return ::testing::AssertionFailure() << "utility_fail " << int{record[32]};
  }
  return ::testing::AssertionSuccess();
}

std::uint32_t DeviceId(const Bytes& record) {
  // Each byte is widened before its shift: a plain byte would become a signed int, too small for
  // 128 or more shifted by 24. The record must hold at least 4 bytes.
  return static_cast<std::uint32_t>(record[0]) | static_cast<std::uint32_t>(record[1]) << 8 |
         static_cast<std::uint32_t>(record[2]) << 16 | static_cast<std::uint32_t>(record[3]) << 24;
}

Bytes RecordTime(const Bytes& record) { return Bytes(record.begin() + 33, record.end()); }

std::vector<HistoryRow> ReadHistory(const std::string& db) {
  sqlite3* handle = nullptr;
  std::vector<HistoryRow> rows;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed; closing a
    // null one does nothing.
    sqlite3_close(handle);
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle,
                         "SELECT device_id, type_code, time, record FROM history ORDER BY id", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The blob belongs to the statement and is valid only until the next step, so its bytes are
      // copied into the row.
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 3));
      rows.push_back(HistoryRow{static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0)),
                                sqlite3_column_int(stmt, 1),
                                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                                Bytes(blob, blob + sqlite3_column_bytes(stmt, 3))});
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(handle);
  }
  // The statement must go before the handle, since sqlite3_close refuses while one is still open.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

std::vector<Bytes> HistoryThroughReader(const std::string& db) {
  Process reader({UPS_HOST_PATH, "history", "--json", "--db", db}, "");
  const int status = reader.Wait();
  std::vector<Bytes> records;
  EXPECT_EQ(status, 0) << reader.err();
  for (const std::string& line : reader.OutLines()) {
    const Json::Value json = ParseJsonLine(line);
    EXPECT_TRUE(json.isObject() && json["record"].isString()) << line;
    // The same test again, because EXPECT does not stop the loop: a bad line is reported and
    // skipped.
    if (json.isObject() && json["record"].isString()) {
      records.push_back(FromHex(json["record"].asString()));
    }
  }
  return records;
}

void WriteFile(const std::string& path, const std::string& content) {
  // The stream is a temporary, so the file is closed and complete when this returns. Earlier
  // content is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // Two digits make a byte, so "0aff" gives 10 and 255; an odd last digit is dropped. std::stoi
  // throws on a pair that does not start as a number.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Sql(const std::string& db, const std::string& query) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, query.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  // Only the first row is used: 1 and a null give "1|NULL", and no row gives an empty string.
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = sqlite3_column_text(stmt, i);
      out += (i > 0 ? "|" : "") +
             (text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : "NULL");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}
