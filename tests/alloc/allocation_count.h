// Heap allocations made by anyone in the process, the plug-in included: the
// test program replaces the global operator new, and a host executable
// exports its symbols, so the plug-in's calls bind to the same definitions.
#pragma once

#include <cstdint>

// Number of operator new calls (every form) since the program started.
std::uint64_t AllocationCount();
