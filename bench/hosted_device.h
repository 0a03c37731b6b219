// One device of the loaded plug-in, hosted the way the measurements need it:
// behind a host backend that does nothing, with the plug-in's standard-output
// line sent wherever the measurement says.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

#include "framework/qrx_spdevice.h"
#include "host/host_backend.h"
#include "ups_megatec/megatec_device.h"

// The plug-in measured: $VORLA_PLUGIN, or the one this build made.
std::string PluginPath();

class HostedDevice {
 public:
  HostedDevice();
  ~HostedDevice();
  HostedDevice(const HostedDevice&) = delete;
  HostedDevice& operator=(const HostedDevice&) = delete;

  // Virtual operations go through the base the host holds, so every call
  // crosses into the .so; members are read and set through the driver class.
  QRXSPDevice& device() { return *device_; }
  VORLA_UPS_MEGATEC& ups() { return static_cast<VORLA_UPS_MEGATEC&>(*device_); }

 private:
  HostBackend quiet_;
  std::unique_ptr<QRXVDevice> owner_;
  QRXSPDevice* device_ = nullptr;
};

// Swallows everything: what a line costs the plug-in without the system's
// part of writing it.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Points std::cout, which the plug-in writes to, elsewhere for one scope.
class CoutTo {
 public:
  explicit CoutTo(std::streambuf* buffer) : saved_(std::cout.rdbuf(buffer)) {}
  ~CoutTo() { std::cout.rdbuf(saved_); }
  CoutTo(const CoutTo&) = delete;
  CoutTo& operator=(const CoutTo&) = delete;

 private:
  std::streambuf* saved_;
};

// A real file in the temporary directory, removed again at the end of scope.
class TempFile {
 public:
  TempFile();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::ofstream& stream() { return stream_; }

 private:
  std::string path_;
  std::ofstream stream_;
};

// Reports the operator new calls made since `since` as the counter
// "allocs_per_call", averaged over the iterations.
void ReportAllocations(benchmark::State& state, std::size_t since);
