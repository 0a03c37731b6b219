#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "ups_host/output/reading.h"
#include "ups_host/output/record_format.h"
#include "ups_host/output/status_bits.h"
#include "ups_host/store/history_store.h"
#include "ups_host/store/history_time.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {

std::optional<StoredRecord> HistoryStore::CachedRecord(std::uint32_t device_id) {
  Connection connection(*this);
  action_ = "cannot read database";
  // A unit's newest record is its last history row, with the note of its
  // reply (what it had that was no number); the cache table holds a copy
  // of one of its rows, made now and then, which outlives the row when
  // retention removed it. The rows are searched from the end down to that
  // copy; for a unit without one, down to the start of its first run (a
  // run killed leaves its rows uncopied, and a later run of the unit may
  // have stored none), so that a unit with no rows costs no scan of the
  // whole file. Rows kept without a run (by a writer that began none) are
  // searched down to the newest copy of any unit.
  Statement query(
      *this,
      version_ >= 5
          ? "SELECT type_code, time, record, run_id, note FROM ("
            "SELECT * FROM (SELECT 1 AS o, type_code, time, record, run_id, note FROM history"
            " WHERE device_id = ?1 AND id > coalesce("
            "(SELECT row_id FROM cache WHERE device_id = ?1),"
            " (SELECT min(first_row) - 1 FROM runs WHERE device_id = ?1),"
            " (SELECT max(row_id) FROM cache), 0) ORDER BY id DESC LIMIT 1)"
            " UNION ALL SELECT 2, type_code, time, record, run_id,"
            " (SELECT note FROM history h WHERE h.id = c.row_id) FROM cache c WHERE device_id = ?1)"
            " ORDER BY o LIMIT 1"
      // Version 4 wrote the cache row with every record: the note is its
      // last history row's of the same bytes.
      : version_ >= 4 ? "SELECT type_code, time, record, run_id, (SELECT note FROM history h"
                        " WHERE h.device_id = c.device_id AND h.record = c.record"
                        " ORDER BY h.id DESC LIMIT 1) FROM cache c WHERE device_id = ?1"
                      : "SELECT type_code, time, record, 0, NULL FROM cache WHERE device_id = ?1");
  query.Bind(1, static_cast<std::int64_t>(device_id));
  if (!query.Step()) return std::nullopt;
  StoredRecord out;
  out.device_id = device_id;
  out.type_code = static_cast<int>(query.Int(0));
  out.time = query.Text(1);
  out.record = query.Blob(2);
  out.run_id = query.Int(3);
  out.note = query.Text(4);
  return out;
}

std::vector<StoredRecord> HistoryStore::History(long long limit) {
  HistoryFilter filter;
  filter.limit = limit;
  return History(filter);
}

std::vector<StoredRecord> HistoryStore::History(const HistoryFilter& filter) {
  std::vector<StoredRecord> rows;
  ForEach(filter, [&rows](const StoredRecord& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

namespace {

// The SQL of the rows a filter selects, its parameters ?1 to ?6 (see Bind
// Selection), in id order unless `limit` asks for the last N (then in no
// order). A file of an earlier schema has no column of what came with
// version 4.
std::string SelectionSql(int version, const HistoryFilter& filter) {
  // From version 8 the rows' time and flags come as kept (ReadRow reads
  // them); the bounds compare the time's text.
  const std::string time = version >= 8 ? std::string("(") + kTimeText + ")" : "time";
  // So do its unit and source: a bound or a choice is worked out in SQL
  // only where given.
  const std::string device = version >= 8
                                 ? std::string(
                                       "coalesce(device_id, (SELECT r.device_id FROM runs r"
                                       " WHERE r.id = run_id))")
                                 : "device_id";
  const std::string source = version >= 8 ? std::string("(") + kSourceText + ")" : "source";
  const std::string where =
      " WHERE (?1 = '' OR " + time + " >= ?1) AND (?2 = '' OR " + time +
      " <= ?2)"
      " AND (?3 IS NULL OR " +
      device + " = ?3) AND (?5 = '' OR " + source +
      " = ?5)"
      " AND (?6 IS NULL OR run_id = ?6)" +
      // From version 5 a run's rows are read between its first and last row.
      (filter.run_id && version >= 5
           ? " AND id >= coalesce((SELECT first_row FROM runs WHERE id = ?6), 0)"
             " AND id <= coalesce((SELECT last_row FROM runs WHERE id = ?6), 9223372036854775807)"
           : "");
  const std::string rows =
      version >= 8 ? std::string(
                         "(SELECT id, device_id, type_code, time, record, source, run_id,"
                         " flags AS status_bits, note FROM history_rows)")
      : version >= 4 ? std::string(
                           "(SELECT id, device_id, type_code, time, record, source, run_id,"
                           " status_bits, note FROM history)")
                     : std::string(
                           "(SELECT id, device_id, type_code, time, record, NULL AS source,"
                           " NULL AS run_id, NULL AS status_bits, NULL AS note FROM history)");
  static constexpr const char* kColumns =
      "SELECT id, device_id, type_code, time, record, source, run_id, status_bits, note FROM ";
  return filter.limit < 0
             ? kColumns + rows + where
             : kColumns + ("(SELECT * FROM " + rows) + where + " ORDER BY id DESC LIMIT ?4)";
}

// The seconds of a stored local time, as StoredTimeSeconds gives them; the
// local time of each minute is worked out once.
std::optional<std::time_t> Seconds(const char* text, std::size_t size) {
  thread_local std::string minute;  // "YYYY-MM-DD HH:MM:"
  thread_local std::time_t minute_start = 0;
  if (text == nullptr) return std::nullopt;
  const std::string_view stored(text, size);
  const bool plain = size == 19 && std::isdigit(static_cast<unsigned char>(stored[17])) &&
                     std::isdigit(static_cast<unsigned char>(stored[18]));
  const int second = plain ? (stored[17] - '0') * 10 + (stored[18] - '0') : 0;
  if (plain && second <= 59 && stored.substr(0, 17) == minute) return minute_start + second;
  const auto when = StoredTimeSeconds(std::string(stored));
  if (when && plain) {
    minute.assign(stored.substr(0, 17));
    minute_start = *when - second;
  }
  return when;
}

// The seconds of a row's time as kept (a text, or from version 8 its wall
// seconds), as StoredTimeSeconds gives them.
std::optional<std::time_t> RowSeconds(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) {
    return Seconds(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  }
  thread_local std::int64_t minute = -1;
  thread_local std::optional<std::time_t> minute_start;
  const std::int64_t wall = sqlite3_column_int64(stmt, column);
  const std::int64_t second = ((wall % 60) + 60) % 60;
  if (wall - second != minute) {
    minute = wall - second;
    minute_start = StoredTimeSeconds(WallTime(minute));
  }
  if (!minute_start) return std::nullopt;
  return *minute_start + second;
}

// A column's blob decoded as a record; false when it is none.
bool DecodeColumn(const void* data, int size, DecodedRecord& out) {
  thread_local Bytes bytes;
  if (data == nullptr) return false;
  const auto* begin = static_cast<const std::uint8_t*>(data);
  bytes.assign(begin, begin + size);
  return DecodeRecord(bytes, out);
}

// One pixel column of a chart: its first and last row, per field the rows
// of the smallest and the largest value, per flag the first and last row
// showing it, and its longest steps (into one of its rows).
struct Bucket {
  struct Extreme {
    double value = 0;
    std::int64_t id = 0;  // 0: none yet
  };
  struct Longest {
    std::time_t seconds = 0;
    std::int64_t before = 0;
    std::int64_t after = 0;  // 0: none yet
  };
  static constexpr std::size_t kLongestKept = 4;

  // Keeps the step among the longest.
  void Step(std::time_t seconds, std::int64_t before, std::int64_t after) {
    Longest* shortest = &longest[0];
    for (Longest& kept : longest) {
      if (kept.after == 0 || kept.seconds < shortest->seconds) shortest = &kept;
      if (kept.after == 0) break;
    }
    if (shortest->after == 0 || seconds > shortest->seconds) *shortest = {seconds, before, after};
  }
  // Whether steps longer than `threshold` may have been left out: every
  // one kept is longer.
  bool Overflows(double threshold) const {
    for (const Longest& kept : longest) {
      if (kept.after == 0 || static_cast<double>(kept.seconds) <= threshold) return false;
    }
    return true;
  }

  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t before_first = 0;  // the row before the first (itself when none)
  std::vector<Extreme> low;
  std::vector<Extreme> high;
  std::int64_t flagged_first[2] = {0, 0};
  std::int64_t flagged_last[2] = {0, 0};
  Longest longest[kLongestKept];
};

}  // namespace

void HistoryStore::ForEach(const HistoryFilter& filter,
                           const std::function<bool(const StoredRecord&)>& visit) {
  Connection connection(*this);
  action_ = "cannot read database";
  // Empty bounds and a missing data id select everything. Without a limit
  // the rows stream in id order; the last N are found from the end and
  // sorted again, N at most. One statement is one read snapshot.
  LoadRunUnits();
  const std::string sql = SelectionSql(version_, filter) + " ORDER BY id";
  Statement query(*this, sql.c_str());
  BindSelection(query, filter);
  StoredRecord row;
  while (query.Step()) {
    ReadRow(query, row);
    if (!visit(row)) return;
  }
}

void HistoryStore::BindSelection(Statement& query, const HistoryFilter& filter) {
  query.Bind(1, filter.since);
  query.Bind(2, filter.until);
  if (filter.data_id) query.Bind(3, static_cast<std::int64_t>(*filter.data_id));
  if (filter.limit >= 0) query.Bind(4, static_cast<std::int64_t>(filter.limit));
  query.Bind(5, filter.source);
  if (filter.run_id) query.Bind(6, *filter.run_id);
}

void HistoryStore::LoadRunUnits() {
  run_units_.clear();
  if (version_ < 8) return;
  Statement query(*this, "SELECT id, device_id FROM runs");
  while (query.Step()) {
    run_units_.emplace_back(query.Int(0), static_cast<std::uint32_t>(query.Int(1)));
  }
}

std::uint32_t HistoryStore::RowUnit(sqlite3_stmt* stmt, int unit, int run) const {
  if (sqlite3_column_type(stmt, unit) != SQLITE_NULL) {
    return static_cast<std::uint32_t>(sqlite3_column_int64(stmt, unit));
  }
  const std::int64_t id = sqlite3_column_int64(stmt, run);
  for (const auto& [run_id, device_id] : run_units_) {
    if (run_id == id) return device_id;
  }
  return 0;  // its run removed
}

void HistoryStore::ReadRow(Statement& query, StoredRecord& row) const {
  row.row = query.Int(0);
  row.device_id = RowUnit(query.get(), 1, 6);
  row.type_code = query.Null(2) ? kRecordTypeCode : static_cast<int>(query.Int(2));
  row.time = RowTime(query.get(), 3);
  row.record = query.Blob(4);
  row.source = RowSource(query.get(), 5);
  row.run_id = query.Int(6);
  row.status_bits = RowFlags(query.get(), 7);
  row.note = query.Text(8);
}

BucketedRows HistoryStore::Buckets(const BucketQuery& q) {
  Connection connection(*this);
  action_ = "cannot read database";
  BucketedRows out;
  const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& field : AnalogFields(DecodedRecord())) all.push_back(field.first);
    return all;
  }();
  std::vector<std::size_t> positions;
  for (const std::string& field : q.fields) {
    const auto found = std::find(names.begin(), names.end(), field);
    if (found == names.end()) throw StoreError("no record field " + field);
    positions.push_back(static_cast<std::size_t>(found - names.begin()));
  }
  // One read snapshot for every statement below.
  Execute("BEGIN");
  struct Snapshot {
    sqlite3* db;
    ~Snapshot() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
  } snapshot{db_};
  LoadRunUnits();

  // The rows of the record type, restored ones only when asked for, in id
  // order (?9 and ?10 bound a stretch of ids). Grouping in SQL (GROUP BY a
  // bucket, lag() for the steps) costs several times the read itself, so
  // the rows stream once in order and each column's extremes are kept as
  // they pass.
  const std::string rows =
      "SELECT id, time, record, source, status_bits, device_id, note, run_id FROM (" +
      SelectionSql(version_, q.filter) +
      ") WHERE coalesce(type_code, 5035) = ?7 AND (?8 OR (source IS NOT 'cache' AND"
      " source IS NOT 1)) AND id BETWEEN ?9 AND ?10";
  const auto prepare = [&](const std::string& order, std::int64_t low, std::int64_t high) {
    auto query = std::make_unique<Statement>(*this, (rows + order).c_str());
    BindSelection(*query, q.filter);
    query->Bind(7, static_cast<std::int64_t>(q.type_code));
    query->Bind(8, static_cast<std::int64_t>(q.with_cache ? 1 : 0));
    query->Bind(9, low);
    query->Bind(10, high);
    return query;
  };
  constexpr std::int64_t kEvery = std::numeric_limits<std::int64_t>::max();
  DecodedRecord decoded;
  // A row a chart takes: a record with a time. Its seconds, or nothing.
  const auto take = [&](Statement& query) -> std::optional<std::time_t> {
    sqlite3_stmt* stmt = query.get();
    if (!DecodeColumn(sqlite3_column_blob(stmt, 2), sqlite3_column_bytes(stmt, 2), decoded)) {
      return std::nullopt;
    }
    return RowSeconds(stmt, 1);
  };
  // The time of the first and of the last record, from each end.
  std::optional<std::time_t> from;
  std::time_t to = 0;
  for (const char* order : {" ORDER BY id", " ORDER BY id DESC"}) {
    auto ends = prepare(order, 0, kEvery);
    std::optional<std::time_t> t;
    while (!t && ends->Step()) t = take(*ends);
    if (!t) return out;  // no records
    if (!from) {
      from = t;
    } else {
      to = *t;
    }
  }

  const std::int64_t columns = std::max(1, q.columns);
  const std::int64_t span = static_cast<std::int64_t>(to - *from) + 1;
  const auto column_of = [&](std::time_t t) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(
        static_cast<std::int64_t>(t - *from) * columns / span, 0, columns - 1));
  };
  std::vector<Bucket> buckets(static_cast<std::size_t>(columns));
  for (Bucket& b : buckets) {
    b.low.resize(positions.size());
    b.high.resize(positions.size());
  }
  // The steps forward in time, counted by length, for the typical step;
  // and per column its longest steps (into a record of that column), the
  // gaps among them once the typical step is known.
  std::map<std::time_t, long long> steps;
  long long forward = 0;
  std::vector<std::uint32_t> units;
  std::vector<std::int64_t> ids;
  static const StatusBits kNoFlags;
  struct {
    std::string text;
    StatusBits bits;
  } last_flags{std::string(), kNoFlags};
  const auto bytes_of = [](sqlite3_stmt* stmt) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 2));
    return data != nullptr ? Bytes(data, data + sqlite3_column_bytes(stmt, 2)) : Bytes();
  };
  {
    auto pass = prepare(" ORDER BY id", 0, kEvery);
    sqlite3_stmt* stmt = pass->get();
    std::optional<std::time_t> before;
    std::int64_t before_id = 0;
    while (pass->Step()) {
      const auto t = take(*pass);
      if (!t) continue;
      const std::int64_t id = sqlite3_column_int64(stmt, 0);
      ++out.records;
      const std::uint32_t unit = RowUnit(stmt, 5, 7);
      if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
      Bucket& b = buckets[column_of(*t)];
      if (before) {
        if (*t > *before) {
          ++steps[*t - *before];
          ++forward;
        }
        b.Step(*t - *before, before_id, id);
      }
      if (b.first == 0) b.before_first = before ? before_id : id;
      before = t;
      before_id = id;
      const std::string source = RowSource(stmt, 3);
      if (source == "cache") ids.push_back(id);
      if (b.first == 0) b.first = id;
      b.last = id;
      const float values[] = {decoded.input_voltage,   decoded.input_fault_voltage,
                              decoded.output_voltage,  decoded.output_load_percent,
                              decoded.input_frequency, decoded.battery_voltage,
                              decoded.temperature};
      const std::int64_t run = sqlite3_column_int64(stmt, 7);
      if (std::find(out.runs.begin(), out.runs.end(), run) == out.runs.end()) {
        out.runs.push_back(run);
      }
      // The row read as every output reads it: a row with a note (a field
      // that was no number, a reply not in the Q1 form) whole, the flags of
      // the others once per status text.
      const std::string status = RowFlags(stmt, 4);
      const auto* note = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 6));
      std::uint64_t suspect = 0;  // a bit per chosen field
      const StatusBits* flags = &last_flags.bits;
      Reading noted;
      if (note != nullptr) {
        noted = ReadStored(q.type_code, bytes_of(stmt), source, status, note);
        if (!noted.form.q1) ++out.not_q1_form;
        for (const SuspectField& field : noted.suspect) ++out.not_numbers[field.field];
        for (std::size_t f = 0; f < positions.size(); ++f) {
          if (noted.IsSuspect(q.fields[f])) suspect |= std::uint64_t{1} << f;
        }
        flags = noted.status ? &*noted.status : &kNoFlags;
      } else if (last_flags.text != status) {
        last_flags.text = status;
        std::string why;
        const auto parsed = ParseStatusBits(last_flags.text, why);
        last_flags.bits = parsed ? *parsed : kNoFlags;
      }
      for (std::size_t f = 0; f < positions.size(); ++f) {
        const double v = values[positions[f]];
        if (!std::isfinite(v) || ((suspect >> f) & 1) != 0) continue;
        if (b.low[f].id == 0 || v < b.low[f].value) b.low[f] = {v, id};
        if (b.high[f].id == 0 || v > b.high[f].value) b.high[f] = {v, id};
      }
      const bool flagged[2] = {flags->on_battery, flags->battery_low};
      for (int flag = 0; flag < 2; ++flag) {
        if (!flagged[flag]) continue;
        if (b.flagged_first[flag] == 0) b.flagged_first[flag] = id;
        b.flagged_last[flag] = id;
      }
    }
  }
  std::sort(units.begin(), units.end());
  out.units = units;
  std::sort(out.runs.begin(), out.runs.end());

  double threshold = INFINITY;  // without a step forward there is no gap
  long long seen = 0;
  for (const auto& [step, count] : steps) {
    seen += count;
    if (seen > forward / 2) {
      const double typical = static_cast<double>(step);
      threshold = std::max(q.gap_factor * typical, typical + q.gap_slack_seconds);
      break;
    }
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps;  // (before, after)
  for (std::size_t c = 0; c < buckets.size(); ++c) {
    const Bucket& b = buckets[c];
    if (!b.Overflows(threshold)) {
      for (const Bucket::Longest& step : b.longest) {
        if (step.after != 0 && static_cast<double>(step.seconds) > threshold) {
          gaps.emplace_back(step.before, step.after);
        }
      }
      continue;
    }
    // More long steps into this column than it kept: its rows read again.
    auto again = prepare(" ORDER BY id", b.before_first, b.last);
    std::optional<std::time_t> before;
    std::int64_t before_id = 0;
    while (again->Step()) {
      const auto t = take(*again);
      if (!t) continue;
      const std::int64_t id = again->Int(0);
      if (before && column_of(*t) == c && static_cast<double>(*t - *before) > threshold) {
        gaps.emplace_back(before_id, id);
      }
      before = t;
      before_id = id;
    }
  }
  std::sort(gaps.begin(), gaps.end());
  for (const auto& [before, after] : gaps) {
    out.gap_after.push_back(before);
    ids.push_back(before);
    ids.push_back(after);
  }
  for (const Bucket& b : buckets) {
    for (std::int64_t id : {b.first, b.last, b.flagged_first[0], b.flagged_last[0],
                            b.flagged_first[1], b.flagged_last[1]}) {
      if (id != 0) ids.push_back(id);
    }
    for (std::size_t f = 0; f < positions.size(); ++f) {
      if (b.low[f].id != 0) ids.push_back(b.low[f].id);
      if (b.high[f].id != 0) ids.push_back(b.high[f].id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  const HistoryFilter every;
  Statement row(*this, (SelectionSql(version_, every) + " AND id = ?7").c_str());
  for (std::int64_t id : ids) {
    BindSelection(row, every);
    row.Bind(7, id);
    if (row.Step()) {
      out.rows.emplace_back();
      ReadRow(row, out.rows.back());
    }
    row.Reset();
  }
  return out;
}

std::string HistoryStore::IntegrityProblem() {
  Connection connection(*this);
  action_ = "cannot read database";
  try {
    CheckIntegrity();
  } catch (const StoreError& e) {
    // SQLite lists what it found a line each: one line here.
    std::string problem = e.what();
    for (auto at = problem.find('\n'); at != std::string::npos; at = problem.find('\n', at)) {
      problem.replace(at, 1, "; ");
    }
    return problem;
  }
  return std::string();
}

namespace {

constexpr const char* kRunColumns =
    "SELECT id, device_id, port, scenario, start_time, end_time, maker, model, firmware,"
    " rated_voltage, rated_current, rated_battery_voltage, rated_frequency, settings, summary";
// And from version 7 on.
constexpr const char* kRunColumnsV7 = ", unit_information";

// The columns from `first` on as text, into `fields` in order.
void ReadTexts(HistoryStore::Statement& query, int first,
               std::initializer_list<std::string*> fields) {
  for (std::string* field : fields) *field = query.Text(first++);
}

}  // namespace

void HistoryStore::EachRow(const std::string& sql, std::optional<std::int64_t> key,
                           const std::function<void(Statement&)>& row) {
  action_ = "cannot read database";
  Statement query(*this, sql.c_str());
  if (key) query.Bind(1, *key);
  while (query.Step()) row(query);
}

std::vector<BenchRun> HistoryStore::Runs(std::optional<std::uint32_t> device_id) {
  Connection connection(*this);
  std::vector<BenchRun> runs;
  if (version_ < 4) return runs;
  EachRow(std::string(kRunColumns) + (version_ >= 7 ? kRunColumnsV7 : "") +
              " FROM runs WHERE ?1 IS NULL OR device_id = ?1 ORDER BY id",
          device_id, [&](Statement& query) {
            BenchRun run;
            run.id = query.Int(0);
            run.device_id = static_cast<std::uint32_t>(query.Int(1));
            ReadTexts(query, 2,
                      {&run.port, &run.scenario, &run.start, &run.end, &run.maker, &run.model,
                       &run.firmware});
            std::optional<double>* ratings[] = {&run.rated_voltage, &run.rated_current,
                                                &run.rated_battery_voltage, &run.rated_frequency};
            for (int i = 0; i < 4; ++i) {
              if (!query.Null(9 + i)) *ratings[i] = query.Real(9 + i);
            }
            ReadTexts(query, 13, {&run.settings, &run.summary});
            if (version_ >= 7) run.unit_information = query.Text(15);
            runs.push_back(std::move(run));
          });
  return runs;
}

std::optional<BenchRun> HistoryStore::Run(std::int64_t id) {
  for (BenchRun& run : Runs()) {
    if (run.id == id) return std::move(run);
  }
  return std::nullopt;
}

std::vector<StoredEvent> HistoryStore::Events(std::int64_t run_id) {
  Connection connection(*this);
  std::vector<StoredEvent> events;
  if (version_ < 4) return events;
  EachRow(std::string("SELECT run_id, time, device_id, kind, detail") +
              (version_ >= 7 ? ", test_kind" : "") + " FROM events WHERE run_id = ?1 ORDER BY id",
          run_id, [&](Statement& query) {
            StoredEvent event;
            event.run_id = query.Int(0);
            event.time = query.Text(1);
            event.device_id = static_cast<std::uint32_t>(query.Int(2));
            ReadTexts(query, 3, {&event.kind, &event.detail});
            if (version_ >= 7) event.test_kind = query.Text(5);
            events.push_back(std::move(event));
          });
  return events;
}

std::optional<StoredVerdict> HistoryStore::Verdict(std::int64_t run_id) {
  Connection connection(*this);
  if (version_ < 6) return std::nullopt;
  std::optional<StoredVerdict> verdict;
  // Both from one read snapshot: SetVerdict replaces them in one transaction.
  Execute("BEGIN");
  struct Snapshot {
    sqlite3* db;
    ~Snapshot() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
  } snapshot{db_};
  EachRow(
      "SELECT plan_name, plan_file, plan_text, verdict, detail FROM plan_verdicts"
      " WHERE run_id = ?1",
      run_id, [&](Statement& query) {
        verdict.emplace();
        verdict->run_id = run_id;
        ReadTexts(query, 0,
                  {&verdict->plan_name, &verdict->plan_file, &verdict->plan_text, &verdict->verdict,
                   &verdict->detail});
      });
  if (!verdict) return verdict;
  EachRow(
      "SELECT name, kind, result, limit_text, measured, crossed_at, reason"
      " FROM plan_criteria WHERE run_id = ?1 ORDER BY id",
      run_id, [&](Statement& query) {
        StoredCriterion c;
        ReadTexts(query, 0,
                  {&c.name, &c.kind, &c.result, &c.limit, &c.measured, &c.crossed_at, &c.reason});
        verdict->criteria.push_back(std::move(c));
      });
  return verdict;
}

}  // namespace ups_host
