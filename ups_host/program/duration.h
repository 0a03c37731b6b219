// Numbers on the command line: plain decimals and whole numbers, nothing else.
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

// The same form for any bound: a plain decimal above 0 and at most `most`.
std::optional<double> ParseDecimal(std::string_view text, double most);

// The value of `text` when it is plain decimal digits (no sign, no hex, no
// white space) from `low` to `high`.
std::optional<unsigned long long> ParseWholeNumber(std::string_view text, unsigned long long low,
                                                   unsigned long long high);

}  // namespace ups_host
