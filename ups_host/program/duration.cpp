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
  if (i == text.size()) return whole > 0;
  if (text[i] != '.') return false;
  ++i;
  std::size_t fraction = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++fraction;
  return i == text.size() && whole + fraction > 0;
}

}  // namespace

std::optional<double> ParseSeconds(std::string_view text) {
  if (!IsPlainDecimal(text)) return std::nullopt;
  double value = 0;
  // from_chars is independent of the locale, and fixed format takes no exponent.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!(value > 0 && value <= kMostSeconds)) return std::nullopt;
  return value;
}

}  // namespace ups_host
