/*
 * Checks the time functions under zones that each test sets itself, so results do not depend on
 * the machine. The fixture switches the process-wide TZ variable and puts it back after each test.
 * Expected texts are written out in full, offset included.
 */
#include "pkg/kr_sc/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kr_sc {
namespace {

// Runs the test body in a fixed local time zone (POSIX TZ rules, so no zone
// database is needed) and restores the caller's zone afterwards.
class ScTimeTest : public ::testing::Test {
 protected:
  // tzset makes the C library take up the new value, since localtime_r need not look at TZ by
  // itself. POSIX counts offsets westward: "XST-8" is +08:00 and "YST5:30" is -05:30.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Initialized when the fixture is built, before a test body can call SetZone. The value is
  // copied because setenv may invalidate the pointer from getenv.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

std::chrono::system_clock::time_point at(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(t->sec));
}

// The third case crosses a date line: 16:30 UTC on March 30 is already 00:30 on March 31 at
// +08:00, so the answer is the later day.
TEST_F(ScTimeTest, StartOfDayIsLocalMidnight) {
  static const struct {
    const char* tz;
    const char* now;
    const char* want;
  } cases[] = {
      {"XST-8", "2023-03-31T23:59:00+08:00", "2023-03-31T00:00:00+08:00"},
      {"XST-8", "2023-03-31T00:30:00+08:00", "2023-03-31T00:00:00+08:00"},
      {"XST-8", "2023-03-30T16:30:00Z", "2023-03-31T00:00:00+08:00"},
      {"UTC0", "2023-03-31T23:59:59Z", "2023-03-31T00:00:00Z"},
      {"YST5:30", "2023-03-31T01:00:00-05:30", "2023-03-31T00:00:00-05:30"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(StartOfDay(at(c.now)), c.want) << c.tz << " " << c.now;
  }
}

TEST_F(ScTimeTest, FormatAndParseRFC3339) {
  SetZone("XST-8");
  static const struct {
    Time t;
    const char* text;
  } cases[] = {
      {{1714557600, 0}, "2024-05-01T18:00:00+08:00"},
      {{1714557600, 500000000}, "2024-05-01T18:00:00.5+08:00"},
      {{1714557600, 123456789}, "2024-05-01T18:00:00.123456789+08:00"},
      {{32503680000, 0}, "3000-01-01T08:00:00+08:00"},
  };
  // Both directions are checked on the same row. Year 3000 is included because it lies beyond what
  // a 64-bit count of nanoseconds can hold, which ends in 2262.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
    EXPECT_EQ(ParseRFC3339(c.text), c.t) << c.text;
  }
  EXPECT_EQ(ParseRFC3339("2024-05-01T10:00:00.5Z"), (Time{1714557600, 500000000}));
  EXPECT_EQ(ParseRFC3339("2024-05-01t10:00:00.5z"), (Time{1714557600, 500000000}));
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z"), (Time{-62135596800, 0}));
  // Each text breaks one rule, among them no offset, a point without digits, trailing text, a
  // blank for the "T" and an offset without its colon.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z",
                          "2024-02-30T10:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zx",
                          "2024-05-01 10:00:00Z", "2024-05-01T10:00:00+0800"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kr_sc
