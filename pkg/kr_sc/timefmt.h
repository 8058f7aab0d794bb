#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kr_sc {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// t as RFC 3339 in the local time zone: "2023-03-31T00:00:00+08:00", with
// the fraction of a second only when it is non-zero (trailing zeros cut)
// and "Z" for a zero offset.
std::string FormatRFC3339(Time t);

// The instant of an RFC 3339 time ("2023-03-31T00:00:00.5+08:00",
// "...Z"); nullopt when text is not one.
std::optional<Time> ParseRFC3339(const std::string& text);

// Midnight of now's date in the local time zone, as FormatRFC3339 writes it.
std::string StartOfDay(std::chrono::system_clock::time_point now);

}  // namespace kr_sc
