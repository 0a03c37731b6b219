/*
 * Gives the tests one loaded copy of the plug-in, devices made from it, and byte forms of records
 * and times to compare. The plug-in is loaded at the first request and shared by the devices that
 * follow. EncodeRecord builds an expected record value by value, independent of the driver's
 * struct, and TimeBytes takes the time back out of one.
 */
#include "tests/support/plugin_fixture.h"

#ifndef VORLA_PLUGIN_PATH
#error "VORLA_PLUGIN_PATH must name the built plug-in"
#endif

std::string PluginPath() { return PluginPathFromEnvironment(VORLA_PLUGIN_PATH); }

LoadedPlugin& SharedPlugin() {
  static LoadedPlugin plugin(PluginPath());
  return plugin;
}

std::unique_ptr<QRXVDevice> CreateDevice() { return SharedPlugin().CreateDevice(); }

RecordBytes EncodeRecord(std::uint32_t device_id, const std::vector<float>& values,
                         std::uint8_t utility_fail, const RecordBytes& time7) {
  RecordBytes out;
  auto put_le32 = [&out](std::uint32_t v) {
    // Lowest byte first on any machine: 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put_le32(device_id);
  for (float f : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_le32(bits);
  }
  out.push_back(utility_fail);
  out.insert(out.end(), time7.begin(), time7.end());
  return out;
}

RecordBytes TimeBytes(const RecordBytes& record) {
  // The id takes 4 bytes, seven floats 28 and the flag 1, so the time starts at 33. The record
  // must hold at least 40 bytes.
  return RecordBytes(record.begin() + 33, record.begin() + 40);
}

RecordBytes BytesOf(const ttime& time) {
  RecordBytes bytes(sizeof time);
  std::memcpy(bytes.data(), &time, sizeof time);
  return bytes;
}
