/*
 * Checks the receiving side of the simulated unit: RequestFramer cuts incoming bytes into requests
 * at carriage returns, and Responder turns one request into a response or into silence. Requests
 * reach the responder without their carriage return, and its answers carry one. Some commands
 * change state that shows only in the flags of later status replies, so the order of requests
 * matters within a test.
 */
#include "sim/responder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "sim/reply_format.h"
#include "sim/request_framer.h"

namespace {

// The mains go in twice because the scenario and the responder each take them: one for the
// readings, the other for the rating reply.
Responder Normal(Mains mains = Mains::k230V50Hz) {
  return Responder(MakeScenario(ScenarioKind::kNormal, mains, 1), mains);
}

constexpr const char* kNoAnswer = "<none>";

struct AnswerCase {
  const char* request;
  const char* answer;  // without the carriage return, or kNoAnswer
};

// Names the row in test listings.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.request));
}

class PlainUnit : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PlainUnit, AnswersLikeARealOne) {
  // A new unit for each row, so a test or shutdown begun by one request cannot affect the next
  // row.
  Responder responder = Normal();
  const std::optional<Response> response = responder.Answer(GetParam().request);
  if (std::string(GetParam().answer) == kNoAnswer) {
    EXPECT_FALSE(response) << response->Bytes();
    return;
  }
  ASSERT_TRUE(response);
  EXPECT_EQ(response->kind, ResponseKind::kOther);
  EXPECT_EQ(response->Bytes(), std::string(GetParam().answer) + "\r");
}

// The rows mark the edges of the command syntax. T takes one or two digits, so T123 is echoed; S05
// is a command but S123 is not; the part after R may have two or four digits, but five make it an
// echo. Case and trailing spaces count, so "q1" and "Q1 " are echoed as well. A control byte or
// one above 0x7f silences the whole line, even with Q1 in it.
INSTANTIATE_TEST_SUITE_P(
    Requests, PlainUnit,
    ::testing::Values(AnswerCase{"I", "#VORLA           SIM-1000   V1.0      "},
                      AnswerCase{"F", "#230.0 004 12.00 50.0"},
                      // Commands are carried out without a word.
                      AnswerCase{"T", kNoAnswer}, AnswerCase{"TL", kNoAnswer},
                      AnswerCase{"T05", kNoAnswer}, AnswerCase{"T5", kNoAnswer},
                      AnswerCase{"Q", kNoAnswer}, AnswerCase{"S05", kNoAnswer},
                      AnswerCase{"S.5", kNoAnswer}, AnswerCase{"S01R0002", kNoAnswer},
                      AnswerCase{"S.3R12", kNoAnswer}, AnswerCase{"C", kNoAnswer},
                      AnswerCase{"CT", kNoAnswer},
                      // Empty lines and noise are dropped.
                      AnswerCase{"", kNoAnswer}, AnswerCase{"\x01\x02Q1", kNoAnswer},
                      AnswerCase{"Q1\x80", kNoAnswer},
                      // Anything else comes back as sent.
                      AnswerCase{"XYZ", "XYZ"}, AnswerCase{"q1", "q1"}, AnswerCase{"Q2", "Q2"},
                      AnswerCase{"S", "S"}, AnswerCase{"T123", "T123"}, AnswerCase{"S123", "S123"},
                      AnswerCase{"S05R12345", "S05R12345"}, AnswerCase{"Q1 ", "Q1 "}),
    // The request as the name, each byte other than a letter or digit in hex.
    [](const ::testing::TestParamInfo<AnswerCase>& info) {
      std::string name = "Sent_";
      // Unsigned, so that 0x80 gives the table indexes 8 and 0 and not negative ones. "S.5"
      // becomes "Sent_Sx2E5".
      for (const unsigned char c : std::string(info.param.request)) {
        static const char kHex[] = "0123456789ABCDEF";
        if (std::isalnum(c)) {
          name += static_cast<char>(c);
        } else {
          name += std::string("x") + kHex[c >> 4] + kHex[c & 15];
        }
      }
      return info.param.request[0] == '\0' ? std::string("Empty") : name;
    });

TEST(PlainUnit, RatingFollowsTheMains) {
  Responder responder = Normal(Mains::k120V60Hz);
  EXPECT_EQ(responder.Answer("F")->Bytes(), "#120.0 008 12.00 60.0\r");
}

TEST(PlainUnit, AnswersIAndFAsToldOrNotAtAll) {
  const Mains mains = Mains::k230V50Hz;
  Responder refusing(MakeScenario(ScenarioKind::kNormal, mains, 1), mains,
                     IdentityAnswers{std::string("(NAK"), std::nullopt});
  EXPECT_EQ(refusing.Answer("I")->Bytes(), "(NAK\r");
  EXPECT_FALSE(refusing.Answer("F")) << "silent to F";
  EXPECT_TRUE(refusing.Answer("Q1")) << "and still answers the status inquiry";
  EXPECT_EQ(FormatInfoReply("SIM-outage"), "#VORLA           SIM-outage V1.0      ");
  EXPECT_EQ(FormatInfoReply("SIM-far-too-long"), "#VORLA           SIM-far-to V1.0      ")
      << "cut to its ten columns";
}

// Reads one flag by sending a real Q1, so each call uses up one poll, which counts towards the
// length of a running test.
char StatusBit(Responder& responder, int bit) {
  const std::optional<Response> r = responder.Answer("Q1");
  EXPECT_TRUE(r && r->kind == ResponseKind::kReply);
  // The flags begin at character 38 with bit 7, so bit 7 is at 38 and bit 0 at 45.
  return r ? r->text[38 + 7 - bit] : '?';
}

TEST(UnitCommands, ShowInTheStatusBits) {
  // One unit serves the whole test, so each step begins from the state the steps before it left.
  Responder unit = Normal();
  EXPECT_EQ(StatusBit(unit, 0), '1') << "beeper starts on";
  unit.Answer("Q");
  EXPECT_EQ(StatusBit(unit, 0), '0');
  unit.Answer("Q");
  EXPECT_EQ(StatusBit(unit, 0), '1');

  EXPECT_EQ(StatusBit(unit, 1), '0');
  // The flag must survive repeated polls and fall only when C cancels the shutdown.
  unit.Answer("S.5R0001");
  EXPECT_EQ(StatusBit(unit, 1), '1');
  EXPECT_EQ(StatusBit(unit, 1), '1');
  unit.Answer("C");
  EXPECT_EQ(StatusBit(unit, 1), '0');

  unit.Answer("T");  // a quick test lasts three polls
  EXPECT_EQ(StatusBit(unit, 2), '1');
  EXPECT_EQ(StatusBit(unit, 2), '1');
  EXPECT_EQ(StatusBit(unit, 2), '1');
  // The fourth poll after T is the first to see the test finished.
  EXPECT_EQ(StatusBit(unit, 2), '0');
  unit.Answer("TL");
  // Unlike the quick test, this one does not run out within 20 polls; CT ends it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(StatusBit(unit, 2), '1');
  unit.Answer("CT");
  EXPECT_EQ(StatusBit(unit, 2), '0');
}

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> requests;
};

// Names the row in test listings.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsRequestsAtCr) {
  // Shared by all chunks of a row, because an unfinished request has to wait inside the framer for
  // its carriage return.
  RequestFramer framer;
  std::vector<std::string> requests;
  for (const std::string& chunk : GetParam().chunks) {
    for (std::string& r : framer.Feed(chunk.data(), chunk.size())) requests.push_back(r);
  }
  EXPECT_EQ(requests, GetParam().requests);
}

// One byte over the limit, the shortest request that must be dropped; the "longest kept" row
// covers the limit itself.
const std::string kOverlong(RequestFramer::kMaxRequest + 1, 'x');

// After an overlong request everything up to the next carriage return belongs to it, so the first
// "Q1" in that row vanishes and only the second is delivered. This must also hold when the pieces
// arrive in separate chunks. A lone carriage return does yield an empty request, which the
// responder then leaves unanswered.
INSTANTIATE_TEST_SUITE_P(
    Requests, Framing,
    ::testing::Values(
        FramingCase{"one", {"Q1\r"}, {"Q1"}}, FramingCase{"cut", {"Q", "1", "\r"}, {"Q1"}},
        FramingCase{"two in a chunk", {"Q1\rI\r"}, {"Q1", "I"}},
        FramingCase{"line feeds dropped", {"Q1\r\n", "\nI\r"}, {"Q1", "I"}},
        FramingCase{"unterminated waits", {"Q1"}, {}}, FramingCase{"empty line", {"\r"}, {""}},
        FramingCase{"longest kept",
                    {std::string(RequestFramer::kMaxRequest, 'x') + "\r"},
                    {std::string(RequestFramer::kMaxRequest, 'x')}},
        FramingCase{"overlong dropped to the next CR", {kOverlong + "Q1\rQ1\r"}, {"Q1"}},
        FramingCase{"overlong across chunks", {kOverlong, "Q1", "\rI\r"}, {"I"}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
