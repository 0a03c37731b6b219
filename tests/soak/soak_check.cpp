/*
 * Turns the three traces of a run into comparable bytes and pairs them up. ReadSimLog yields what
 * a simulator sent, ReadHostLine adds one line of host output at a time to a HostOutput, and
 * ReadHistory loads the stored rows. MatchPublished then rebuilds the start of each record from
 * its logged reply through ExpectedRecordHead and walks the published records alongside with a
 * single index. It relies on ReadHostLine having admitted only records of full length, each with
 * its status bits at the same position.
 */
#include "tests/soak/soak_check.h"

#include <json/reader.h>
#include <json/value.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace soak {
namespace {

// The 33 bytes ExpectedRecordHead builds, then seven of time: two for the year and one each for
// month, day, hour, minute and second.
constexpr std::size_t kRecordSize = 40;
constexpr std::size_t kHeadSize = 33;
constexpr int kTypeCode = 5035;

// Odd length fails before out is touched; a bad pair later on leaves the bytes decoded so far in
// out.
bool Unhex(const std::string& text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const long value = std::strtol(pair, &end, 16);
    // strtol stops at the first character it can't use, so "4g" ends after one character and is
    // refused instead of passing as 4.
    if (end != pair + 2) return false;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

// One whole object, nothing before or after it: a line that held parts of
// two would fail here.
bool ParseJson(const std::string& line, Json::Value& value) {
  // Built on the first call and reused for every later line, so calls must not overlap.
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  return reader->parse(line.data(), line.data() + line.size(), &value, &errors) && value.isObject();
}

void PutLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The record's time bytes as a local calendar time.
std::time_t RecordTime(const Bytes& record) {
  std::tm tm{};
  // The year is stored low byte first: 0xE8 0x07 is 2024, which becomes 124 since tm counts from
  // 1900. tm_mon counts from 0, hence the 1 taken off the month.
  tm.tm_year = (record[33] | (record[34] << 8)) - 1900;
  tm.tm_mon = record[35] - 1;
  tm.tm_mday = record[36];
  tm.tm_hour = record[37];
  tm.tm_min = record[38];
  tm.tm_sec = record[39];
  // A negative value makes mktime work out itself whether daylight saving applies; 0 would shift
  // summer times by the saving.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::vector<SimResponse> ReadSimLog(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<SimResponse> responses;
  std::string line;
  long number = 0;
  while (std::getline(in, line)) {
    // Counted before any line is skipped, so the number in the error is the line's place in the
    // file, commands included.
    ++number;
    Json::Value value;
    SimResponse response;
    if (!ParseJson(line, value) || !value["kind"].isString() || !value["bytes"].isString() ||
        !Unhex(value["bytes"].asString(), response.bytes)) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": not a response line");
    }
    response.kind = value["kind"].asString();
    // A command the unit was given is no response.
    if (response.kind == "command") continue;
    // The unit's answers to the host's I and F, before its first poll.
    if (response.kind == "other" && !response.bytes.empty() && response.bytes[0] == '#') {
      response.kind = "identity";
    }
    responses.push_back(std::move(response));
  }
  return responses;
}

namespace {

// Everything before the carriage return, split at spaces after the
// parenthesis; the plug-in's text drops the last byte held (status bit 0),
// the whole reply keeps it.
std::vector<std::string> ReplyFields(const Bytes& reply, bool whole) {
  std::string held(reply.begin(), reply.end());
  // Without a carriage return find gives npos, and substr then keeps the whole reply.
  held = held.substr(0, held.find('\r'));
  const std::size_t drop = whole ? 0 : 1;
  // Position 0, the parenthesis, is always left out. For a last field of "00110000" the plug-in's
  // text ends in "0011000", the whole one in all eight. A reply too short for both cuts gives
  // empty text.
  const std::string text =
      held.size() >= 1 + drop ? held.substr(1, held.size() - 1 - drop) : std::string();
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == ' ') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  // Callers index fields 0 to 7 unchecked: missing ones become empty strings, surplus ones are
  // dropped.
  fields.resize(8);
  return fields;
}

}  // namespace

Bytes ExpectedRecordHead(const Bytes& reply, std::uint32_t data_id) {
  const std::vector<std::string> fields = ReplyFields(reply, false);

  Bytes head;
  PutLe32(head, data_id);
  for (int k = 0; k < 7; ++k) {
    // Field 3 is read as an integer, so "034" gives 34.0f, stored as 00 00 08 42. An empty field
    // reads as 0.
    const float value = k == 3 ? static_cast<float>(std::atoi(fields[k].c_str()))
                               : static_cast<float>(std::atof(fields[k].c_str()));
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutLe32(head, bits);
  }
  // The status byte is the character itself, '0' or '1', not the number. It lands at index 32,
  // after 4 bytes of id and 28 of values.
  head.push_back(fields[7].empty() ? 0 : static_cast<std::uint8_t>(fields[7][0]));
  return head;
}

long long HostOutput::Polls() const {
  long long polls = 0;
  for (const auto& [id, unit] : units) polls += unit.Polls();
  return polls;
}

void ReadHostLine(const std::string& line, HostOutput& out) {
  Json::Value value;
  Bytes record;
  const bool json = ParseJson(line, value);
  // Counts every odd line but keeps the text of the first 20 only, so a host gone wrong can't fill
  // memory with them.
  auto odd = [&out, &line] {
    ++out.odd;
    if (out.odd_lines.size() < 20) out.odd_lines.push_back(line);
  };
  if (!json || !value["data_id"].isUInt() || !value["time"].isString()) return odd();
  const Json::Value& event = value["event"];
  const std::uint32_t data_id = value["data_id"].asUInt();

  // This test has to come before any value["record"]: operator[] on a non-const Json::Value adds a
  // null member for a missing key, and isMember would then find it.
  if (value.isMember("record")) {
    if (value["type"] != kTypeCode || !value["record"].isString() ||
        !Unhex(value["record"].asString(), record) || record.size() != kRecordSize) {
      return odd();
    }
    // Low byte first: B9 0B 00 00 is 3001. The top byte is widened before its shift, as 128 or
    // more shifted by 24 would not fit in an int.
    const std::uint32_t bytes_id = static_cast<std::uint32_t>(record[0]) | record[1] << 8 |
                                   record[2] << 16 | static_cast<std::uint32_t>(record[3]) << 24;
    if (bytes_id != data_id || !value["device_id"].isUInt() ||
        value["device_id"].asUInt() != data_id) {
      return odd();
    }
    const Json::Value& source = value["source"];
    if (source == "cache") {
      // Only counted: a cached record answers no poll of this run, so it stays out of records, and
      // thus out of Polls() and MatchPublished.
      ++out.units[data_id].cached;
      return;
    }
    // The status bits are read from the same reply as the record: their
    // first is the record's utility-fail byte.
    const Json::Value& bits = value["status_bits"];
    if (source != "line" || !bits.isString() || bits.asString().size() != 8 ||
        static_cast<std::uint8_t>(bits.asString()[0]) != record[32]) {
      return odd();
    }
    UnitOutput& unit = out.units[data_id];
    // Both vectors grow together, and only here; MatchPublished pairs them by index.
    unit.records.push_back(std::move(record));
    unit.status_bits.push_back(bits.asString());
    return;
  }
  if (!event.isString()) return odd();
  // Creates the unit's entry even if the event turns out to be unknown below, so a stray data id
  // still shows up in units.
  UnitOutput& unit = out.units[data_id];
  if (event == "no record") {
    ++unit.no_records;
    ++unit.causes[value["cause"].isString() ? value["cause"].asString() : ""];
  } else if (event == "port lost") {
    ++unit.port_lost;
  } else if (event == "port back") {
    ++unit.port_back;
  } else if (event == "identity") {
    ++unit.identity;
  } else if (event == "summary") {
    ++unit.summaries;
  } else if (value["flag"].isString() && value["set"].isBool()) {
    ++unit.flags[event.asString()];
  } else {
    odd();
  }
}

std::map<std::uint32_t, std::vector<Bytes>> ReadHistory(const std::string& db_path,
                                                        std::vector<std::string>& errors) {
  std::map<std::uint32_t, std::vector<Bytes>> rows;
  sqlite3* db = nullptr;
  // Read-only, so a missing database is an error and not a new empty file. SQLite usually hands
  // back a handle even when opening fails, which is why it is closed on that path too; closing a
  // null one does nothing.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    errors.push_back("cannot open " + db_path + ": " + (db ? sqlite3_errmsg(db) : "no memory"));
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, device_id, type_code, record FROM history ORDER BY id", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    errors.push_back("cannot read the history of " + db_path + ": " + sqlite3_errmsg(db));
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 3));
      // Copied, because the column's memory is only valid until the next step.
      const Bytes record(blob, blob + sqlite3_column_bytes(stmt, 3));
      const sqlite3_int64 device_id = sqlite3_column_int64(stmt, 1);
      // The size is tested first, which keeps the four index reads inside the record.
      const bool id_agrees = record.size() == kRecordSize &&
                             device_id == (record[0] | record[1] << 8 | record[2] << 16 |
                                           static_cast<sqlite3_int64>(record[3]) << 24);
      if (!id_agrees || sqlite3_column_int(stmt, 2) != kTypeCode) {
        if (errors.size() < 10) {
          errors.push_back("history row " + std::to_string(sqlite3_column_int64(stmt, 0)) +
                           " has another device id or type code than its record");
        }
      }
      // A row that failed the check is still filed, under its device_id column, so the caller's
      // comparison with the published records sees it as well.
      rows[static_cast<std::uint32_t>(device_id)].push_back(record);
    }
    // The loop ends on anything but a row; only SQLITE_DONE means the table was read to its end.
    if (rc != SQLITE_DONE) errors.push_back("history of " + db_path + ": " + sqlite3_errmsg(db));
  }
  // The statement goes first, since sqlite3_close refuses a connection that still has one. After a
  // failed prepare it is null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The index next moves on only at a match, so order and single use follow from it. stopped needs
// one entry per simulator in sims.
PairResult MatchPublished(const std::vector<std::vector<SimResponse>>& sims,
                          const std::vector<bool>& stopped, const UnitOutput& output,
                          std::uint32_t data_id, std::time_t from, std::time_t to) {
  const std::vector<Bytes>& published = output.records;
  PairResult result;
  std::size_t next = 0;
  auto fail = [&result](std::string what) {
    if (result.errors.size() < 10) result.errors.push_back(std::move(what));
  };
  for (std::size_t s = 0; s < sims.size(); ++s) {
    for (std::size_t r = 0; r < sims[s].size(); ++r) {
      const SimResponse& response = sims[s][r];
      if (response.kind != "reply") continue;
      ++result.replies;
      const Bytes head = ExpectedRecordHead(response.bytes, data_id);
      // Only the 33 head bytes are compared, as the reply can't tell the time; that is checked
      // separately below.
      if (next < published.size() &&
          std::equal(head.begin(), head.end(), published[next].begin())) {
        const std::time_t stamp = RecordTime(published[next]);
        if (stamp < from || stamp > to) {
          fail("record " + std::to_string(next + 1) + " carries a time outside the run");
        }
        // The head holds just the first status bit, so the other seven are compared through the
        // printed text.
        const std::string bits = ReplyFields(response.bytes, true)[7];
        if (next < output.status_bits.size() && output.status_bits[next] != bits) {
          fail("record " + std::to_string(next + 1) + " shows status bits " +
               output.status_bits[next] + " for a reply of " + bits);
        }
        ++next;
        ++result.published;
        continue;
      }
      // Reached only after the match failed, so a last reply that did get published counts as
      // published. The exemption needs the reply to be the very last response logged: with garbage
      // after it, its absence is an error.
      if (stopped[s] && r + 1 == sims[s].size()) {
        ++result.lost_at_restart;
        continue;
      }
      fail("simulator " + std::to_string(s + 1) + " reply " + std::to_string(r + 1) + " (" +
           std::string(response.bytes.begin(), response.bytes.end() - 1) + ") was not published" +
           (next < published.size() ? "; next published is " + Hex(published[next]) : ""));
      // Stops at the first gap: next would stay on the same record, and later replies would mostly
      // repeat the same complaint.
      return result;
    }
  }
  // next never passes the end, so a difference means records left over and published[next] exists.
  if (next != published.size()) {
    fail(std::to_string(published.size() - next) + " records published that no reply explains," +
         " first " + Hex(published[next]));
  }
  return result;
}

}  // namespace soak
