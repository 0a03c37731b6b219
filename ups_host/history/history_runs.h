// The bench runs a history holds: listed (`ups-host history --runs`), chosen
// (`--run`), and made into the report of one (`--report`).
#pragma once

#include <optional>
#include <string>

#include "ups_host/history/history_report.h"
#include "ups_host/store/history_store.h"

namespace ups_host {

// "run 3: ups 1 (normal) on /dev/pts/4, 2026-12-19 09:00:01 to 09:10:00;
// VORLA SIM-normal, firmware V1.0; rated 230 V 4 A, battery 12 V, 50 Hz;
// 120 polls, 118 records from the line"; with an acceptance plan, its
// verdict after it: "; plan "counter check": failed (output-voltage on battery)"
std::string RunLine(const BenchRun& run, const std::optional<StoredVerdict>& verdict = {});
// One JSON object, the summary and the plan's verdict as they are stored.
std::string RunJson(const BenchRun& run, const std::optional<StoredVerdict>& verdict = {});

// The run `--run` names: a number, "last" (of the unit of --data-id, else
// of every unit) or "all" (nothing). Throws UsageError for a run that is
// not there or a word that is none of these.
std::optional<BenchRun> ChooseRun(HistoryStore& store, const std::string& choice,
                                  const std::optional<std::uint32_t>& data_id);

// Everything the report of `run` shows, from the store; restored records
// are kept, to be drawn apart.
ReportData BuildReport(HistoryStore& store, const BenchRun& run);

// The steps of a run's acceptance plan and the limits of its criteria (each
// over the time of the steps it takes), from its verdict as it was stored.
void ReadPlan(const StoredVerdict& verdict, std::vector<ChartStep>& steps,
              std::vector<ChartLimit>& limits);

// The limits the run's settings gave (limitSetting's low and high).
std::vector<ChartLimit> RunLimits(const BenchRun& run);

// The causes of the polls without a record between two times, from the
// run's "no record" events: "silent 12 polls, port lost 3 polls"; "no
// polls" when there were none (the host was not running).
std::string GapCause(const std::vector<StoredEvent>& events, const std::string& from,
                     const std::string& to);

}  // namespace ups_host
