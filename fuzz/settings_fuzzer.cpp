// libFuzzer entry for the settings path; the checks live in settings_check.cpp.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_host.h"
#include "fuzz/settings_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Load the plug-in before the first input, so its coverage counters are
  // registered from the start.
  CreateFuzzDevice();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return RunSettingsCase(data, size);
}
