// Names one member, VORLA_PROBE of class VORLA_PROBE_CLASS; compiles exactly
// when the framework headers declare it.
#include "framework/qrx_spdevice.h"
#include "framework/ttime.h"

static_assert(sizeof(&VORLA_PROBE_CLASS::VORLA_PROBE) != 0, "the member is declared");
