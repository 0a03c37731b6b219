// The table of several units on a terminal: each row says what its unit's
// last polls saw; every column holds its widest value or is cut with a mark;
// long port names become labels that still tell the units apart; more units
// than the screen holds are shown a page at a time, and said so; the table
// keeps the top of the screen while the events scroll below it, and a
// resize draws it all again with the events last shown.
#include "ups_host/output/unit_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using ups_host::TableView;
using ups_host::UnitRow;

// Checks the table at three levels: the finished lines from TableLines, the shortened names from
// ShortLabels, and the bytes that a UnitTable writes to its descriptor. Polled, Silent and Many
// build the rows and View the screen, so that the expected text depends on fixed values and on a
// clock passed in as a plain number. The byte tests write into a pipe and read it only after the
// table is gone, then look for the terminal's control sequences in their order.
UnitRow Polled(std::uint32_t data_id = 1, const std::string& label = "normal",
               const std::string& flags = "OB LB BEEPER") {
  UnitRow row;
  row.data_id = data_id;
  row.label = label;
  row.flags = flags;
  row.has_values = true;
  // A measured zero must show as 0.0; only a row without values shows a dash.
  row.input_voltage = 0;
  // The three values below are chosen to show the rounding: 229.96 becomes 230.0, 21.457 becomes
  // 21.46 and 17.4 becomes 17%.
  row.output_voltage = 229.96f;
  row.battery_voltage = 21.457f;
  row.load_percent = 17.4f;
  // TableScreen draws at time 165, so the age reads 65 s.
  row.last_record_at = 100;
  return row;
}

// A unit that has not yet given a record: flags and values stay unset, and each of their columns,
// the age too, shows a dash.
UnitRow Silent(std::uint32_t data_id = 12, const std::string& label = "ttyUSB0") {
  UnitRow row;
  row.data_id = data_id;
  row.label = label;
  row.last_cause = "silent";
  return row;
}

// A long beginning shared by several ports, so that only the text after it can tell them apart.
const std::string kById = "serial/by-id/usb-FTDI_FT232R_USB_UART_";

// Data ids run from 1 to count, while the label is "normal" in every row; the id alone tells these
// rows apart.
std::vector<UnitRow> Many(std::size_t count) {
  std::vector<UnitRow> rows;
  for (std::size_t i = 1; i <= count; ++i) rows.push_back(Polled(static_cast<std::uint32_t>(i)));
  return rows;
}

// The page counts from 0, though the text on the screen counts from 1: page 1 shows as "page 2 of
// 2".
TableView View(std::size_t width, std::size_t height, std::size_t page = 0,
               const std::string& hint = "") {
  TableView view;
  view.width = width;
  view.height = height;
  view.page = page;
  view.hint = hint;
  return view;
}

// Wider than 80 columns, to force a wrap. With its bar, cancel-test would end at column 81, so
// both move to the second line.
const std::string kHint =
    "type a command and Enter: [DATA_ID] quick | minutes:N | until-low | cancel-test | "
    "beeper-toggle | help";

// The lines are compared whole, blanks included: the empty last one is the gap between the table
// and the events.
struct ScreenCase {
  const char* name;
  std::vector<UnitRow> rows;
  TableView view;
  std::vector<std::string> lines;
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class TableScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(TableScreen, ShowsEveryUnitWithinTheScreen) {
  const ScreenCase& c = GetParam();
  // New for every case, since TableLines takes it as an argument of its own and one case's widths
  // must not reach the next.
  ups_host::ColumnWidths widths;
  const std::vector<std::string> lines = ups_host::TableLines(c.rows, 165, c.view, widths);
  EXPECT_EQ(lines, c.lines);
  for (const std::string& line : lines) {
    // Columns, not bytes: the cut mark takes three bytes in UTF-8 but one column, so the heading
    // of CutWithAMark is 52 bytes long and still fits 50 columns.
    EXPECT_LE(ups_host::TextColumns(line), c.view.width) << line;
  }
}

// On 9 lines a page holds three rows. Page 2 of five units has only two, and the empty line after
// them fills the third place, so that the events start at the same line on both pages. A page
// number past the end wraps round: 5 modulo 2 pages is 1, again the second page.
INSTANTIATE_TEST_SUITE_P(
    Screens, TableScreen,
    ::testing::Values(
        ScreenCase{"TwoUnits",
                   {Polled(), Silent()},
                   View(100, 30),
                   {"UPS UNIT    FLAGS        IN V OUT V BATT V LOAD LAST CAUSE AGE",
                    "  1 normal  OB LB BEEPER  0.0 230.0  21.46  17% -          65 s",
                    " 12 ttyUSB0 -               -     -      -    - silent     -", ""}},
        ScreenCase{"FlagsFitTheirColumn",
                   {Polled(1, "normal", "OB LB STANDBY BEEPER"), Silent()},
                   View(80, 30),
                   {"UPS UNIT    FLAGS                IN V OUT V BATT V LOAD LAST CAUSE AGE",
                    "  1 normal  OB LB STANDBY BEEPER  0.0 230.0  21.46  17% -          65 s",
                    " 12 ttyUSB0 -                       -     -      -    - silent     -", ""}},
        ScreenCase{"PortsByIdAt80Columns",
                   {Polled(1, kById + "A12345-if00-port0", "OL STANDBY BEEPER"),
                    Silent(2, kById + "B67890-if00-port0")},
                   View(80, 30),
                   {"UPS UNIT     FLAGS             IN V OUT V BATT V LOAD LAST CAUSE AGE",
                    "  1 …A12345… OL STANDBY BEEPER  0.0 230.0  21.46  17% -          65 s",
                    "  2 …B67890… -                    -     -      -    - silent     -", ""}},
        ScreenCase{"CutWithAMark",
                   {Polled(1, "normal", "OB LB STANDBY BEEPER"), Silent(2, "port-lost-unit")},
                   View(50, 30),
                   {"UPS UNIT   FLAGS IN V OUT V BATT V LOAD LAST … AGE",
                    "  1 normal OB L…  0.0 230.0  21.46  17% -      65…",
                    "  2 po…nit -        -     -      -    - silent -", ""}},
        ScreenCase{
            "TheHintWraps",
            {Polled(), Silent()},
            View(80, 30, 0, kHint),
            {"UPS UNIT    FLAGS        IN V OUT V BATT V LOAD LAST CAUSE AGE",
             "  1 normal  OB LB BEEPER  0.0 230.0  21.46  17% -          65 s",
             " 12 ttyUSB0 -               -     -      -    - silent     -",
             "type a command and Enter: [DATA_ID] quick | minutes:N | until-low |",
             "cancel-test | beeper-toggle | help", ""}},
        ScreenCase{"MoreUnitsThanRows",
                   Many(5),
                   View(80, 9, 1),
                   {"UPS UNIT   FLAGS        IN V OUT V BATT V LOAD LAST CAUSE AGE",
                    "  4 normal OB LB BEEPER  0.0 230.0  21.46  17% -          65 s",
                    "  5 normal OB LB BEEPER  0.0 230.0  21.46  17% -          65 s", "",
                    "rows 4–5 of 5 units (page 2 of 2, the pages turn every 5 s)", ""}},
        ScreenCase{"TheLastPageWraps",
                   Many(5),
                   View(80, 9, 5),
                   {"UPS UNIT   FLAGS        IN V OUT V BATT V LOAD LAST CAUSE AGE",
                    "  4 normal OB LB BEEPER  0.0 230.0  21.46  17% -          65 s",
                    "  5 normal OB LB BEEPER  0.0 230.0  21.46  17% -          65 s", "",
                    "rows 4–5 of 5 units (page 2 of 2, the pages turn every 5 s)", ""}},
        ScreenCase{
            "TooSmall",
            Many(3),
            View(80, 5),
            {"the table of units needs a larger screen than 80 x 5; the events follow", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The width is the limit for each label in columns, and shown lists the results in the order of
// the labels.
struct LabelCase {
  const char* name;
  std::vector<std::string> labels;
  std::size_t width;
  std::vector<std::string> shown;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class ShortLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ShortLabels, StayUniqueWithinTheirWidth) {
  const LabelCase& c = GetParam();
  EXPECT_EQ(ups_host::ShortLabels(c.labels, c.width), c.shown);
}

// A label that fits stays whole, then the last part of its path is tried, and the cut comes after
// that. The mark counts towards the width: "usb-C…-if00" is 5 + 1 + 5 = 11 columns. Where last
// parts are equal, as in "pci-1/ups" and "pci-2/ups", the folder that differs is shown. Labels
// that are identical from the start come out identical, since nothing in them differs.
INSTANTIATE_TEST_SUITE_P(
    Labels, ShortLabels,
    ::testing::Values(
        LabelCase{"FitAsTheyAre", {"ttyUSB0", "normal"}, 7, {"ttyUSB0", "normal"}},
        LabelCase{"TheLastPartOfAPath", {"serial/by-id/ups-a", "ttyS0"}, 8, {"ups-a", "ttyS0"}},
        LabelCase{"WhatTellsThemApart",
                  {kById + "A12345-if00-port0", kById + "B67890-if00-port0"},
                  12,
                  {"…A12345…", "…B67890…"}},
        LabelCase{"SameLastPartsKeepTheirFolders",
                  {"serial/by-path/pci-1/ups", "serial/by-path/pci-2/ups"},
                  12,
                  {"…pci-1…", "…pci-2…"}},
        LabelCase{"OneLongNameKeepsItsEnds",
                  {"serial/by-id/usb-Cyber_Power_System_UPS_000000000001-if00", "normal"},
                  11,
                  {"usb-C…-if00", "normal"}},
        LabelCase{"LongPartsKeepTheirEnds",
                  {"usb-aaaaaaaaaaaaaaaaaaaa1x-if00", "usb-aaaaaaaaaaaaaaaaaaaa2x-if00"},
                  9,
                  {"…aaaaa1x…", "…aaaaa2x…"}},
        LabelCase{"NoSeparatorInThem", {"upsAlpha1", "upsBeta22"}, 6, {"…Alph…", "…Beta…"}},
        LabelCase{"AllTheSame", {"normal", "normal"}, 4, {"n…al", "n…al"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the table wrote to a pipe standing in for the terminal.
class TableBytes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  // Written has already closed the writing end in a test that got that far; the -1 it leaves keeps
  // that descriptor from being closed twice.
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Call this once the table is destroyed, hence the inner braces in the tests: it takes the
  // writing end away. Reading ends only when no writer is left, so without the close the loop
  // would wait forever. Nobody reads before this point, so all that a test writes must fit in the
  // pipe's buffer.
  std::string Written() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, n);
    return bytes;
  }
  int fds_[2] = {-1, -1};
};

// The screen cleared, the rows, the region below them for the events, a
// redraw in place that leaves the cursor where the events go, and at the
// end the whole screen given back.
TEST_F(TableBytes, KeepTheTopAndScrollTheEventsBelow) {
  {
    ups_host::UnitTable table(fds_[1], {Polled(), Silent()}, View(100, 30));
    table.Update(12, 200, [](UnitRow& row) { row.last_cause = "rejected"; });
    table.Line("2026-12-19 10:00:00 ups 1: port lost");
    table.Finish();
    // A second call must add nothing; the comparison at the end of the test would show a repeated
    // sequence.
    table.Finish();
  }
  const std::string bytes = Written();
  const std::string region = "\x1b[5;30r\x1b[5;1H";
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  ASSERT_EQ(bytes.rfind("\x1b[r\x1b[H\x1b[2J", 0), 0u) << "the screen is cleared first";
  const auto region_at = bytes.find(region);
  ASSERT_NE(region_at, std::string::npos) << "rows 5 to 30 scroll";
  // Escape 7 saves the cursor and escape 8 restores it. The literals are split because the hex
  // escape would otherwise take the digit as part of itself.
  const auto redraw = bytes.find(
      "\x1b"
      "7",
      region_at);
  ASSERT_NE(redraw, std::string::npos);
  const auto restore = bytes.find(
      "\x1b"
      "8",
      redraw);
  const std::string drawn = bytes.substr(redraw, restore - redraw);
  EXPECT_NE(drawn.find("\x1b[3;1H\x1b[2K 12 ttyUSB0"), std::string::npos)
      << "the second unit's row is the screen's third line";
  EXPECT_NE(drawn.find("rejected"), std::string::npos);
  const auto event = bytes.find("2026-12-19 10:00:00 ups 1: port lost\n");
  EXPECT_GT(event, restore) << "the event goes where the cursor was given back";
  // The event and its newline are 37 bytes, so this compares everything after them. Resetting the
  // margins moves the cursor to the top, which is why the sequence saves and restores it.
  EXPECT_EQ(bytes.substr(event + 37),
            "\x1b"
            "7\x1b[r\x1b"
            "8")
      << "the screen given back once";
}

// A smaller screen: margins reset, the screen cleared, the table drawn for
// its new size, and the events drawn again below it, the newest last.
TEST_F(TableBytes, ARedrawAfterAResizeKeepsTheEventsShown) {
  {
    ups_host::UnitTable table(fds_[1], Many(5), View(100, 30));
    for (int i = 1; i <= 6; ++i) table.Line("event " + std::to_string(i));
    table.Resize(60, 9, 200);
    table.Line("event 7");
    table.Finish();
  }
  const std::string bytes = Written();
  // The search starts at 1 to pass over the clearing at position 0, which belongs to the first
  // drawing.
  const auto resized = bytes.find("\x1b[r\x1b[H\x1b[2J", 1);
  ASSERT_NE(resized, std::string::npos) << "drawn whole again";
  const std::string after = bytes.substr(resized);
  // The heading, three rows a page, the page line and the blank one: the
  // events from row 7.
  const auto region = after.find("\x1b[7;9r\x1b[7;1H");
  ASSERT_NE(region, std::string::npos) << after;
  EXPECT_EQ(after.substr(region + 12),
            "event 5\nevent 6\nevent 7\n\x1b"
            "7\x1b[r\x1b"
            "8")
      << "the two that the region holds above the cursor, then the next one";
  EXPECT_NE(after.find("rows 1–3 of 5 units (page 1 of 2"), std::string::npos) << after;
}

// An event wider than the screen takes more than one of its lines: only
// those that fit whole are drawn again.
TEST_F(TableBytes, ARedrawCountsTheLinesALongEventWrapsOver) {
  {
    // At 20 columns the events are 44, 6 and 25 characters long and take 3, 1 and 2 lines. The
    // newest two need 3 of the 5 lines above the cursor; the first would bring that to 6, so it is
    // left out whole.
    ups_host::UnitTable table(fds_[1], Many(2), View(100, 30));
    for (const char* event :
         {"first event, long enough to wrap twice at 20", "second", "third, it wraps too at 20"}) {
      table.Line(event);
    }
    // Two rows, the blank line: 6 lines below, 5 above the cursor's.
    table.Resize(20, 10, 200);
    table.Finish();
  }
  const std::string bytes = Written();
  const std::string after = bytes.substr(bytes.find("\x1b[r\x1b[H\x1b[2J", 1));
  const auto region = after.find("\x1b[5;10r\x1b[5;1H");
  ASSERT_NE(region, std::string::npos) << after;
  // The region sequences take 13 bytes here, one more than with a single-digit last line.
  EXPECT_EQ(after.substr(region + 13),
            "second\nthird, it wraps too at 20\n\x1b"
            "7\x1b[r\x1b"
            "8");
}

// A label shown shortened is named whole once, among the events.
TEST_F(TableBytes, NameAShortenedLabelWhole) {
  {
    ups_host::UnitTable table(
        fds_[1], {Polled(1, kById + "A12345-if00-port0"), Polled(2, kById + "B67890-if00-port0")},
        View(80, 30));
    // Changes the row after the label was announced, to show that a later update does not announce
    // it again.
    table.Update(1, 200, [](UnitRow& row) { row.flags = "OL"; });
    table.Finish();
  }
  const std::string bytes = Written();
  const std::string key = "ups 1 (" + kById + "A12345-if00-port0) is …A12345… in the table\n";
  ASSERT_NE(bytes.find(key), std::string::npos) << bytes;
  // Starts one byte past the first match, so that only a second announcement can be found.
  EXPECT_EQ(bytes.find(key, bytes.find(key) + 1), std::string::npos) << "once";
  EXPECT_NE(bytes.find("ups 2 (" + kById + "B67890-if00-port0) is …B67890… in the table\n"),
            std::string::npos);
}

// A pipe stands for output sent to a file or another program: it has no screen size, and the false
// result tells that no table can be drawn there.
TEST(UnitTable, IsOnlyForATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(ups_host::UnitTable::TerminalSize(pipe_fds[1]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
