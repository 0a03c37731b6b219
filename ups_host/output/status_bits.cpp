/*
 * Finds the status field in a raw reply, turns its characters into a StatusBits, and words that as
 * text or JSON. StatusOfReply chains the search and the parse; if either fails, the result is
 * empty and the reason says why. The parser and both writers walk the one table kFlags, so entry i
 * must describe character i of the field.
 */
#include "ups_host/output/status_bits.h"

#include <cstdio>

#include "ups_host/output/record_format.h"
#include "ups_host/output/shown_text.h"

namespace ups_host {
namespace {

constexpr std::size_t kStatusWidth = 8;
constexpr std::size_t kStatusField = 8;  // counted from 1
// A field of an overflowing line can be kilobytes long; a note shows its start.
constexpr std::size_t kShownBytes = 16;

struct Flag {
  bool StatusBits::*member;
  const char* key;
  const char* word;  // when set; bit 7 has a word for either state
};

// Bit 7 first, as the characters arrive.
constexpr Flag kFlags[kStatusWidth] = {
    {&StatusBits::on_battery, "on_battery", "OB"},
    {&StatusBits::battery_low, "battery_low", "LB"},
    {&StatusBits::bypass_boost, "bypass_boost", "BYPASS/BOOST"},
    {&StatusBits::ups_failed, "ups_failed", "FAIL"},
    {&StatusBits::standby, "standby", "STANDBY"},
    {&StatusBits::test_in_progress, "test_in_progress", "TEST"},
    {&StatusBits::shutdown_active, "shutdown_active", "SHUTDOWN"},
    {&StatusBits::beeper_on, "beeper_on", "BEEPER"},
};
constexpr const char* kOnLine = "OL";

// The start of a field as received, escaped, so a note stays one readable
// line whatever came off the line.
std::string Shown(std::string_view bytes) {
  const std::string start(bytes.substr(0, kShownBytes));
  return EscapeText(start, EscapeForm::kQuotedBytes) + (bytes.size() > kShownBytes ? "..." : "");
}

}  // namespace

std::optional<StatusBits> ParseStatusBits(std::string_view field, std::string& reason) {
  if (field.size() != kStatusWidth) {
    reason = "status field \"" + Shown(field) + "\" has " + std::to_string(field.size()) +
             " characters, not 8";
    return std::nullopt;
  }
  StatusBits bits;
  // Character i sets the flag of table entry i: "00001001" sets entries 4 and 7, standby and
  // beeper_on. One bad character discards the whole field, so no half-read set of flags gets out.
  for (std::size_t i = 0; i < kStatusWidth; ++i) {
    if (field[i] != '0' && field[i] != '1') {
      reason = "status field \"" + Shown(field) + "\" holds a character other than 0 and 1";
      return std::nullopt;
    }
    bits.*kFlags[i].member = field[i] == '1';
  }
  bits.raw = std::string(field);
  return bits;
}

std::optional<std::string_view> StatusFieldOfReply(std::string_view line, std::string& reason) {
  const auto cr = line.find('\r');
  if (cr != std::string_view::npos) line = line.substr(0, cr);
  if (!line.empty() && line.front() == '(') line.remove_prefix(1);
  // Starts at 1 because the text before the first space is already a field, even an empty one. The
  // eighth field begins after the seventh space; a reply with six spaces stops here with "7
  // fields".
  std::size_t count = 1;
  std::size_t start = 0;
  while (count < kStatusField) {
    const auto space = line.find(' ', start);
    if (space == std::string_view::npos) {
      reason = "the reply has " + std::to_string(count) + (count == 1 ? " field" : " fields") +
               ", no status field";
      return std::nullopt;
    }
    start = space + 1;
    ++count;
  }
  const auto end = line.find(' ', start);
  // The result is a view into the caller's bytes, which must outlive it. A ninth field is left
  // off, and a reply that ends right after the seventh space gives an empty field, which
  // ParseStatusBits refuses.
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::optional<StatusBits> StatusOfReply(std::string_view line, std::string& reason) {
  const std::optional<std::string_view> field = StatusFieldOfReply(line, reason);
  if (!field) return std::nullopt;
  return ParseStatusBits(*field, reason);
}

std::string StatusWords(const StatusBits& bits) {
  std::string words = bits.on_battery ? kFlags[0].word : kOnLine;
  // Starts at 1 because entry 0 has already given OB or OL: "00001001" reads "OL STANDBY BEEPER".
  for (std::size_t i = 1; i < kStatusWidth; ++i) {
    if (bits.*kFlags[i].member) words += std::string(" ") + kFlags[i].word;
  }
  return words;
}

std::string StatusJsonMembers(const std::optional<StatusBits>& bits, const std::string& note) {
  // Without flags the status_bits member is left out and the note takes its place. Neither form
  // begins with a comma, unlike SummaryJsonMembers.
  if (!bits) return "\"status\":null,\"status_note\":" + JsonString(note);
  const StatusBits& set = *bits;
  std::string out = "\"status_bits\":" + JsonString(set.raw) + ",\"status\":{";
  for (std::size_t i = 0; i < kStatusWidth; ++i) {
    if (i > 0) out.push_back(',');
    out += std::string("\"") + kFlags[i].key + "\":" + (set.*kFlags[i].member ? "true" : "false");
  }
  return out + "}";
}

}  // namespace ups_host
