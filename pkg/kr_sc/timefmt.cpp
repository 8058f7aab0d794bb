/*
 * Converts between instants, kept as seconds and nanoseconds since the epoch, and RFC 3339 text.
 * Writing goes through one helper that asks the C library for the local zone, so its output
 * depends on the process's TZ setting; reading uses only the offset in the text and does its own
 * calendar arithmetic. Nothing is cached between calls.
 */
#include "pkg/kr_sc/timefmt.h"

#include <cstdio>
#include <ctime>

namespace kr_sc {

namespace {

// tm_gmtoff supplies the offset in force at that instant, so a zone with summer time gets the
// right one for each date.
std::string formatLocal(std::time_t secs, long nanos) {
  std::tm local{};
  ::localtime_r(&secs, &local);
  // Four digits of year always (strftime's %Y would write year 1 as "1"),
  // so that every time written reads back.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  // nanos is non-zero here, so cutting zeros stops at a digit before it can reach the point:
  // 500000000 becomes ".500000000" and then ".5".
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[48];
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return out + zone;
}

// Reads exactly n digits at text[pos]; -1 when they are not all digits.
int digits(const std::string& text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Rounds down rather than toward zero, which keeps the remainder within 0 to 999999999 even for
  // a clock set before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return Time{secs.count(), static_cast<int32_t>((ns - secs).count())};
}

Time AddSeconds(Time t, int64_t seconds) {
  t.sec += seconds;
  return t;
}

std::string FormatRFC3339(Time t) { return formatLocal(static_cast<std::time_t>(t.sec), t.nsec); }

std::optional<Time> ParseRFC3339(const std::string& text) {
  using namespace std::chrono;
  int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // The number checks must stay first: a non-negative s proves that the text has at least 19
  // characters, so the separator positions can be read. A short text ends the condition before
  // that.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    size_t start = pos;
    long long scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts hundreds of millions of nanoseconds, so ".5" gives 500000000.
      // Digits after the ninth are consumed but dropped, not rounded.
      if (pos - start < 9) nanos += (text[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (oh < 0 || om < 0 || text[pos + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Local fields minus the offset give UTC. For 2024-05-01T18:00:00+08:00 that is 19844 days *
  // 86400 + 64800 - 28800 = 1714557600.
  int64_t days = sys_days(date).time_since_epoch().count();
  return Time{days * 86400 + h * 3600 + mi * 60 + s - offset, static_cast<int32_t>(nanos)};
}

std::string StartOfDay(std::chrono::system_clock::time_point now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&secs, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time applies at midnight; the flag from now would be wrong
  // on a day when the clocks change later.
  local.tm_isdst = -1;
  return formatLocal(std::mktime(&local), 0);
}

}  // namespace kr_sc
