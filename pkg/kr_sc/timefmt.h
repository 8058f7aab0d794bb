#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kr_sc {

// An instant with nanoseconds, over a range of years wider than a 64-bit
// count of nanoseconds holds (the zero time of the token file is year 1).
struct Time {
  int64_t sec = 0;   // since 1970-01-01T00:00:00Z
  int32_t nsec = 0;  // 0 to 999999999
  auto operator<=>(const Time&) const = default;
};

Time Now();
Time AddSeconds(Time t, int64_t seconds);

// t as RFC 3339 in the local time zone: "2023-03-31T00:00:00+08:00", with
// the fraction of a second only when it is non-zero (trailing zeros cut)
// and "Z" for a zero offset. The year has four digits: a time that falls
// outside years 1 to 9999 in the local zone does not read back.
std::string FormatRFC3339(Time t);

// The instant of an RFC 3339 time ("2023-03-31T00:00:00.5+08:00",
// "...Z", "T" and "Z" in either case); nullopt when text is not one.
std::optional<Time> ParseRFC3339(const std::string& text);

// Midnight of now's date in the local time zone, as FormatRFC3339 writes it.
std::string StartOfDay(std::chrono::system_clock::time_point now);

}  // namespace kr_sc
