#include <sqlite3.h>

#include "ups_host/store/history_store.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {

std::optional<StoredRecord> HistoryStore::CachedRecord(std::uint32_t device_id) {
  Connection connection(*this);
  action_ = "cannot read database";
  // A unit's newest record is its last history row, with the note of its
  // reply (what it had that was no number); the cache table holds a copy
  // made at the last sync, which outlives the row when retention removed
  // it. Only the rows after that copy (or, for a unit without one, after
  // every copy) are searched, from the end.
  Statement query(
      *this,
      version_ >= 5
          ? "SELECT type_code, time, record, run_id, note FROM ("
            "SELECT * FROM (SELECT 1 AS o, type_code, time, record, run_id, note FROM history"
            " WHERE device_id = ?1 AND id > coalesce("
            "(SELECT row_id FROM cache WHERE device_id = ?1),"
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

void HistoryStore::ForEach(const HistoryFilter& filter,
                           const std::function<bool(const StoredRecord&)>& visit) {
  Connection connection(*this);
  action_ = "cannot read database";
  // Empty bounds and a missing data id select everything. Without a limit
  // the rows stream in id order; the last N are found from the end and
  // sorted again, N at most. One statement is one read snapshot.
  static constexpr const char* kWhere =
      " WHERE (?1 = '' OR time >= ?1) AND (?2 = '' OR time <= ?2)"
      " AND (?3 IS NULL OR device_id = ?3) AND (?5 = '' OR source = ?5)"
      " AND (?6 IS NULL OR run_id = ?6)";
  // From version 5 a run's rows are read between its first and last row.
  const std::string where =
      std::string(kWhere) +
      (filter.run_id && version_ >= 5
           ? " AND id >= coalesce((SELECT first_row FROM runs WHERE id = ?6), 0)"
             " AND id <= coalesce((SELECT last_row FROM runs WHERE id = ?6), 9223372036854775807)"
           : "");
  // A file of an earlier schema has no column of what came with version 4.
  const std::string rows =
      version_ >= 4 ? std::string(
                          "(SELECT id, device_id, type_code, time, record, source, run_id,"
                          " status_bits, note FROM history)")
                    : std::string(
                          "(SELECT id, device_id, type_code, time, record, NULL AS source,"
                          " NULL AS run_id, NULL AS status_bits, NULL AS note FROM history)");
  static constexpr const char* kColumns =
      "SELECT id, device_id, type_code, time, record, source, run_id, status_bits, note FROM ";
  const std::string sql = filter.limit < 0 ? kColumns + rows + where + " ORDER BY id"
                                           : kColumns + ("(SELECT * FROM " + rows) + where +
                                                 " ORDER BY id DESC LIMIT ?4) ORDER BY id";
  Statement query(*this, sql.c_str());
  query.Bind(1, filter.since);
  query.Bind(2, filter.until);
  if (filter.data_id) query.Bind(3, static_cast<std::int64_t>(*filter.data_id));
  if (filter.limit >= 0) query.Bind(4, static_cast<std::int64_t>(filter.limit));
  query.Bind(5, filter.source);
  if (filter.run_id) query.Bind(6, *filter.run_id);
  StoredRecord row;
  while (query.Step()) {
    row.row = query.Int(0);
    row.device_id = static_cast<std::uint32_t>(query.Int(1));
    row.type_code = static_cast<int>(query.Int(2));
    row.time = query.Text(3);
    row.record = query.Blob(4);
    row.source = query.Text(5);
    row.run_id = query.Int(6);
    row.status_bits = query.Text(7);
    row.note = query.Text(8);
    if (!visit(row)) return;
  }
}

namespace {

constexpr const char* kRunColumns =
    "SELECT id, device_id, port, scenario, start_time, end_time, maker, model, firmware,"
    " rated_voltage, rated_current, rated_battery_voltage, rated_frequency, settings, summary"
    " FROM runs";

}  // namespace

std::vector<BenchRun> HistoryStore::Runs(std::optional<std::uint32_t> device_id) {
  Connection connection(*this);
  std::vector<BenchRun> runs;
  if (version_ < 4) return runs;
  action_ = "cannot read database";
  Statement query(
      *this,
      (std::string(kRunColumns) + " WHERE ?1 IS NULL OR device_id = ?1 ORDER BY id").c_str());
  if (device_id) query.Bind(1, static_cast<std::int64_t>(*device_id));
  while (query.Step()) {
    BenchRun run;
    run.id = query.Int(0);
    run.device_id = static_cast<std::uint32_t>(query.Int(1));
    run.port = query.Text(2);
    run.scenario = query.Text(3);
    run.start = query.Text(4);
    run.end = query.Text(5);
    run.maker = query.Text(6);
    run.model = query.Text(7);
    run.firmware = query.Text(8);
    std::optional<double>* ratings[] = {&run.rated_voltage, &run.rated_current,
                                        &run.rated_battery_voltage, &run.rated_frequency};
    for (int i = 0; i < 4; ++i) {
      if (!query.Null(9 + i)) *ratings[i] = query.Real(9 + i);
    }
    run.settings = query.Text(13);
    run.summary = query.Text(14);
    runs.push_back(std::move(run));
  }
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
  action_ = "cannot read database";
  Statement query(*this,
                  "SELECT run_id, time, device_id, kind, detail FROM events WHERE run_id = ?1"
                  " ORDER BY id");
  query.Bind(1, run_id);
  while (query.Step()) {
    StoredEvent event;
    event.run_id = query.Int(0);
    event.time = query.Text(1);
    event.device_id = static_cast<std::uint32_t>(query.Int(2));
    event.kind = query.Text(3);
    event.detail = query.Text(4);
    events.push_back(std::move(event));
  }
  return events;
}

std::optional<StoredVerdict> HistoryStore::Verdict(std::int64_t run_id) {
  Connection connection(*this);
  if (version_ < 6) return std::nullopt;
  action_ = "cannot read database";
  Statement query(*this,
                  "SELECT plan_name, plan_file, plan_text, verdict, detail FROM plan_verdicts"
                  " WHERE run_id = ?1");
  query.Bind(1, run_id);
  if (!query.Step()) return std::nullopt;
  StoredVerdict verdict;
  verdict.run_id = run_id;
  verdict.plan_name = query.Text(0);
  verdict.plan_file = query.Text(1);
  verdict.plan_text = query.Text(2);
  verdict.verdict = query.Text(3);
  verdict.detail = query.Text(4);
  Statement rows(*this,
                 "SELECT name, kind, result, limit_text, measured, crossed_at, reason"
                 " FROM plan_criteria WHERE run_id = ?1 ORDER BY id");
  rows.Bind(1, run_id);
  while (rows.Step()) {
    StoredCriterion c;
    c.name = rows.Text(0);
    c.kind = rows.Text(1);
    c.result = rows.Text(2);
    c.limit = rows.Text(3);
    c.measured = rows.Text(4);
    c.crossed_at = rows.Text(5);
    c.reason = rows.Text(6);
    verdict.criteria.push_back(std::move(c));
  }
  return verdict;
}

}  // namespace ups_host
