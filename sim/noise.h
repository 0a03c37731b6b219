// The noisy line: one response per status inquiry, chosen at random. Whatever
// is chosen, a receiver that frames lines at carriage returns can complete an
// eight-field line only from a well-formed reply:
// - garbage never shares a response with a reply, and either holds no carriage
//   return at all or ends in its only one with at most three spaces before it;
// - an overlong line holds no space and ends in a carriage return;
// - a reply whose carriage return is lost is never completed by this response.
#pragma once

#include <cstddef>
#include <string>

#include "sim/response.h"
#include "sim/rng.h"

// The most spaces a garbage line ended by a carriage return may hold.
constexpr std::size_t kGarbageMaxSpaces = 3;
// Overlong lines run past any 4096-byte receive buffer.
constexpr std::size_t kLongLineMin = 4097;
constexpr std::size_t kLongLineMax = 4600;

// reply is a well-formed status reply without its carriage return.
Response NoisyResponse(const std::string& reply, SimRng& rng);
