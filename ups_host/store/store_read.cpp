#include <sqlite3.h>

#include "ups_host/store/history_store.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {

std::optional<StoredRecord> HistoryStore::CachedRecord(std::uint32_t device_id) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot read database";
  Statement query(*this,
                  version_ >= 4
                      ? "SELECT type_code, time, record, run_id FROM cache WHERE device_id = ?1"
                      : "SELECT type_code, time, record, 0 FROM cache WHERE device_id = ?1");
  query.Bind(1, static_cast<std::int64_t>(device_id));
  if (!query.Step()) return std::nullopt;
  StoredRecord out;
  out.device_id = device_id;
  out.type_code = static_cast<int>(query.Int(0));
  out.time = query.Text(1);
  out.record = query.Blob(2);
  out.run_id = query.Int(3);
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
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot read database";
  // Empty bounds and a missing data id select everything. Without a limit
  // the rows stream in id order; the last N are found from the end and
  // sorted again, N at most. One statement is one read snapshot.
  static constexpr const char* kWhere =
      " WHERE (?1 = '' OR time >= ?1) AND (?2 = '' OR time <= ?2)"
      " AND (?3 IS NULL OR device_id = ?3) AND (?5 = '' OR source = ?5)"
      " AND (?6 IS NULL OR run_id = ?6)";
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
  const std::string sql = filter.limit < 0 ? kColumns + rows + kWhere + " ORDER BY id"
                                           : kColumns + ("(SELECT * FROM " + rows) + kWhere +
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
  std::lock_guard<std::mutex> lock(db_mutex_);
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
  std::lock_guard<std::mutex> lock(db_mutex_);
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

}  // namespace ups_host
