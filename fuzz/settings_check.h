// The settings path: any JSON the host could hand a device, checked against
// an independent reading of the few members the device takes from it.
// Shared by the fuzzer and the replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one case and returns 0 (input that is not JSON is skipped); aborts,
// naming the broken invariant, when the device goes wrong.
int RunSettingsCase(const std::uint8_t* data, std::size_t size);
