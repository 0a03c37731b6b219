// Force-included ahead of every source of the plug-in (plugin/CMakeLists.txt)
// so that the plug-in does not need glibc 2.32.
//
// Where the C library's headers declare __libc_single_threaded (glibc 2.32
// and later), libstdc++'s reference counting reads it to use plain
// arithmetic instead of atomic instructions while a process has one thread.
// That one variable would make the plug-in refuse to load on any older C
// library. Here the name reads as a constant "not known to be single-threaded"
// instead, so the plug-in's shared_ptr and weak_ptr counts always take the
// atomic path, which is correct in every process and agrees with whatever the
// host's own code does with the same counts. Nothing else changes.
#pragma once

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
inline constexpr char vorla_never_single_threaded = 0;
#define __libc_single_threaded vorla_never_single_threaded
#endif
#endif
