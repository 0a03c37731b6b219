/*
 * Turns readings, failed polls and events into JSON or text lines, or into changes to a live
 * table. A poll's outcome is first counted in its unit's tally; then it updates the table or, when
 * there is none, becomes one string handed to WriteLine. One mutex guards the tallies, another the
 * unit names and the state of the output, and neither is held while the other is taken. The
 * helpers that look up a unit's name lock for themselves, so a line must be complete before
 * WriteLine takes that same lock.
 */
#include "ups_host/output/output.h"

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "framework/ttime.h"
#include "ups_host/output/reading.h"

namespace ups_host {
namespace {

// Enough of a long line to recognise it; the count tells the rest.
constexpr std::size_t kTextShown = 200;

// The cut comes before the escaping, so it cannot split an escape sequence. The limit counts raw
// bytes: 200 are shown whole, 201 become the first 200 and "...".
std::string Shown(const std::string& bytes) {
  if (bytes.size() <= kTextShown) return EscapeBytes(bytes);
  return EscapeBytes(bytes.substr(0, kTextShown)) + "...";
}

std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

// Only differences between two of these values mean anything. The steady clock keeps ages right
// when the system's time is set.
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string HexOf(const std::string& bytes) { return LowerHex(Bytes(bytes.begin(), bytes.end())); }

// Starts with a comma and closes only its own object, so it must follow at least one member of an
// object that is still open. The text is escaped twice on purpose: a JSON reader gets back the
// escaped form, while "hex" holds the exact bytes.
std::string JsonExchange(const LineExchange& e) {
  std::string out = ",\"exchange\":{\"sent\":\"" + HexOf(e.sent) + "\",\"chunks\":[";
  for (std::size_t i = 0; i < e.chunks.size(); ++i) {
    const LineExchange::Chunk& c = e.chunks[i];
    if (i > 0) out.push_back(',');
    out += "{\"ms\":" + Milliseconds(c.ms) + ",\"hex\":\"" + HexOf(c.bytes) +
           "\",\"text\":" + JsonString(EscapeBytes(c.bytes)) + "}";
  }
  return out + "]}";
}

// The one-line form, for output that is not a terminal: the whole exchange stays on its record's
// line.
std::string TextExchange(const LineExchange& e) {
  std::string out = " | sent " + HexOf(e.sent) + " \"" + EscapeBytes(e.sent) + "\"";
  for (const LineExchange::Chunk& c : e.chunks) {
    out +=
        " | +" + Milliseconds(c.ms) + " ms " + HexOf(c.bytes) + " \"" + EscapeBytes(c.bytes) + "\"";
  }
  return out;
}

// A negative age is written as 0.0.
std::string JsonSeconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s < 0 ? 0.0 : s);
  return text;
}

// %g drops trailing zeros: 2.0 gives "2" and 1.5 gives "1.5".
std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

}  // namespace

// The names go into the JSON "cause" member, the tallies and the table's row, so changing one
// changes all three. The last return serves only a value outside the enum.
const char* NoRecordCauseName(NoRecordCause cause) {
  switch (cause) {
    case NoRecordCause::kSilent:
      return "silent";
    case NoRecordCause::kPartial:
      return "partial";
    case NoRecordCause::kRejected:
      return "rejected";
    case NoRecordCause::kPortLost:
      return "port lost";
  }
  return "silent";
}

// Naming a unit again replaces its earlier name. Until it has one, its lines carry the number
// alone.
void HostOutput::NameUnit(std::uint32_t data_id, const std::string& port,
                          const std::string& scenario) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[data_id] = UnitName{port, scenario};
}

// Unit 3 on /dev/ttyUSB0 without a scenario gives "<time> ups 3 (ttyUSB0): ". The mutex is not
// recursive, so no caller may hold it here.
std::string HostOutput::Prefix(const std::string& time, std::uint32_t data_id) const {
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto name = names_.find(data_id);
    if (name != names_.end()) label = UnitLabel(name->second.port, name->second.scenario);
  }
  return time + " ups " + std::to_string(data_id) + (label.empty() ? "" : " (" + label + ")") +
         ": ";
}

// Brings its own leading comma, so that an unnamed unit can add nothing at all and the JSON stays
// well formed.
std::string HostOutput::JsonUnit(std::uint32_t data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto name = names_.find(data_id);
  if (name == names_.end()) return std::string();
  std::string members = ",\"port\":" + JsonString(name->second.port);
  if (!name->second.scenario.empty())
    members += ",\"scenario\":" + JsonString(name->second.scenario);
  return members;
}

// Leaves the object open: the caller adds members and the closing brace. The event name goes in
// unescaped, so it must hold no quote, backslash or control character.
std::string HostOutput::JsonHead(const char* event, std::uint32_t data_id,
                                 const std::string& time) const {
  return std::string("{\"event\":\"") + event + "\",\"data_id\":" + std::to_string(data_id) +
         JsonUnit(data_id) + ",\"time\":" + JsonString(time);
}

// The time is read once, so all lines of one exchange carry the same stamp. The result ends in a
// newline and the caller puts its own line after it; both then go out in one WriteLine call, which
// keeps other threads' lines from landing between them.
std::string HostOutput::ChunkLines(std::uint32_t data_id, const LineExchange& e) const {
  const std::string prefix = Prefix(LocalTimeNow(), data_id);
  std::string lines = prefix + "→ " + ChunkText(e.sent) + "\n";
  for (const LineExchange::Chunk& c : e.chunks) {
    lines += prefix + "← +" + Milliseconds(c.ms) + " ms " + ChunkText(c.bytes) + "\n";
  }
  return lines;
}

// NoRecordLine words its message from the count, the seen text, the last line and the overflow
// flag, so these must be reset together with the chunks, or a silent poll would report the bytes
// of the one before.
void LineExchange::Clear() {
  sent.clear();
  chunks.clear();
  bytes = 0;
  seen.clear();
  completed_line = false;
  overflow = false;
  last_line.clear();
}

void HostOutput::Record(std::uint32_t data_id, const Reading& reading, const LineExchange* exchange,
                        bool stored) {
  const bool from_line = reading.from_line();
  // Comes before the table check, because records count in the summary even while the table hides
  // their lines.
  Observe(data_id, reading);
  if (table_) return;
  // A cached record did not come from this exchange, so its bytes are not shown with it.
  const bool raw = raw_ && exchange != nullptr && from_line;

  if (json_) {
    std::string line = "{\"type\":" + std::to_string(reading.type_code) +
                       ",\"data_id\":" + std::to_string(data_id) + JsonUnit(data_id) +
                       ",\"source\":\"" + (from_line ? "line" : "cache") +
                       "\",\"time\":" + JsonString(JsonTimeNow()) + ",\"record\":\"" +
                       LowerHex(reading.record) + "\"" + ReadingJsonMembers(reading);
    if (from_line) line += "," + StatusJsonMembers(reading.status, reading.status_note);
    // A restored record says what its reply had that was no number.
    if (reading.decoded && (from_line || !reading.suspect.empty())) {
      line += ",\"suspect\":" + SuspectJson(reading.suspect);
    }
    // Written only when false; a reader has to take a missing "stored" as true.
    if (!stored) line += ",\"stored\":false";
    if (raw) line += JsonExchange(*exchange);
    WriteLine(line + "}");
    return;
  }
  // A decoded record is stamped with its own time, which for a cached one may lie well back; one
  // that could not be decoded has none to give and gets the present time.
  std::string line = (reading.decoded ? Prefix(FormatTime(reading.values.record_time), data_id)
                                      : Prefix(LocalTimeNow(), data_id)) +
                     (from_line ? "[line] " : "[cache] ") + ReadingWords(reading);
  if (!stored) line += " (not stored)";
  if (raw && terminal_) {
    line = ChunkLines(data_id, *exchange) + line;
  } else if (raw) {
    line += TextExchange(*exchange);
  }
  WriteLine(line);
}

void HostOutput::NoRecordLine(std::uint32_t data_id, const NoRecord& what,
                              const LineExchange* exchange) {
  // Stands in when the caller has no exchange, so that the wording below can read its fields: such
  // a poll reports 0 bytes and an empty text.
  const LineExchange empty;
  const LineExchange& e = exchange != nullptr ? *exchange : empty;
  std::string words;
  std::string kind;
  switch (what.cause) {
    case NoRecordCause::kSilent:
      words = "no byte within " + Seconds(what.timeout_s) + " s";
      break;
    case NoRecordCause::kPartial:
      words = std::to_string(e.bytes) + (e.bytes == 1 ? " byte" : " bytes") +
              " but no carriage return within " + Seconds(what.timeout_s) + " s" +
              (e.overflow ? ", more than the receive buffer holds" : "") + ": \"" + Shown(e.seen) +
              "\"";
      break;
    case NoRecordCause::kRejected:
      // Set for this cause alone, which is why the JSON "line" member is missing for the others.
      kind = RejectedLineKind(e.last_line, e.sent, e.overflow);
      words = kind + " not taken by the plug-in (" + std::to_string(e.bytes) +
              (e.bytes == 1 ? " byte" : " bytes") + "): \"" + Shown(e.seen) + "\"";
      break;
    case NoRecordCause::kPortLost:
      words = "the port is gone (" + what.port_error + ")";
      break;
  }
  // Counted before the table check, as in Record, with the short cause name rather than the full
  // words, so that equal causes add up.
  ObserveNoRecord(data_id, NoRecordCauseName(what.cause));
  if (table_) return;
  const std::string meaning = ValueQueryMeaning(what.reason);
  const bool raw = raw_ && exchange != nullptr && what.cause != NoRecordCause::kPortLost;

  if (json_) {
    std::string line = JsonHead("no record", data_id, JsonTimeNow()) + ",\"cause\":\"" +
                       NoRecordCauseName(what.cause) + "\",\"bytes\":" + std::to_string(e.bytes) +
                       ",\"text\":" + JsonString(EscapeBytes(e.seen)) +
                       ",\"reason\":" + JsonString(what.reason) +
                       ",\"meaning\":" + JsonString(meaning) + ",\"last_record_age_s\":" +
                       (what.last_record_age_s ? JsonSeconds(*what.last_record_age_s) : "null");
    if (!kind.empty()) line += ",\"line\":" + JsonString(kind);
    if (e.overflow) line += ",\"overflow\":true";
    line += ",\"message\":" + JsonString("no record: " + words);
    if (raw) line += JsonExchange(e);
    WriteLine(line + "}");
    return;
  }
  // How old the newest news from the line is; the plug-in's own reason tells
  // much the same, in its words, and is shown with --raw.
  std::string line = Prefix(LocalTimeNow(), data_id) + "no record: " + words +
                     (what.last_record_age_s ? "; last record from the line " +
                                                   AgeWords(*what.last_record_age_s) + " ago"
                                             : "; no record from the line yet");
  if (raw) {
    line += "; value query \"" + what.reason + "\"" + (meaning.empty() ? "" : " (" + meaning + ")");
  }
  if (raw && terminal_) {
    line = ChunkLines(data_id, e) + line;
  } else if (raw) {
    line += TextExchange(e);
  }
  WriteLine(line);
}

void HostOutput::Event(std::uint32_t data_id, const HostEvent& event) {
  // Its words may quote a unit or a control line; they are escaped where
  // they are made, and once more here, so that no source that forgot can
  // reach a terminal or a JSON reader raw (escaping twice changes nothing).
  const std::string message = ShownText(event.message);
  // The test's own events (not a command's) tell the summary its kind.
  if (!event.test_kind.empty() && event.name.rfind("test ", 0) == 0) {
    // The prefix test includes the space, so "test in progress at start" passes and a name such as
    // "testing" does not. The two flags tell the tally whether the test was already running at the
    // start and whether it was cancelled.
    std::lock_guard<std::mutex> lock(tally_mutex_);
    tallies_[data_id].NoteTest(event.test_kind, event.name == "test in progress at start",
                               event.test_outcome == "cancelled");
  }
  if (json_) {
    // The extra members go in as they are, so they must be empty or begin with a comma. JSON is
    // asked for first, so it wins over a table.
    WriteLine(JsonHead(event.name.c_str(), data_id, JsonTimeNow()) +
              ",\"message\":" + JsonString(message) + event.members + "}");
  } else if (table_) {
    // Unlike records, events are still shown while the table is up, but through the table, which
    // writes to the same descriptor.
    table_->Line(Prefix(LocalTimeNow(), data_id) + message);
  } else {
    WriteLine(Prefix(LocalTimeNow(), data_id) + message);
  }
}

void HostOutput::Plain(const std::string& line) { WriteLine(line); }

void HostOutput::StoredRecord(int type_code, const Bytes& bytes) {
  WriteLine(json_ ? JsonRecordLine(type_code, bytes) : HumanRecordLine(type_code, bytes));
}

// The table writes on its own and keeps its own failure flag, so both have to be asked.
bool HostOutput::broken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_ || (table_ && table_->broken());
}

void HostOutput::ShowTable(std::vector<UnitRow> rows, const TableView& view) {
  table_ = std::make_unique<UnitTable>(fd_, std::move(rows), view);
  table_->FollowTerminal();
}

// Finish must run before the table is destroyed. After that, records and failed polls are printed
// as lines again; without a table the call does nothing.
void HostOutput::EndTable() {
  if (table_) table_->Finish();
  table_.reset();
}

// Returns a copy taken under the lock. Looking up with find keeps a question about an unknown unit
// from creating a tally; it gets an empty summary.
RunSummary HostOutput::SummaryOf(std::uint32_t data_id) const {
  std::lock_guard<std::mutex> lock(tally_mutex_);
  const auto it = tallies_.find(data_id);
  return it == tallies_.end() ? RunSummary() : it->second.summary();
}

// Sent as an event, so it follows the same choice of JSON, table or plain line. The tally lock is
// free again before that call, which may need it.
void HostOutput::Summary(std::uint32_t data_id) {
  const RunSummary summary = SummaryOf(data_id);
  HostEvent event;
  event.name = "summary";
  event.message = SummaryWords(summary);
  event.members = SummaryJsonMembers(summary);
  Event(data_id, event);
}

void HostOutput::Observe(std::uint32_t data_id, const Reading& reading) {
  const double now = SteadySeconds();
  {
    std::lock_guard<std::mutex> lock(tally_mutex_);
    tallies_[data_id].Record(now, LocalTimeNow(), reading);
  }
  if (!table_ || !reading.from_line()) return;
  // Only a record from the line gets here: a cached one is tallied but must not make the row look
  // fresh. When the reply is not in the Q1 form, the earlier numbers stay in the row, so
  // has_values has to be checked before they are used.
  table_->Update(data_id, now, [&](UnitRow& row) {
    row.flags = reading.status ? StatusWords(*reading.status) : "";
    // A reply not in the Q1 form shows no values at all.
    row.has_values = reading.decoded && reading.form.q1;
    if (row.has_values) {
      // A suspect field becomes NaN, so one bad number blanks itself and leaves its neighbours
      // usable.
      const auto value = [&](const char* field, float v) {
        return reading.IsSuspect(field) ? NAN : v;
      };
      row.input_voltage = value("input_voltage", reading.values.input_voltage);
      row.output_voltage = value("output_voltage", reading.values.output_voltage);
      row.battery_voltage = value("battery_voltage", reading.values.battery_voltage);
      row.load_percent = value("output_load_percent", reading.values.output_load_percent);
    }
    row.last_record_at = now;
  });
}

// The row's last_record_at is left alone, so the age of its last good record keeps growing through
// failed polls.
void HostOutput::ObserveNoRecord(std::uint32_t data_id, const std::string& cause) {
  {
    std::lock_guard<std::mutex> lock(tally_mutex_);
    tallies_[data_id].NoRecord(cause);
  }
  if (table_)
    table_->Update(data_id, SteadySeconds(), [&](UnitRow& row) { row.last_cause = cause; });
}

int HostOutput::write_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_error_;
}

void HostOutput::WriteLine(std::string line) {
  line.push_back('\n');
  // Held for the whole loop: a line may need several writes, and another thread's line must not
  // slip in between.
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken_) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    // A write of 0 bytes counts as a failure, reported as EIO, since trying again could loop
    // forever. Only an interrupted call is repeated. The first error sticks, because every later
    // call returns before it writes.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      broken_ = true;
      write_error_ = n < 0 ? errno : EIO;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string LocalTimeNow(char separator) {
  return FormatTime(DecodeTime(get_ttime(boost::posix_time::second_clock::local_time())),
                    separator);
}

std::string JsonTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  CalendarTime t;
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2 and leaves as
  // 2024 and 3.
  t.year = static_cast<unsigned>(tm.tm_year + 1900);
  t.month = static_cast<unsigned>(tm.tm_mon + 1);
  t.day = static_cast<unsigned>(tm.tm_mday);
  t.hour = static_cast<unsigned>(tm.tm_hour);
  t.minute = static_cast<unsigned>(tm.tm_min);
  t.second = static_cast<unsigned>(tm.tm_sec);
  // The offset, in seconds east of UTC, comes from the same conversion as the fields, so the two
  // agree even around a clock change.
  return JsonTime(t, tm.tm_gmtoff);
}

// Matches the plug-in's exact words. Any other reason gives an empty string, which drops the
// parentheses from the text line and leaves "meaning" empty in JSON.
std::string ValueQueryMeaning(const std::string& reason) {
  if (reason == "数据未就绪") return "data not ready";
  if (reason == "数据已超时") return "data timed out";
  if (reason == "不支持变量") return "variable not supported";
  return std::string();
}

std::string EscapeBytes(const std::string& bytes) {
  return EscapeText(bytes, EscapeForm::kQuotedBytes);
}

// A scenario's name wins over the port. Otherwise "/dev/ttyUSB0" becomes "ttyUSB0", while a bare
// "/dev/" stays whole so that the label is not empty.
std::string UnitLabel(const std::string& port, const std::string& scenario) {
  if (!scenario.empty()) return scenario;
  const std::string dev = "/dev/";
  return port.rfind(dev, 0) == 0 && port.size() > dev.size() ? port.substr(dev.size()) : port;
}

std::string AgeWords(double seconds) {
  // Rounded before the unit is chosen: 119.4 gives "119 s", but 119.5 becomes 120 and gives "2 min
  // 0 s". From 7200 on the seconds are cut off: 7325 gives "2 h 2 min".
  const long long s = seconds < 0 ? 0 : static_cast<long long>(seconds + 0.5);
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// Chunk lines put no quotes around the text, so a quote in it needs no escape. The other bytes are
// escaped one at a time.
std::string ChunkText(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '"') {
      out.push_back('"');
    } else {
      out += EscapeBytes(std::string(1, static_cast<char>(c)));
    }
  }
  return out;
}

// The match is exact, line ending included. Without the first test, an empty line would pass for
// the echo of an inquiry that was never sent.
bool EchoesInquiry(const std::string& line, const std::string& sent) {
  return !sent.empty() && line == sent;
}

// The order decides: an echo such as "Q1" and a carriage return, or a NAK, has few fields and
// would otherwise be called a short reply.
std::string RejectedLineKind(const std::string& line, const std::string& sent, bool overflow) {
  if (overflow) return "a line longer than the 4096-byte receive buffer";
  if (EchoesInquiry(line, sent)) return "an echo of the inquiry";
  if (line.rfind("(NAK", 0) == 0) return "a refusal (NAK)";
  // A carriage return alone has no field at all.
  if (line.empty() || line == "\r") return "an empty line";
  // Fields are the spaces plus one, so "(220.1 219.9 12" has 3 and is a short reply, and two
  // spaces in a row count an extra field. With 8 or more the length explains nothing, and the line
  // gets the neutral name.
  std::size_t fields = 1;
  for (char c : line) fields += c == ' ' ? 1 : 0;
  if (fields < 8) {
    return "a short reply (" + std::to_string(fields) + (fields == 1 ? " field)" : " fields)");
  }
  return "a line";
}

}  // namespace ups_host
