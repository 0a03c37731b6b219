// Durations on the command line: decimal seconds, nothing else.
#pragma once

#include <optional>
#include <string_view>

namespace ups_host {

// A week: far beyond any poll schedule, and far from the clock's range.
constexpr double kMostSeconds = 7 * 24 * 3600;

// The value of `text` when it is a plain decimal number of seconds ("5",
// "0.05", ".5") above 0 and at most kMostSeconds. Signs, exponents, hex,
// inf, nan, units and white space are refused, so that a typo never turns
// into a schedule nobody asked for.
std::optional<double> ParseSeconds(std::string_view text);

}  // namespace ups_host
