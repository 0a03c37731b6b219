// Text a unit or a control input sent -- a maker, a model, a firmware, a
// line written to --control -- reaches no terminal, file or reader raw:
// every line printed, stored and read back (history --runs, the report, a
// later run's cache origin and its warning) holds no control character and
// is valid UTF-8, and says the text with its controls escaped, while the
// store keeps the bytes as the unit sent them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>
#include <regex>

#include "tests/support/programs.h"

namespace {

const std::string kReply = "(230.1 229.8 230.0 017 50.0 2.27 31.5 00001001";

// The code points of `text` read as strict UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF); none when it is not UTF-8, with `at`
// the offending byte. Written out here rather than taken from the C
// library's converters, which an emulated target's sysroot may lack.
std::optional<std::vector<std::uint32_t>> CodePoints(const std::string& text, std::size_t& at) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    at = i;
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : lead >= 0xc2 && lead <= 0xdf ? 1
                                     : (lead & 0xf0) == 0xe0        ? 2
                                     : lead >= 0xf0 && lead <= 0xf4 ? 3
                                                                    : -1;
    if (extra < 0 || (extra > 0 && i + extra >= text.size())) return std::nullopt;
    std::uint32_t cp = extra == 0 ? lead : lead & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// Why `text` could act on a terminal or fail a strict reader; empty when it
// is safe: UTF-8 without C0, DEL or C1 controls.
std::string Unsafe(const std::string& text) {
  std::size_t at = 0;
  const auto points = CodePoints(text, at);
  if (!points) return "not UTF-8 at byte " + std::to_string(at);
  for (const std::uint32_t cp : *points) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return "control character " + std::to_string(cp);
  }
  return std::string();
}

// Each line of `lines` is safe; a failure names the first that is not.
::testing::AssertionResult AllSafe(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string why = Unsafe(line);
    if (!why.empty()) return ::testing::AssertionFailure() << why << " in: " << line;
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> AllLines(const HostRun& run) {
  std::vector<std::string> lines = Concat(Concat(run.identity, run.out), run.summaries);
  return Concat(lines, Lines(run.err));
}

bool AnyHas(const std::vector<std::string>& lines, const std::string& needle) {
  for (const std::string& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// An I answer of the fixed widths with `maker` (at most 15 bytes).
std::string FixedInfo(const std::string& maker) {
  return "#" + maker + std::string(15 - maker.size(), ' ') + " SIM-1000   V1.0      ";
}

struct HostileCase {
  const char* name;
  std::string answer;  // the unit's answer to I, without its carriage return
  std::string stored;  // the maker, or the whole text of another form, as stored
  std::string shown;   // as every output says it
  bool fixed;          // of the fixed widths: told as a maker
  std::string html;    // as the report's page says it
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileIdentity : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileIdentity, IsEscapedInEveryOutputAndStoredAsSent) {
  const HostileCase& c = GetParam();
  TempDir dir;
  const std::string db = dir / "h.db";
  WriteFile(dir / "replay.txt", kReply + "\n");
  WriteFile(dir / "info.txt", c.answer);
  {
    Simulator sim(dir, {"--replay", dir / "replay.txt", "--loop", "--info-file", dir / "info.txt"},
                  "hostile", "hostile.log");
    const HostRun json =
        RunHost(Concat({"--port", sim.link(), "--polls", "1", "--json", "--db", db}, kQuickPolls),
                dir.path());
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(AllSafe(AllLines(json)));
    ASSERT_EQ(json.identity.size(), 1u);
    const Json::Value id = ParseJsonLine(json.identity[0]);
    ASSERT_TRUE(id.isObject()) << json.identity[0];
    EXPECT_EQ(id[c.fixed ? "maker" : "unit_information"].asString(), c.shown) << json.identity[0];
    EXPECT_EQ(id["info_form"].asString(), c.fixed ? "fixed-width" : "other");
    for (const std::string& line : json.out) {
      EXPECT_TRUE(ParseJsonLine(line).isObject()) << line;
    }
  }
  EXPECT_EQ(Sql(db, "SELECT hex(coalesce(maker, unit_information)) FROM runs WHERE id = 1"),
            Hex(c.stored))
      << "stored as the unit sent it";

  // The next unit on the data id: its run says where the cached record came from.
  Simulator other(dir,
                  {"--replay", dir / "replay.txt", "--loop", "--info", FixedInfo("OTHER MAKER")},
                  "other", "other.log");
  const HostRun text = RunHost(
      Concat({"--port", other.link(), "--polls", "1", "--db", db}, kQuickPolls), dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> lines = AllLines(text);
  EXPECT_TRUE(AllSafe(lines));
  EXPECT_TRUE(AnyHas(lines, "cache origin: ")) << text.err;
  bool origin_said = false;
  bool warned = false;
  for (const std::string& line : lines) {
    if (line.find("cache origin: ") != std::string::npos) {
      origin_said = line.find(c.shown) != std::string::npos;
    }
    if (line.find("warning: the cached record is of another unit") != std::string::npos) {
      warned = line.find(c.shown) != std::string::npos;
    }
  }
  EXPECT_TRUE(origin_said) << "the origin names the earlier unit";
  EXPECT_TRUE(warned) << "another unit, whatever its answer's form";

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--runs"}, std::vector<std::string>{"--runs", "--json"},
        std::vector<std::string>{"--csv"}}) {
    const HostRun history = RunHost(Concat({"history", "--db", db}, args), dir.path());
    ASSERT_EQ(history.status, 0) << history.err;
    EXPECT_TRUE(AllSafe(AllLines(history))) << args.back();
    if (args.size() == 1 && args[0] == "--runs") {
      EXPECT_TRUE(AnyHas(history.out, c.shown)) << history.out.front();
    }
    if (args.back() == "--json") {
      ASSERT_FALSE(history.out.empty());
      const Json::Value run = ParseJsonLine(history.out.front());
      EXPECT_EQ(run[c.fixed ? "maker" : "unit_information"].asString(), c.shown)
          << history.out.front();
    }
  }
  const HostRun report =
      RunHost({"history", "--db", db, "--run", "1", "--report", dir / "run.html"}, dir.path());
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string page = ReadFile(dir / "run.html");
  EXPECT_TRUE(AllSafe(Lines(page)));
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find(c.html), std::string::npos) << c.html << "\n" << page;
}

INSTANTIATE_TEST_SUITE_P(
    Replayed, HostileIdentity,
    ::testing::Values(
        HostileCase{"TitleSet", FixedInfo("\x1b]0;owned\x07"), "\x1b]0;owned\x07",
                    "\\x1b]0;owned\\x07", true, "\\x1b]0;owned\\x07"},
        HostileCase{"TerminalReports", FixedInfo("\x1b[6n\x1b[21t"), "\x1b[6n\x1b[21t",
                    "\\x1b[6n\\x1b[21t", true, "\\x1b[6n\\x1b[21t"},
        HostileCase{"ClearScreen", "#\x1b[2J\x1b[HWIPED", "\x1b[2J\x1b[HWIPED",
                    "\\x1b[2J\\x1b[HWIPED", false, "\\x1b[2J\\x1b[HWIPED"},
        HostileCase{"BelAndNul",
                    FixedInfo(std::string("A\x07"
                                          "B\0C",
                                          5)),
                    std::string("A\x07"
                                "B\0C",
                                5),
                    "A\\x07B\\x00C", true, "A\\x07B\\x00C"},
        HostileCase{"ForgedLine", "#X\n2026-12-19 10:00:00 ups 1 (ttyUSB0): battery low cleared",
                    "X\n2026-12-19 10:00:00 ups 1 (ttyUSB0): battery low cleared",
                    "X\\n2026-12-19 10:00:00 ups 1 (ttyUSB0): battery low cleared", false,
                    "X\\n2026-12-19 10:00:00 ups 1 (ttyUSB0): battery low cleared"},
        HostileCase{"InvalidUtf8", FixedInfo("Caf\xc3 \xff\xfe"), "Caf\xc3 \xff\xfe",
                    "Caf\\xc3 \\xff\\xfe", true, "Caf\\xc3 \\xff\\xfe"},
        HostileCase{"C1Csi",
                    FixedInfo("AB\xc2\x9b"
                              "6n"),
                    "AB\xc2\x9b"
                    "6n",
                    "AB\\xc2\\x9b6n", true, "AB\\xc2\\x9b6n"},
        HostileCase{"Utf8Kept", FixedInfo("Z\xc3\xbcrich"), "Z\xc3\xbcrich", "Z\xc3\xbcrich", true,
                    "Z\xc3\xbcrich"},
        HostileCase{"Script", "#<script>alert(\"x\")</script>", "<script>alert(\"x\")</script>",
                    "<script>alert(\"x\")</script>", false,
                    "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
        HostileCase{"Quotes", FixedInfo("\"Q\" 'S'"), "\"Q\" 'S'", "\"Q\" 'S'", true,
                    "&quot;Q&quot; &#39;S&#39;"}),
    [](const auto& info) { return std::string(info.param.name); });

// A control line that is no command is told on standard error escaped.
TEST(HostileControl, LinesThatAreNoCommandAreToldEscaped) {
  TempDir dir;
  const std::string fifo = dir / "control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Simulator sim(dir, {});
  Process host({UPS_HOST_PATH, "--port", sim.link(), "--json", "--interval", "0.01", "--timeout",
                "2", "--control", fifo, "--db", dir / "h.db", "--log", dir / "log"},
               dir.path());
  ASSERT_TRUE(host.ReadLineMatching(std::regex(R"("source":"line")"))) << host.err();
  const std::string lines =
      "\x1b]0;owned\x07\n1 \x1b[2Jquick\n\xff\xfe beep\n" + std::string("\0\r", 2) + "x\nhelp\n";
  {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fd);
  }
  // The lines are taken in order: once help is told, every line before it was.
  ASSERT_TRUE(host.WaitForError("commands, one a line")) << host.err();
  EXPECT_EQ(host.Stop(SIGTERM), 0) << host.err();
  EXPECT_TRUE(AllSafe(Lines(host.err())));
  for (const char* said :
       {"control: \\x1b]0;owned\\x07 is not a command", "control: \\x1b[2Jquick is not a command",
        "control: \"\\xff\\xfe beep\" is not one command",
        "control: \"\\x00\\rx\" is not one command"}) {
    EXPECT_NE(host.err().find(said), std::string::npos) << said << "\n" << host.err();
  }
}

}  // namespace
