/*
 * Turns argument text into numbers in two steps: the characters are checked against a strict form
 * first, and only then converted and held to a range. Refusal of any kind comes back as nullopt,
 * with no reason given.
 */
#include "ups_host/program/duration.h"

#include <charconv>
#include <system_error>

namespace ups_host {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// digits [ "." digits* ] | "." digits
bool IsPlainDecimal(std::string_view text) {
  std::size_t i = 0;
  std::size_t whole = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++whole;
  // Text without a point ends here; empty text has no digit and is refused.
  if (i == text.size()) return whole > 0;
  if (text[i] != '.') return false;
  ++i;
  std::size_t fraction = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++fraction;
  // One digit on either side is enough: "5." and ".5" pass, "." does not.
  return i == text.size() && whole + fraction > 0;
}

}  // namespace

std::optional<double> ParseSeconds(std::string_view text) {
  return ParseDecimal(text, kMostSeconds);
}

std::optional<double> ParseDecimal(std::string_view text, double most) {
  if (!IsPlainDecimal(text)) return std::nullopt;
  double value = 0;
  // from_chars is independent of the locale, and fixed format takes no exponent.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Zero has a valid form, so it is refused here; the upper bound itself is accepted.
  if (!(value > 0 && value <= most)) return std::nullopt;
  return value;
}

std::optional<unsigned long long> ParseWholeNumber(std::string_view text, unsigned long long low,
                                                   unsigned long long high) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
  }
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow value stays 0, which a low of 0 would let through without this check.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace ups_host
