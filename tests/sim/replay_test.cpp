/*
 * Checks the path from a recorded file to answers and on to the log: LoadReplayLines splits the
 * file into lines, MakeReplay serves one line per status poll, and ResponseLog writes each
 * response as a JSON object. The two sample replies are well-formed status lines, which lets the
 * tests tell the reply kind from the other kind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "sim/replay_file.h"
#include "sim/response_log.h"
#include "sim/scenario.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kReplyA = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";
const std::string kReplyB = "(000.0 000.0 229.0 020 00.0 13.2 33.0 11001001";

std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::vector<std::string> Answers(Scenario& replay, int polls) {
  std::vector<std::string> out;
  for (int i = 0; i < polls; ++i) {
    const std::optional<Response> r = replay.AnswerStatus();
    out.push_back(r ? std::string(KindName(r->kind)) + ":" + r->Bytes() : "<none>");
  }
  return out;
}

TEST(Replay, AnswersInOrderThenFallsSilent) {
  // The lines carry no carriage return; the replay adds it. The kind follows from the content: a
  // well-formed status line is a reply, and "NAK" is other.
  auto replay = MakeReplay({kReplyA, "NAK", kReplyB}, false);
  EXPECT_EQ(Answers(*replay, 5),
            (std::vector<std::string>{"reply:" + kReplyA + "\r", "other:NAK\r",
                                      "reply:" + kReplyB + "\r", "<none>", "<none>"}));
}

TEST(Replay, LoopStartsOver) {
  // Five polls over two lines run through the list twice and begin a third round, so the wrap is
  // crossed two times.
  auto replay = MakeReplay({kReplyA, "NAK"}, true);
  EXPECT_EQ(Answers(*replay, 5), (std::vector<std::string>{"reply:" + kReplyA + "\r", "other:NAK\r",
                                                           "reply:" + kReplyA + "\r", "other:NAK\r",
                                                           "reply:" + kReplyA + "\r"}));
}

TEST(Replay, EmptyFileNeverAnswersEvenLooping) {
  // With no lines there is nothing to start over from, so looping must still end in silence.
  auto replay = MakeReplay({}, true);
  EXPECT_EQ(Answers(*replay, 2), (std::vector<std::string>{"<none>", "<none>"}));
}

// The anonymous namespace keeps this type apart from the FileCase in the ident tests, which has
// other fields.
struct FileCase {
  const char* name;
  std::string content;
  std::vector<std::string> lines;
};

// Names the row in test listings.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ReplayFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ReplayFile, SplitsIntoLines) {
  const TempDir dir;
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(LoadReplayLines(WriteFile(dir, "replay", GetParam().content), lines, error)) << error;
  EXPECT_EQ(lines, GetParam().lines);
}

// A newline ends a line and does not begin another: "A\n\n" gives "A" and one empty line, not two.
// An empty file gives no lines at all. The binary row passes explicit lengths, 4 bytes in and 3
// out, because a plain literal would stop at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, ReplayFile,
    ::testing::Values(FileCase{"lf", kReplyA + "\n" + kReplyB + "\n", {kReplyA, kReplyB}},
                      FileCase{"crlf", kReplyA + "\r\n" + kReplyB + "\r\n", {kReplyA, kReplyB}},
                      FileCase{"no_final_newline", kReplyA + "\n" + kReplyB, {kReplyA, kReplyB}},
                      FileCase{"empty_line_kept", kReplyA + "\n\n", {kReplyA, ""}},
                      FileCase{"empty_file", "", {}},
                      FileCase{"binary", std::string("a\0b\n", 4), {std::string("a\0b", 3)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayFile, UnreadableGivesTheReason) {
  const TempDir dir;
  std::vector<std::string> lines;
  std::string error;
  EXPECT_FALSE(LoadReplayLines(dir / "missing", lines, error));
  EXPECT_EQ(error, "No such file or directory");
  // Linux lets a directory be opened for reading and refuses only the read itself, so this covers
  // a different failure from the missing file.
  EXPECT_FALSE(LoadReplayLines(dir.path(), lines, error));
  EXPECT_EQ(error, "Is a directory");
}

TEST(ResponseLog, OneObjectPerResponse) {
  Response reply = StatusReply(kReplyA);
  // Cuts the reply after "(230.1 229" to show that the log joins the chunks: the hex runs straight
  // on across the cut and ends in 0d, while the text field has no carriage return.
  reply.chunks = {Chunk{kReplyA.substr(0, 10), {}}, Chunk{kReplyA.substr(10) + "\r", {}}};
  EXPECT_EQ(LogLine(1, reply),
            "{\"seq\":1,\"kind\":\"reply\",\"bytes\":\"283233302e31203232392e38203233302e3020303137"
            "2035302e3020322e32372033312e352030303030313030310d\",\"text\":\"" +
                kReplyA + "\"}");
  Response noise;
  noise.kind = ResponseKind::kGarbage;
  // The length 3 keeps the leading NUL. With no text set, the log line has no text field either.
  noise.chunks = {Chunk{std::string("\x00\xff\r", 3), {}}};
  EXPECT_EQ(LogLine(12, noise), "{\"seq\":12,\"kind\":\"garbage\",\"bytes\":\"00ff0d\"}");
}

TEST(ResponseLog, NumbersFromOneAndFlushesEachLine) {
  const TempDir dir;
  const std::string path = dir / "log.jsonl";
  ResponseLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, error)) << error;
  log.Record(StatusReply(kReplyA));
  log.Record(WholeLine(ResponseKind::kOther, "NAK"));
  // Read while the log is still open: each line is already on disk.
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // rfind with position 0 tests only the start of the line, so this is a prefix check.
  EXPECT_EQ(first.rfind("{\"seq\":1,\"kind\":\"reply\"", 0), 0u) << first;
  EXPECT_EQ(second, "{\"seq\":2,\"kind\":\"other\",\"bytes\":\"4e414b0d\"}");
}

}  // namespace
