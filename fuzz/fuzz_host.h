// What the fuzz checks share: the plug-in loaded once per process, a host
// backend that logs the calls a check must account for, a silenced std::cout
// and the way a broken invariant ends the run.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/qrx_spdevice.h"
#include "host/host_backend.h"
#include "tests/support/stream_redirect.h"

// Loads the plug-in ($VORLA_PLUGIN, or the one this build made) on first use
// and makes one fresh device through its provider.
std::unique_ptr<QRXVDevice> CreateFuzzDevice();

// A broken invariant: says which one on stderr, then aborts so that the
// fuzzer keeps the input and a replaying test fails.
[[noreturn]] void CheckFailed(const char* check, const std::string& what);

#define FUZZ_STRINGIFY_(x) #x
#define FUZZ_STRINGIFY(x) FUZZ_STRINGIFY_(x)
#define FUZZ_REQUIRE(check, cond)                                                  \
  do {                                                                             \
    if (!(cond)) CheckFailed(check, #cond " (line " FUZZ_STRINGIFY(__LINE__) ")"); \
  } while (false)

// Swallows the diagnostic lines the plug-in writes while it lives.
class QuietCout {
 private:
  NullBuffer null_;
  StreamRedirect redirect_{std::cout, &null_};
};

using Bytes = std::vector<std::uint8_t>;

// One host operation as the device called it.
struct FuzzCall {
  enum Op { kSendSP, kReset, kRefreshStatus, kSendData, kSaveDeviceHistory, kInitSetting, kOther };
  Op op;
  Bytes bytes;  // the block passed, if any
  int type_code = 0;
  bool urgent = false;
  const Json::Value* setting = nullptr;
};

class FuzzHost : public HostBackend {
 public:
  std::vector<FuzzCall> calls;
  bool init_setting_result = true;

  std::size_t Count(FuzzCall::Op op) const;
  const FuzzCall* First(FuzzCall::Op op) const;

  void Reset(QRXVDevice& device) override;
  bool InitSetting(QRXVDevice& device, const Json::Value& setting) override;
  int SendSP(QRXVDevice& device, int type_code, const unsigned char* data, unsigned int length,
             bool urgent) override;
  bool CheckAOReport(QRXVDevice& device, const std::string& name, float value) override;
  bool CheckThreshold(QRXVDevice& device, const std::string& name, const std::string& unit,
                      const float& value, int source) override;
  bool DoBatchCheckThreshold(QRXVDevice& device, const std::vector<rule_value>& rules) override;
  bool SaveDeviceHistory(QRXVDevice& device, const unsigned char* data,
                         unsigned int length) override;
  int RefreshStatus(QRXSPDevice& device) override;
  int SendData(QRXSPDevice& device, const unsigned char* data, unsigned int length) override;
};
