// The receive path as the host drives it, with the device's outcome of every
// call checked against a model of the receive buffer and an independent
// decoding of the reply. Shared by the fuzzer and the replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one case and returns 0; aborts, naming the broken invariant, when the
// device goes wrong.
int RunReceiveCase(const std::uint8_t* data, std::size_t size);
