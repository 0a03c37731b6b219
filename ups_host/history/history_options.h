// The options of `ups-host history`, as the command line gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ups_host {

struct HistoryOptions {
  std::string db;  // filled in: --db, or the default location
  bool db_default = true;
  bool json = false;
  bool csv = false;
  long long limit = -1;
  std::string since;  // "YYYY-MM-DD HH:MM:SS" local, inclusive; empty: open
  std::string until;
  std::optional<std::uint32_t> data_id;
  std::vector<std::string> plot;  // field names
  std::string svg;                // with --plot: write the chart here instead
  std::string source;             // "line" or "cache"; empty: both
  std::string run;                // a run number, "last", "all"; empty: as the default says
  bool runs = false;              // list the runs instead of records
  bool with_cache = false;        // charts keep the records restored from the cache
  std::string report;             // write the HTML report of a run here
  bool check = false;             // check the whole file instead
};

}  // namespace ups_host
