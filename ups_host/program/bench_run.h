// A run of the host as the store keeps it, one per unit: what it starts
// with, the identity the unit told, where a restored cached record came
// from, and the summary it ends with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ups_host/output/output.h"
#include "ups_host/store/history_store.h"
#include "ups_host/unit/identity.h"

namespace ups_host {

// The runs table's identity and ratings columns: only what the unit told.
BenchRun IdentityColumns(const UnitIdentity& identity);

// "VORLA SIM-normal, firmware V1.0, rated 230 V, battery 12 V": who a run's
// unit was; empty when it told nothing.
std::string UnitWords(const BenchRun& run);

// Said before a cached record is restored: the run and unit it came from
// ("cache origin", which also says when the two cannot be compared), and,
// when the unit now on the port told another identity than that run's, a
// warning ("cache of another unit"). The record
// is restored as the monitoring host does all the same. `origin` is the
// cached record's run, when known.
std::vector<HostEvent> CacheOriginEvents(const StoredRecord& cached,
                                         const std::optional<BenchRun>& origin,
                                         const BenchRun& now);

// The summary as the runs table keeps it: one JSON object.
std::string SummaryObject(const RunSummary& summary);

}  // namespace ups_host
