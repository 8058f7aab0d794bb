/*
 * Reads time limits from environment variables and repeats requests that a service turned away.
 * Both readers go through one helper that keeps the caller's default when a variable is unset or
 * empty. The sending loop asks Retryable whether to go on and RetryPause how long to wait.
 */
#include "pkg/kr_sc/limits.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/kr_sc/jsontext.h"

namespace kr_sc {

namespace {

constexpr int kMaxSeconds = 86400;

kr::Error seconds(const char* name, int* out) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return kr::Error();
  std::string text = env;
  int value = 0;
  // Five digits keep value at 99999 or less, so the arithmetic below cannot overflow; longer text
  // leaves the loop at once.
  bool ok = text.size() <= 5;
  for (char c : text) {
    if (!ok) break;
    ok = c >= '0' && c <= '9';
    value = value * 10 + (c - '0');
  }
  if (!ok || value < 1 || value > kMaxSeconds) {
    if (text.size() > 40) text = text.substr(0, 40) + "…";
    return kr::Error(std::string(name) + " must be a whole number of seconds from 1 to " +
                     std::to_string(kMaxSeconds) + ", not \"" + OneLine(text) + "\"");
  }
  *out = value;
  return kr::Error();
}

}  // namespace

kr::Result<kr::HttpLimits> LimitsFromEnv() {
  kr::HttpLimits limits;
  if (auto err = seconds("KR_CONNECT_TIMEOUT", &limits.connect_seconds)) return err;
  if (auto err = seconds("KR_STALL_TIMEOUT", &limits.stall_seconds)) return err;
  return limits;
}

kr::Result<std::chrono::seconds> ConsentTimeoutFromEnv() {
  int value = static_cast<int>(kDefaultConsentTimeout.count());
  if (auto err = seconds("KR_CONSENT_TIMEOUT", &value)) return err;
  return std::chrono::seconds(value);
}

bool Retryable(int status) { return status == 429 || (status >= 500 && status <= 599); }

std::chrono::seconds RetryPause(int retry, const kr::HttpResponse& answer, const kr::HttpLimits& limits) {
  // A negative retry_after selects the doubling pause: retry 3 gives 1 << 2 = 4 seconds. With a
  // 60-second stall limit, a requested 120 is cut to 60.
  long long pause = answer.retry_after >= 0 ? answer.retry_after : 1LL << std::clamp(retry - 1, 0, 10);
  return std::chrono::seconds(std::min<long long>(pause, std::max(limits.stall_seconds, 0)));
}

std::string RetriedNote(const kr::HttpResponse& answer) {
  return Retryable(answer.status) ? " (retried " + std::to_string(kMaxRetries) + " times)" : "";
}

kr::Result<kr::HttpResponse> SendWithRetries(const std::function<kr::Result<kr::HttpResponse>()>& send,
                                             const kr::HttpLimits& limits) {
  for (int retry = 1;; retry++) {
    auto resp = send();
    // With kMaxRetries at 3, the fourth answer is returned whatever its status, so the caller must
    // still check it.
    if (!resp.ok() || !Retryable(resp->status) || retry > kMaxRetries) return resp;
    std::this_thread::sleep_for(RetryPause(retry, *resp, limits));
  }
}

}  // namespace kr_sc
