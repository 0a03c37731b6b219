#include "sim/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sim/reply_format.h"
#include "sim/scenario.h"

namespace {

// What a receiver that frames at carriage returns makes of one response on
// its own: every completed line, without its carriage return.
std::vector<std::string> CompletedLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes) {
    if (c == '\r') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

std::size_t Count(const std::string& text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// The rules each kind of noisy response keeps; see noise.h.
void CheckResponse(const Response& r) {
  const std::string bytes = r.Bytes();
  ASSERT_FALSE(r.chunks.empty());
  EXPECT_EQ(r.chunks.front().gap_before.count(), 0);
  for (const Chunk& chunk : r.chunks) {
    EXPECT_FALSE(chunk.bytes.empty());
    EXPECT_LE(chunk.gap_before.count(), 20);
  }
  switch (r.kind) {
    case ResponseKind::kReply:
      ASSERT_TRUE(IsStatusReply(r.text)) << r.text;
      EXPECT_EQ(bytes, r.text + "\r");
      for (std::size_t i = 1; i < r.chunks.size(); ++i)
        EXPECT_GE(r.chunks[i].gap_before.count(), 1);
      break;
    case ResponseKind::kNoCr:
      EXPECT_TRUE(IsStatusReply(bytes)) << bytes;
      break;
    case ResponseKind::kGarbage:
      if (Count(bytes, '\r') > 0) {
        EXPECT_EQ(Count(bytes, '\r'), 1u);
        EXPECT_EQ(bytes.back(), '\r');
        EXPECT_LE(Count(bytes, ' '), kGarbageMaxSpaces);
      }
      break;
    case ResponseKind::kLong:
      EXPECT_GT(bytes.size() - 1, 4096u);
      EXPECT_EQ(Count(bytes, ' '), 0u);
      EXPECT_EQ(Count(bytes, '\r'), 1u);
      EXPECT_EQ(bytes.back(), '\r');
      break;
    case ResponseKind::kOther:
      ADD_FAILURE() << "noisy responses have their own kinds";
  }
  // The point of the rules: nothing but a well-formed reply completes a line
  // of eight or more fields.
  for (const std::string& line : CompletedLines(bytes)) {
    if (Count(line, ' ') >= 7) {
      EXPECT_STREQ(KindName(r.kind), "reply") << line;
      EXPECT_TRUE(IsStatusReply(line)) << line;
    }
  }
}

class NoisyLine : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(NoisyLine, KeepsTheSafetyRulesAndShowsEveryKind) {
  auto scenario = MakeScenario(ScenarioKind::kNoisy, Mains::k230V50Hz, GetParam());
  std::map<ResponseKind, int> seen;
  std::map<std::size_t, int> chunk_counts;
  for (int i = 0; i < 10000; ++i) {
    const std::optional<Response> r = scenario->AnswerStatus();
    ASSERT_TRUE(r) << "every inquiry gets exactly one response";
    CheckResponse(*r);
    if (::testing::Test::HasFailure()) FAIL() << "response " << i;
    ++seen[r->kind];
    if (r->kind == ResponseKind::kReply) ++chunk_counts[r->chunks.size()];
  }
  for (ResponseKind kind :
       {ResponseKind::kReply, ResponseKind::kNoCr, ResponseKind::kGarbage, ResponseKind::kLong}) {
    EXPECT_GT(seen[kind], 0) << KindName(kind);
  }
  EXPECT_GT(chunk_counts[1], 0) << "no reply sent whole";
  EXPECT_GT(chunk_counts.size(), 3u) << "replies split too few ways";
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoisyLine, ::testing::Values(1u, 2u, 977u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return "Seed" + std::to_string(info.param);
                         });

// Garbage may hold any byte but the carriage return, so a receiver must cope
// with NUL, the parenthesis and bytes above 0x7f.
TEST(NoisyLine, GarbageCoversTheByteRange) {
  SimRng rng(11);
  std::string all;
  for (int i = 0; i < 20000; ++i) {
    const Response r = NoisyResponse(std::string(46, '0'), rng);
    if (r.kind == ResponseKind::kGarbage) all += r.Bytes();
  }
  for (int b : {0x00, int{'('}, int{' '}, 0x7f, 0xff}) {
    EXPECT_NE(all.find(static_cast<char>(b)), std::string::npos) << b;
  }
}

}  // namespace
