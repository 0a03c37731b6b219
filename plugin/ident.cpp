// Which build this is, readable from the file alone: `strings` shows it, and
// ups-host --version finds it after the marker "@(#)" followed by the library's
// name. It is neither exported nor referenced; `used` keeps the compiler from
// dropping it and `retain` keeps the linker's section collection from doing so.
#include "vorla_ident.h"

#if defined(__has_attribute) && __has_attribute(retain)
#define VORLA_KEEP __attribute__((used, retain))
#else
#define VORLA_KEEP __attribute__((used))
#endif

namespace {
VORLA_KEEP const char kIdent[] = "@(#)" VORLA_IDENT;
}  // namespace
