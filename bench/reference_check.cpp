/*
 * Sends each reply of a fixed table through a fresh plug-in device and through ReferenceConvert,
 * then compares the verdicts and the leading record bytes. A mismatch is reported with both byte
 * dumps and the loop goes on, so one run shows every row that differs. Standard output is
 * swallowed meanwhile, which is why the findings go to the caller's stream.
 */
#include "bench/reference_check.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/hosted_device.h"
#include "bench/reference_conversion.h"

namespace {

using Record = VORLA_UPS_MEGATEC_Data_t;

struct Row {
  const char* name;
  std::string held;  // the bytes before the carriage return
};

// Replies as a unit sends them, and the malformed ones whose conversion is
// easy to get subtly different: empty fields, prefixes, signs, extra fields.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"full reply", "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001"},
      {"all zero", "(000.0 000.0 000.0 000 00.0 0.00 00.0 00000000"},
      {"on battery", "(000.0 000.0 229.9 100 00.0 13.6 45.0 10000000"},
      {"battery dd.d", "(241.7 140.0 229.9 045 49.9 27.4 28.0 01000001"},
      {"load with a fraction", "(230.1 229.8 230.0 17.9 50.0 2.27 31.5 00001001"},
      {"two spaces", "(230.1  229.8 230.0 017 50.0 2.27 31.5 00001001"},
      {"no parenthesis", "230.1 229.8 230.0 017 50.0 2.27 31.5 00001001"},
      {"negative temperature", "(230.1 229.8 230.0 017 50.0 2.27 -05.5 00001001"},
      {"not a number", "(23x.1 abc 230.0 x17 .5 2. 1e2 00001001"},
      {"many digits", "(230.123456789 0.1 16777217 2147483647 3.4028235e38 1e-46 0.3 1"},
      {"one-character status", "(230.1 229.8 230.0 017 50.0 2.27 31.5 1"},
      {"status then more fields", "(230.1 229.8 230.0 017 50.0 2.27 31.5 1 extra field"},
      {"leading space", "( 230.1 229.8 230.0 017 50.0 2.27 31.5 00001001"},
      {"trailing space", "(230.1 229.8 230.0 017 50.0 2.27 31.5  "},
      {"seven fields", "(230.1 229.8 230.0 017 50.0 2.27 31.5"},
      {"one byte", "("},
      {"two bytes", "()"},
  };
  return rows;
}

// The time stamp is the round's, not the conversion's: it is left out.
constexpr std::size_t kCompared = offsetof(Record, record_time);

std::string Hex(const unsigned char* bytes, std::size_t length) {
  std::string out;
  char digits[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
    // A bar follows every fourth byte, so a float at a multiple of 4 reads as one group: bytes 4
    // to 7 stand between the first and second bar.
    if (i + 1 < length) out += (i % 4 == 3) ? " | " : " ";
  }
  return out;
}

}  // namespace

bool ReferenceAgreesWithPlugin(std::ostream& report) {
  NullBuffer null;
  const CoutTo quiet(&null);
  bool agree = true;

  for (const Row& row : Rows()) {
    // Both start from the same non-zero record, so a field one side leaves
    // alone and the other writes shows up.
    Record start;
    // A zero fill would hide a field that one side skips and the other stores as 0.0, as the "all
    // zero" row does.
    std::memset(&start, 0xA5, sizeof start);

    HostedDevice hosted;
    hosted.device().RefreshStatus();
    // Filled after RefreshStatus, so nothing that call does to the record can change the starting
    // bytes.
    std::memcpy(&hosted.ups().record_, &start, sizeof start);
    std::vector<unsigned char> chunk(row.held.begin(), row.held.end());
    // The plug-in needs the carriage return to complete the reply; the reference takes the held
    // bytes without it. Row "(" is thus two bytes here and one there.
    chunk.push_back('\r');
    const bool plugin_converted =
        hosted.device().process(chunk.data(), static_cast<unsigned int>(chunk.size())) == 0;
    Record plugin;
    std::memcpy(&plugin, &hosted.ups().record_, sizeof plugin);

    Record floor = start;
    const bool floor_converted = ReferenceConvert(
        reinterpret_cast<const unsigned char*>(row.held.data()), row.held.size(), floor);

    const auto* p = reinterpret_cast<const unsigned char*>(&plugin);
    const auto* f = reinterpret_cast<const unsigned char*>(&floor);
    // Raw bytes are compared, not float values, so a difference in the last bit counts, and so
    // does -0.0 against 0.0. The records are compared even when both sides drop the reply, which
    // catches a dropped reply that still changed something.
    if (plugin_converted != floor_converted || std::memcmp(p, f, kCompared) != 0) {
      agree = false;
      report << "reference conversion disagrees with the plug-in on \"" << row.name << "\" ("
             << row.held << ")\n"
             << "  plug-in   " << (plugin_converted ? "converted " : "dropped   ")
             << Hex(p, kCompared) << "\n"
             << "  reference " << (floor_converted ? "converted " : "dropped   ")
             << Hex(f, kCompared) << "\n";
    }
  }
  return agree;
}
