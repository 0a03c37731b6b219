// The acceptance plans' verdicts, kept with their runs (schema 5).
#include <sqlite3.h>

#include "ups_host/store/history_store.h"
#include "ups_host/store/store_statement.h"

namespace ups_host {

// Stores and reads back the outcome of an acceptance plan: one row per run in plan_verdicts, and a
// row per criterion in plan_criteria, joined by run_id. SetVerdict replaces both within one
// transaction, so a failure part way leaves the earlier outcome. Verdict reads the same columns
// back. Both hold db_mutex_ while they use the connection.
void HistoryStore::SetVerdict(const StoredVerdict& verdict) {
  ThrowIfFailed();
  std::lock_guard<std::mutex> lock(db_mutex_);
  action_ = "cannot store a verdict in";
  // IMMEDIATE takes the write lock here, so a wait for another writer comes before any row is
  // changed.
  Execute("BEGIN IMMEDIATE");
  try {
    Statement insert(*this,
                     "INSERT OR REPLACE INTO plan_verdicts"
                     " (run_id, plan_name, plan_file, plan_text, verdict, detail)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.Bind(1, verdict.run_id);
    insert.Bind(2, verdict.plan_name);
    // An unbound parameter is stored as NULL, so an empty optional text becomes NULL.
    if (!verdict.plan_file.empty()) insert.Bind(3, verdict.plan_file);
    if (!verdict.plan_text.empty()) insert.Bind(4, verdict.plan_text);
    insert.Bind(5, verdict.verdict);
    if (!verdict.detail.empty()) insert.Bind(6, verdict.detail);
    insert.Run();
    // REPLACE swaps only the verdict row, whose key is run_id. Criteria have ids of their own:
    // without this, storing 3 over an earlier 5 would leave 8.
    Statement clear(*this, "DELETE FROM plan_criteria WHERE run_id = ?1");
    clear.Bind(1, verdict.run_id);
    clear.Run();
    for (const StoredCriterion& c : verdict.criteria) {
      Statement row(*this,
                    "INSERT INTO plan_criteria (run_id, name, kind, result, limit_text, measured,"
                    " crossed_at, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      row.Bind(1, verdict.run_id);
      row.Bind(2, c.name);
      row.Bind(3, c.kind);
      row.Bind(4, c.result);
      int column = 5;
      for (const std::string* text : {&c.limit, &c.measured, &c.crossed_at, &c.reason}) {
        if (!text->empty()) row.Bind(column, *text);
        // Counts empty texts too: with no limit, ?5 stays NULL and measured still goes to ?6.
        ++column;
      }
      row.Run();
    }
    Execute("COMMIT");
  } catch (...) {
    // Its result is ignored so that the first error reaches the caller; a transaction left open
    // would make the next BEGIN fail.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::optional<StoredVerdict> HistoryStore::Verdict(std::int64_t run_id) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  if (version_ < 5) return std::nullopt;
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
  // Ids rise as SetVerdict inserts, so this order is that of the criteria it was given.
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
