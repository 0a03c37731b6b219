// Loads the built plug-in the way the host does and gives each test a fresh
// device wired to a recording host backend.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/plugin_loader.h"
#include "tests/support/recording_backend.h"
#include "tests/support/stream_redirect.h"
#include "ups_megatec/megatec_device.h"

// The plug-in under test: $VORLA_PLUGIN, or the one this build made.
std::string PluginPath();

// Loaded once per test program, with RTLD_NOW, so an unresolved symbol fails.
LoadedPlugin& SharedPlugin();

// Makes one device through the plug-in's own provider.
std::unique_ptr<QRXVDevice> CreateDevice();

using RecordBytes = std::vector<std::uint8_t>;

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = CreateDevice();
    AttachHostBackend(*owner_, &host_);
  }

  // Virtual operations go through the base the host holds; the driver's own
  // members are reached through its class.
  QRXSPDevice& device() { return static_cast<QRXSPDevice&>(*owner_); }
  VORLA_UPS_MEGATEC& ups() { return static_cast<VORLA_UPS_MEGATEC&>(device()); }

  int Feed(const std::string& chunk) {
    std::vector<unsigned char> bytes(chunk.begin(), chunk.end());
    return device().process(bytes.data(), static_cast<unsigned int>(bytes.size()));
  }

  RecordBytes Record() {
    RecordBytes bytes(sizeof(VORLA_UPS_MEGATEC_Data_t));
    std::memcpy(bytes.data(), &ups().record_, bytes.size());
    return bytes;
  }

  template <typename T>
  T Field(std::size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&ups().record_) + offset,
                sizeof value);
    return value;
  }

  CoutCapture out_;
  RecordingBackend host_;
  std::unique_ptr<QRXVDevice> owner_;
};

// Encodes a record the way the driver must: native little-endian binary32.
RecordBytes EncodeRecord(std::uint32_t device_id, const std::vector<float>& values,
                         std::uint8_t utility_fail, const RecordBytes& time7 = RecordBytes(7, 0));

// The 7 time bytes of a record.
RecordBytes TimeBytes(const RecordBytes& record);

// The bytes of a host time value, whatever its declared layout.
RecordBytes BytesOf(const ttime& time);
