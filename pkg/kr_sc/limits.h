#pragma once

#include "pkg/kr/error.h"
#include "pkg/kr/http.h"

namespace kr_sc {

// The limits of every request the sync sends: KR_CONNECT_TIMEOUT and
// KR_STALL_TIMEOUT, in whole seconds from 1 to 86400, where they are set
// and not empty, kr::HttpLimits' defaults (30 s, 60 s) otherwise. A value
// that is not such a number is an error:
// "KR_STALL_TIMEOUT must be a whole number of seconds from 1 to 86400, not \"1m\"".
kr::Result<kr::HttpLimits> LimitsFromEnv();

// Listings of more pages than this end with an error: a service that hands
// out a fresh page token forever would otherwise keep the sync listing
// forever. A thousand pages are a quarter of a million events.
inline constexpr int kMaxPages = 1000;

}  // namespace kr_sc
