#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pkg/kr/error.h"
#include "pkg/kr/http.h"

namespace kr_sc {

// The limits of every request the sync sends: KR_CONNECT_TIMEOUT and
// KR_STALL_TIMEOUT, in whole seconds from 1 to 86400, where they are set
// and not empty, kr::HttpLimits' defaults (30 s, 60 s) otherwise. A value
// that is not such a number is an error:
// "KR_STALL_TIMEOUT must be a whole number of seconds from 1 to 86400, not \"1m\"".
kr::Result<kr::HttpLimits> LimitsFromEnv();

// How long the consent flow waits for the browser to come back:
// KR_CONSENT_TIMEOUT, read as LimitsFromEnv reads its variables, five
// minutes when it is unset or empty.
kr::Result<std::chrono::seconds> ConsentTimeoutFromEnv();
inline constexpr std::chrono::seconds kDefaultConsentTimeout{300};

// Listings of more pages than this end with an error: a service that hands
// out a fresh page token forever would otherwise keep the sync listing
// forever. A thousand pages are a quarter of a million events.
inline constexpr int kMaxPages = 1000;

// A service that answers 429 (too many requests) or 5xx (it is failing or
// busy) is asked again, at most this many times.
inline constexpr int kMaxRetries = 3;

// Whether an answer with this status is worth asking again.
bool Retryable(int status);

// The pause before retry number `retry` (1 to kMaxRetries): 1, 2, then 4
// seconds, or as long as the answer's Retry-After asks; never longer than
// the stall limit, which is how long kr waits for a silent service anyway.
std::chrono::seconds RetryPause(int retry, const kr::HttpResponse& answer, const kr::HttpLimits& limits);

// " (retried 3 times)" for an answer that was still Retryable after the
// last retry, "" for any other: what a message adds to say it was not the
// first answer.
std::string RetriedNote(const kr::HttpResponse& answer);

// Sends with send until an answer is not Retryable or kMaxRetries retries
// are spent, pausing before each retry as RetryPause says. Only for a
// request that may be repeated as it is: a failure to get any answer is
// returned at once.
kr::Result<kr::HttpResponse> SendWithRetries(const std::function<kr::Result<kr::HttpResponse>()>& send,
                                             const kr::HttpLimits& limits);

}  // namespace kr_sc
