/*
 * Gives each fuzz case a plug-in device and records, in call order, the host operations that
 * device makes. Each backend hook appends one entry to calls and returns a fixed or preset answer
 * without doing the operation, so a check can drive the device and then compare the log. The log
 * grows until the check clears it.
 */
#include "fuzz/fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/plugin_loader.h"

#ifndef VORLA_PLUGIN_PATH
#error "VORLA_PLUGIN_PATH must name the built plug-in"
#endif

std::unique_ptr<QRXVDevice> CreateFuzzDevice() {
  // Constructed on the first call and kept until the process exits, so later cases reuse the same
  // loaded plug-in.
  static LoadedPlugin plugin(PluginPathFromEnvironment(VORLA_PLUGIN_PATH));
  return plugin.CreateDevice();
}

void CheckFailed(const char* check, const std::string& what) {
  std::fprintf(stderr, "%s check failed: %s\n", check, what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::size_t FuzzHost::Count(FuzzCall::Op op) const {
  std::size_t n = 0;
  for (const FuzzCall& call : calls) n += call.op == op ? 1 : 0;
  return n;
}

const FuzzCall* FuzzHost::First(FuzzCall::Op op) const {
  for (const FuzzCall& call : calls) {
    // Points into calls, so it is valid only until the next push_back or clear; comparing two
    // results tells which call came first.
    if (call.op == op) return &call;
  }
  return nullptr;
}

void FuzzHost::Reset(QRXVDevice&) { calls.push_back({FuzzCall::kReset, {}}); }

bool FuzzHost::InitSetting(QRXVDevice&, const Json::Value& setting) {
  FuzzCall call{FuzzCall::kInitSetting, {}};
  // The address only, not a copy: read it while the caller's Json::Value still exists.
  call.setting = &setting;
  calls.push_back(call);
  return init_setting_result;
}

int FuzzHost::SendSP(QRXVDevice&, int type_code, const unsigned char* data, unsigned int length,
                     bool urgent) {
  FuzzCall call{FuzzCall::kSendSP, Bytes(data, data + length)};
  call.type_code = type_code;
  call.urgent = urgent;
  calls.push_back(call);
  return 1;
}

bool FuzzHost::CheckAOReport(QRXVDevice&, const std::string&, float) {
  // Logged without its arguments, so a check on calls.size() still notices it.
  calls.push_back({FuzzCall::kOther, {}});
  return false;
}

bool FuzzHost::CheckThreshold(QRXVDevice&, const std::string&, const std::string&, const float&,
                              int) {
  calls.push_back({FuzzCall::kOther, {}});
  return false;
}

bool FuzzHost::DoBatchCheckThreshold(QRXVDevice&, const std::vector<rule_value>&) {
  calls.push_back({FuzzCall::kOther, {}});
  return false;
}

bool FuzzHost::SaveDeviceHistory(QRXVDevice&, const unsigned char* data, unsigned int length) {
  calls.push_back({FuzzCall::kSaveDeviceHistory, Bytes(data, data + length)});
  return true;
}

int FuzzHost::RefreshStatus(QRXSPDevice&) {
  calls.push_back({FuzzCall::kRefreshStatus, {}});
  return 1;
}

int FuzzHost::SendData(QRXSPDevice&, const unsigned char* data, unsigned int length) {
  calls.push_back({FuzzCall::kSendData, Bytes(data, data + length)});
  return static_cast<int>(length);
}
