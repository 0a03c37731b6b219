#include "sim/noise.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace {

constexpr char kCr = '\r';

// How often each kind of response goes out, in percent.
struct Share {
  enum Form { kWhole, kSplit, kLostCr, kGarbage, kLong } form;
  unsigned percent;
};
constexpr Share kShares[] = {
    {Share::kWhole, 50},   {Share::kSplit, 25}, {Share::kLostCr, 10},
    {Share::kGarbage, 12}, {Share::kLong, 3},
};

constexpr std::size_t kMaxChunks = 6;
constexpr long kMaxGapMs = 20;
constexpr std::size_t kMaxGarbage = 40;

Share::Form PickForm(SimRng& rng) {
  std::size_t roll = rng.Below(100);
  for (const Share& share : kShares) {
    if (roll < share.percent) return share.form;
    roll -= share.percent;
  }
  return Share::kWhole;
}

// The reply with its carriage return, cut at 1 to kMaxChunks - 1 random places
// with a short quiet time before every piece but the first.
Response Split(const std::string& reply, SimRng& rng) {
  Response response = StatusReply(reply);
  const std::string line = reply + kCr;
  std::set<std::size_t> cuts;
  const std::size_t wanted = rng.Between(1, kMaxChunks - 1);
  while (cuts.size() < wanted) cuts.insert(rng.Between(1, line.size() - 1));
  response.chunks.clear();
  std::size_t from = 0;
  cuts.insert(line.size());
  for (std::size_t cut : cuts) {
    const auto gap = std::chrono::milliseconds(from == 0 ? 0 : rng.Between(1, kMaxGapMs));
    response.chunks.push_back(Chunk{line.substr(from, cut - from), gap});
    from = cut;
  }
  return response;
}

char AnyByteBut(SimRng& rng, char a, char b) {
  for (;;) {
    const char c = static_cast<char>(rng.Below(256));
    if (c != a && c != b) return c;
  }
}

Response Garbage(SimRng& rng) {
  std::string bytes;
  const std::size_t length = rng.Between(1, kMaxGarbage);
  if (rng.Chance(0.5)) {
    // Unterminated: any byte but the carriage return.
    while (bytes.size() < length) bytes += AnyByteBut(rng, kCr, kCr);
  } else {
    // A terminated line too short of spaces to pass for a reply.
    while (bytes.size() < length) bytes += AnyByteBut(rng, kCr, ' ');
    const std::size_t spaces = rng.Between(0, kGarbageMaxSpaces);
    for (std::size_t i = 0; i < spaces; ++i) bytes.insert(rng.Between(0, bytes.size()), 1, ' ');
    bytes += kCr;
  }
  Response response;
  response.kind = ResponseKind::kGarbage;
  response.chunks.push_back(Chunk{bytes, {}});
  return response;
}

Response LongLine(SimRng& rng) {
  std::string line(rng.Between(kLongLineMin, kLongLineMax), '\0');
  // Printable, never a space.
  for (char& c : line) c = static_cast<char>('!' + rng.Below('~' - '!' + 1));
  return WholeLine(ResponseKind::kLong, line);
}

}  // namespace

Response NoisyResponse(const std::string& reply, SimRng& rng) {
  switch (PickForm(rng)) {
    case Share::kWhole:
      break;
    case Share::kSplit:
      return Split(reply, rng);
    case Share::kLostCr: {
      Response response;
      response.kind = ResponseKind::kNoCr;
      response.chunks.push_back(Chunk{reply, {}});
      return response;
    }
    case Share::kGarbage:
      return Garbage(rng);
    case Share::kLong:
      return LongLine(rng);
  }
  return StatusReply(reply);
}
