// The shared output stream: bytes seen on a line shown so a terminal is
// safe, a completed line named for what it was, and lines of many units'
// threads that never mix, however long.
#include "ups_host/output/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

// One row of both byte-to-text tables below. The bytes are a std::string rather than a char
// pointer so that a row can hold a NUL: "Control" passes the length 3, without which its text
// would end before the first byte.
struct Escape {
  const char* name;
  std::string bytes;
  std::string shown;
};

// GoogleTest finds this by argument-dependent lookup and names a case by it; a struct with no
// printer is dumped as its raw object bytes.
void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }

class Escaping : public ::testing::TestWithParam<Escape> {};

TEST_P(Escaping, ShowsEveryByteAsATerminalSafeText) {
  EXPECT_EQ(ups_host::EscapeBytes(GetParam().bytes), GetParam().shown);
}

// Bytes from 0x80 up are escaped one by one even where they form a valid character, as the first
// three of "HighBytes" do. A backslash is doubled, so a literal \x in the input cannot be taken
// for an escape.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Escaping,
    ::testing::Values(Escape{"Printable", "(230.1 ~", "(230.1 ~"},
                      Escape{"LineEnds", "a\r\n\t", "a\\r\\n\\t"},
                      Escape{"Backslash", "\\x", "\\\\x"}, Escape{"Quote", "a\"b", "a\\\"b"},
                      Escape{"Control", std::string("\x00\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
                      Escape{"HighBytes", "\xe6\x95\xb0\xff", "\\xe6\\x95\\xb0\\xff"},
                      Escape{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Device text (a maker, a control line): kept as the UTF-8 it is, with no
// byte that a terminal acts on and nothing a strict UTF-8 reader refuses.
class DeviceText : public ::testing::TestWithParam<Escape> {};

// Showing a text twice must change nothing, which holds because a backslash already in it is left
// alone, unlike in EscapeBytes.
TEST_P(DeviceText, IsShownWithNoControlAndAsValidUtf8) {
  const std::string shown = ups_host::ShownText(GetParam().bytes);
  EXPECT_EQ(shown, GetParam().shown);
  EXPECT_EQ(ups_host::ShownText(shown), shown) << "shown once is shown as it is";
  // The lambda runs at once so that the parsed value can be const. The reader takes a begin and an
  // end pointer, and the unique_ptr frees it once the parse statement is done.
  const Json::Value parsed = [&] {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    const std::string text = ups_host::JsonString(GetParam().bytes);
    std::unique_ptr<Json::CharReader>(builder.newCharReader())
        ->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
  }();
  EXPECT_TRUE(parsed.isString()) << "a JSON string of any bytes is valid UTF-8";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, DeviceText,
    ::testing::Values(Escape{"Plain", "ACME Power Co.", "ACME Power Co."},
                      Escape{"TitleSet", "\x1b]0;owned\x07UPS", "\\x1b]0;owned\\x07UPS"},
                      Escape{"TitleSetSt", "\x1b]2;x\x1b\\", "\\x1b]2;x\\x1b\\"},
                      Escape{"ReportRequests", "\x1b[6n\x1b[21t\x1b[c", "\\x1b[6n\\x1b[21t\\x1b[c"},
                      Escape{"ClearScreen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
                      Escape{"C1Csi",
                             "a\xc2\x9b"
                             "6n",
                             "a\\xc2\\x9b6n"},
                      Escape{"BelNulDel", std::string("a\x07\x00\x7f", 4), "a\\x07\\x00\\x7f"},
                      Escape{"LineEnds", "x\r\n2026-12-19 ups 1: battery low cleared",
                             "x\\r\\n2026-12-19 ups 1: battery low cleared"},
                      Escape{"InvalidUtf8", "Caf\xc3 \xff\xfe", "Caf\\xc3 \\xff\\xfe"},
                      Escape{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
                      Escape{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      Escape{"CutShort", "ok\xe2\x82", "ok\\xe2\\x82"},
                      Escape{"Utf8Kept", "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x94\x8b",
                             "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x94\x8b"},
                      Escape{"Reordering",
                             "abc\xe2\x80\xae"
                             "cba\xe2\x80\xa8",
                             "abc\\u202ecba\\u2028"},
                      Escape{"MarkupAndQuotes", "<script>\"x\" 'y'</script>",
                             "<script>\"x\" 'y'</script>"},
                      Escape{"Backslash", "a\\x1b", "a\\x1b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Rejected {
  const char* name;
  std::string line;
  bool overflow;
  std::string kind;
};

void PrintTo(const Rejected& r, std::ostream* os) { *os << r.name; }

class RejectedLines : public ::testing::TestWithParam<Rejected> {};

// The second argument is the inquiry the line answers; "Echo" equals it, carriage return included.
TEST_P(RejectedLines, AreNamedForWhatTheyWere) {
  EXPECT_EQ(ups_host::RejectedLineKind(GetParam().line, "Q1\r", GetParam().overflow),
            GetParam().kind);
}

// Fields are counted between spaces, so "garbage" is one field. The overflowed line has no space
// either, so the overflow has to be judged before the field count or it would be named a short
// reply. Eight fields are enough not to be short, which leaves the plain "a line".
INSTANTIATE_TEST_SUITE_P(
    Lines, RejectedLines,
    ::testing::Values(Rejected{"Nak", "(NAK\r", false, "a refusal (NAK)"},
                      Rejected{"Echo", "Q1\r", false, "an echo of the inquiry"},
                      Rejected{"OneField", "garbage\r", false, "a short reply (1 field)"},
                      Rejected{"EmptyLine", "\r", false, "an empty line"},
                      Rejected{"SevenFields", "(230.1 229.8 230.0 017 50.0 2.27 31.5\r", false,
                               "a short reply (7 fields)"},
                      Rejected{"Overflow", std::string(5000, 'x') + "\r", true,
                               "a line longer than the 4096-byte receive buffer"},
                      Rejected{"EightFields", "(1 2 3 4 5 6 7 8\r", false, "a line"}),
    [](const auto& info) { return std::string(info.param.name); });

// A text with no known meaning gives an empty string.
TEST(ValueQuery, EachReasonHasItsMeaningAndNoOtherHasOne) {
  EXPECT_EQ(ups_host::ValueQueryMeaning("数据未就绪"), "data not ready");
  EXPECT_EQ(ups_host::ValueQueryMeaning("数据已超时"), "data timed out");
  EXPECT_EQ(ups_host::ValueQueryMeaning("不支持变量"), "variable not supported");
  EXPECT_EQ(ups_host::ValueQueryMeaning("value available"), "");
}

// Lines far longer than a pipe writes at once, from several threads: each
// must arrive whole, never cut into by another unit's line.
TEST(SharedOutput, LinesOfManyThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::string read_back;
  // The reader has to run while the units write: 4 threads send 50 lines of over 20000 bytes,
  // about 4 MB, far more than a pipe holds, and the writers would block for good.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      read_back.append(buffer, static_cast<std::size_t>(n));
    }
  });
  {
    // One output shared by all threads; the inner block ends its life after the units are joined
    // and before the descriptor is closed.
    ups_host::HostOutput output(fds[1], false);
    std::vector<std::thread> units;
    for (int t = 0; t < kThreads; ++t) {
      // The unit number is captured by value, since the loop changes t while the thread runs.
      units.emplace_back([&output, t] {
        ups_host::HostEvent event;
        event.name = "alarm";
        // Each unit repeats its own letter, unit 2 sending only 'c', so a foreign byte in a line
        // shows.
        event.message = std::string(20000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) output.Event(static_cast<std::uint32_t>(t), event);
      });
    }
    for (std::thread& unit : units) unit.join();
  }
  ::close(fds[1]);
  // The reader ends when read returns 0, which needs the write end closed first. After this join
  // read_back belongs to this thread alone, and a failing ASSERT below can return with no thread
  // left running.
  reader.join();
  ::close(fds[0]);

  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = read_back.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = read_back.substr(start, end - start);
    ++lines;
    // The colons inside a clock time have no space after them, so the first ": " is the one that
    // ends the prefix.
    const auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos);
    const std::string words = line.substr(colon + 2);
    ASSERT_EQ(words.size(), 20000u) << "a line cut into";
    ASSERT_EQ(words.find_first_not_of(words[0]), std::string::npos) << "two units in one line";
    // The letter gives the unit back, 'c' - 'a' being 2, and the prefix must name that same unit.
    const unsigned unit = static_cast<unsigned>(words[0] - 'a');
    EXPECT_NE(line.find(" ups " + std::to_string(unit) + ": "), std::string::npos);
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  // After the last newline nothing may be left, or a line was cut off at the end.
  EXPECT_EQ(start, read_back.size());
}

}  // namespace
