// Heap allocations made by anyone in the process, the plug-in included: the
// program that links this replaces the global operator new, and a host executable
// exports its symbols, so the plug-in's calls bind to the same definitions.
#pragma once

#include <cstddef>

// Number of operator new calls (every form) since the program started,
// modulo the word size: take differences, which stay right across a wrap.
std::size_t AllocationCount();
