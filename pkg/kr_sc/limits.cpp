#include "pkg/kr_sc/limits.h"

#include <cstdlib>
#include <string>

#include "pkg/kr_sc/jsontext.h"

namespace kr_sc {

namespace {

constexpr int kMaxSeconds = 86400;

kr::Error seconds(const char* name, int* out) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return kr::Error();
  std::string text = env;
  int value = 0;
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

}  // namespace kr_sc
