// The table of several units on a terminal: each row says what its unit's
// last polls saw, cut to the screen's width, and the table keeps the top of
// the screen while the events scroll below it.
#include "ups_host/output/unit_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using ups_host::UnitRow;

struct RowCase {
  const char* name;
  UnitRow row;
  double now_s;
  std::size_t width;
  std::string shown;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

UnitRow Polled() {
  UnitRow row;
  row.data_id = 1;
  row.label = "normal";
  row.flags = "OB LB BEEPER";
  row.has_values = true;
  row.input_voltage = 0;
  row.output_voltage = 229.96f;
  row.battery_voltage = 21.457f;
  row.load_percent = 17.4f;
  row.last_record_at = 100;
  return row;
}

UnitRow Silent() {
  UnitRow row;
  row.data_id = 12;
  row.label = "/dev/ttyUSB0";
  row.last_cause = "silent";
  return row;
}

class TableRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(TableRows, SayWhatTheLastPollsSaw) {
  EXPECT_EQ(ups_host::TableRow(GetParam().row, GetParam().now_s, 20, GetParam().width),
            GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Units, TableRows,
    ::testing::Values(
        RowCase{"Polled", Polled(), 165, 0,
                "ups 1 (normal)        OB LB BEEPER          0.0  230.0  21.46   17%  -       "
                "    65 s"},
        RowCase{"NeverAnswered", Silent(), 165, 0,
                "ups 12 (/dev/ttyUSB0)  -                       -      -      -     -  silent  "
                "    -"},
        RowCase{"CutToTheScreen", Silent(), 0, 30, "ups 12 (/dev/ttyUSB0)  -      "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TableHeading, NamesEveryColumn) {
  EXPECT_EQ(ups_host::TableHeading(20, 0),
            "UNIT                  FLAGS                IN V  OUT V BATT V  LOAD  LAST CAUSE  "
            "AGE");
}

// What the table writes: the screen cleared, the rows, the region below
// them for the events, a redraw in place that leaves the cursor where the
// events go, and at the end the whole screen given back.
TEST(UnitTable, KeepsTheTopAndScrollsTheEventsBelow) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    ups_host::UnitTable table(pipe_fds[1], {Polled(), Silent()}, 100, 30);
    table.Update(12, 200, [](UnitRow& row) { row.last_cause = "rejected"; });
    table.Line("2026-12-19 10:00:00 ups 1: port lost");
    table.Finish();
    table.Finish();
  }
  ::close(pipe_fds[1]);
  std::string bytes;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, n);
  ::close(pipe_fds[0]);

  const std::string region = "\x1b[5;30r\x1b[5;1H";
  ASSERT_EQ(bytes.rfind("\x1b[H\x1b[2J", 0), 0u) << "the screen is cleared first";
  const auto region_at = bytes.find(region);
  ASSERT_NE(region_at, std::string::npos) << "rows 5 to 30 scroll";
  const auto redraw = bytes.find(
      "\x1b"
      "7",
      region_at);
  ASSERT_NE(redraw, std::string::npos);
  const auto restore = bytes.find(
      "\x1b"
      "8",
      redraw);
  EXPECT_NE(bytes.substr(redraw, restore - redraw).find("\x1b[3;1H\x1b[2Kups 12 (/dev/ttyUSB0)"),
            std::string::npos)
      << "the second unit's row is the screen's third line";
  EXPECT_NE(bytes.substr(redraw, restore - redraw).find("rejected"), std::string::npos);
  const auto event = bytes.find("2026-12-19 10:00:00 ups 1: port lost\n");
  EXPECT_GT(event, restore) << "the event goes where the cursor was given back";
  EXPECT_EQ(bytes.substr(event + 37),
            "\x1b"
            "7\x1b[r\x1b"
            "8")
      << "the screen given back once";
}

TEST(UnitTable, IsOnlyForATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(ups_host::UnitTable::TerminalSize(pipe_fds[1]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
