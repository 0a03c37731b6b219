// A run names its port by the adapter's /dev/serial/by-id/ link when one
// leads to the same device, however the port was given.
#include "ups_host/line/port_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace {

TEST(StablePortName, IsTheByIdLinkOfTheSameDevice) {
  TempDir dir;
  std::ofstream(dir / "ttyUSB0");
  std::ofstream(dir / "ttyUSB1");
  ASSERT_EQ(::mkdir((dir / "by-id").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../ttyUSB1", (dir / "by-id/usb-Prolific-if00-port0").c_str()), 0);
  ASSERT_EQ(::symlink("../ttyUSB0", (dir / "by-id/usb-FTDI_FT232R_A1B2-if00-port0").c_str()), 0);
  ASSERT_EQ(::symlink("ttyUSB0", (dir / "ups").c_str()), 0);
  const std::string by_id = dir / "by-id";
  const struct {
    std::string given;
    std::string named;
  } cases[] = {
      {dir / "ttyUSB0", by_id + "/usb-FTDI_FT232R_A1B2-if00-port0"},
      {dir / "ups", by_id + "/usb-FTDI_FT232R_A1B2-if00-port0"},  // another link to it
      {dir / "ttyUSB1", by_id + "/usb-Prolific-if00-port0"},
      {by_id + "/usb-Prolific-if00-port0", by_id + "/usb-Prolific-if00-port0"},
      {dir / "ttyUSB9", dir / "ttyUSB9"},  // gone: as given
  };
  for (const auto& c : cases) EXPECT_EQ(ups_host::StablePortName(c.given, by_id), c.named);
  EXPECT_EQ(ups_host::StablePortName(dir / "ttyUSB0", dir / "none"), dir / "ttyUSB0");
}

}  // namespace
