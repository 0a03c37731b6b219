// The times of the history command: bounds given on the command line, and
// the stored "YYYY-MM-DD HH:MM:SS" local times as seconds for the chart.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace ups_host {

enum class Bound { kSince, kUntil };

// A local time as the history stores it, from ISO-8601 local time
// ("2026-12-18", "2026-12-18T12:00", "2026-12-18 12:00:30") or a time before
// `now` ("-30s", "-30m", "-2h", "-1d", "-1w", fractions allowed). A bound that
// names a minute or a day covers all of it: --until 2026-12-18 ends at
// 23:59:59. Nothing for text of another form or a time that does not exist.
std::optional<std::string> ParseTimeBound(const std::string& text, Bound bound, std::time_t now);

// Seconds since the epoch of a stored local time; nothing when malformed.
std::optional<std::time_t> StoredTimeSeconds(const std::string& stored);

// The local time of `when` in the stored form.
std::string StoredTime(std::time_t when);

// A stored time as the file keeps it compactly: the seconds from
// 1970-01-01 00:00:00 to it on the same calendar, no time zone between (so
// that SQLite's datetime(n, 'unixepoch') gives the text back). Nothing for
// a text that is not a real time of the stored form (2026-02-30, a corrupt
// record's stamp): that is kept as text.
std::optional<std::int64_t> WallSeconds(const std::string& stored);
// The stored form of such seconds.
std::string WallTime(std::int64_t seconds);

}  // namespace ups_host
