#include "pkg/kr_sc/notion.h"

#include <gtest/gtest.h>

#include "tests/sc_fake.h"

namespace kr_sc {
namespace {

TEST(NotionTest, GetDeadLine) {
  static const struct {
    const char* value;
    const char* want;  // the start, or the error
    bool ok;
  } cases[] = {
      {R"({"id":"x","type":"date","date":{"start":"2023-04-02","end":null,"time_zone":null}})",
       "2023-04-02", true},
      {R"({"type":"date","date":{"start":"2023-04-02T10:00:00.000+08:00","end":null}})",
       "2023-04-02T10:00:00.000+08:00", true},
      {R"({"type":"date","date":null})", "the deadline has no date", false},
      {"", "the deadline is missing", false},
      {" ", "unable to decode the deadline: empty JSON document", false},
      {"{\n\"date\" 1", "unable to decode the deadline: invalid JSON at line 2, column 8", false},
      {R"({"date":{"start":7}})", "unable to decode the deadline: \"start\" is not a string", false},
  };
  for (const auto& c : cases) {
    auto got = GetDeadLine(c.value);
    EXPECT_EQ(got.ok(), c.ok) << c.value;
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.value;
  }
}

TEST(NotionTest, GetTitle) {
  static const struct {
    const char* value;
    const char* want;
    bool ok;
  } cases[] = {
      {R"({"id":"title","type":"title","title":[{"type":"text","text":{"content":"Pay rent","link":null},"plain_text":"Pay rent"}]})",
       "Pay rent", true},
      // Only the first run counts.
      {R"({"title":[{"text":{"content":"Pay "}},{"text":{"content":"rent"}}]})", "Pay ", true},
      {R"({"title":[{"type":"mention","mention":{},"plain_text":"@Bob"}]})", "", true},
      {R"({"title":[]})", "the task has no name", false},
      {R"({"type":"rich_text"})", "the task has no name", false},
      {"", "the task name is missing", false},
      {"7", "unable to decode the task name: not a JSON object", false},
  };
  for (const auto& c : cases) {
    auto got = GetTitle(c.value);
    EXPECT_EQ(got.ok(), c.ok) << c.value;
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.value;
  }
}

TEST(NotionTest, AllDayDate) {
  static const struct {
    const char* deadline;
    const char* want;
  } cases[] = {
      {"2023-04-02", "2023-04-02"},
      {"2023-04-02T10:00:00.000+08:00", "2023-04-02"},
      {"2023-04-02T23:30:00-05:00", "2023-04-02"},
      {"2023-04-02T10:00:00Z", "2023-04-02"},
      {"2023-04-02Tnonsense", "2023-04-02Tnonsense"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AllDayDate(c.deadline), c.want) << c.deadline;
}

TEST(NotionTest, GetCalendarReadsFirstPage) {
  e2e::FakeServices fake;
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/A-1", "A", "2099-01-01"),
                  e2e::FakeServices::Task("https://www.notion.so/B-2", "B", "2099-01-02")};
    fake.has_more = true;
  }
  notionClient nc{NotionAPI{fake.notion_token, fake.base()}};
  auto got = nc.GetCalendar(fake.database);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->results.size(), 2u);
  EXPECT_EQ(got->results[1].url, "https://www.notion.so/B-2");
  EXPECT_TRUE(got->has_more);
  auto props = PropertyValues(got->results[0]);
  ASSERT_TRUE(props.ok());
  EXPECT_EQ(*GetTitle((*props)[kTaskProperty]), "A");
  EXPECT_EQ(*GetDeadLine((*props)[kDeadlineProperty]), "2099-01-01");

  // The id stays one path segment, whatever it holds.
  auto other = nc.GetCalendar("../../users?x=1#");
  EXPECT_EQ(other.error().message(),
            "notion: failed to query database: Could not find database with ID: ..%2F..%2Fusers%3Fx%3D1%23. "
            "(code: object_not_found, status: 404)");
  std::lock_guard<std::mutex> lock(fake.mu);
  ASSERT_EQ(fake.notion_paths.size(), 2u);
  EXPECT_EQ(fake.notion_paths[1], "/v1/databases/..%2F..%2Fusers%3Fx%3D1%23/query");
  EXPECT_EQ(fake.notion_bodies.size(), 2u);
}

}  // namespace
}  // namespace kr_sc
