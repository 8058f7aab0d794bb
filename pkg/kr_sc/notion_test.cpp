/*
 * Checks the reading of Notion data at two levels. Tables of literal JSON and date strings go
 * straight into the decoding functions and pin both the values and the exact error texts. One test
 * runs a whole query against an in-process fake service, then feeds a returned page through
 * PropertyValues into GetTitle and GetDeadLine as a caller would. That test changes the fake's
 * settings between queries, so its steps depend on their order.
 */
#include "pkg/kr_sc/notion.h"

#include <gtest/gtest.h>

#include "tests/sc_fake.h"

namespace kr_sc {
namespace {

// The empty value and the single blank are separate cases on purpose: the first means the property
// is absent, while the second reaches the JSON parser and gets its error. A failure names the JSON
// value it came from.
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
    // One column holds either the start or the error text, so the result is dereferenced only when
    // it is ok.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.value;
  }
}

// The mention case succeeds with an empty name although plain_text is filled, since only
// text.content is read. An empty title array and a property of another type share the same error.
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

// Covers both branches of the length test: "2023-04-02 " has eleven characters and fails as a
// date-time, whereas "+023-04-02" has exactly ten and fails on its first character.
TEST(NotionTest, AllDayDate) {
  static const struct {
    const char* deadline;
    const char* want;  // nullptr: not a date the calendar takes
  } cases[] = {
      {"2023-04-02", "2023-04-02"},
      {"2028-02-29", "2028-02-29"},
      {"2023-04-02T10:00:00.000+08:00", "2023-04-02"},
      {"2023-04-02T23:30:00-05:00", "2023-04-02"},
      {"2023-04-02T10:00:00Z", "2023-04-02"},
      {"2023-04-02t10:00:00z", "2023-04-02"},
      {"2023-04-02Tnonsense", nullptr},
      {"2023-04-02T25:00:00Z", nullptr},
      {"2027-02-29", nullptr},
      {"2099-13-45", nullptr},
      {"2099/01/01", nullptr},
      {"tomorrow", nullptr},
      {"2023-4-2", nullptr},
      {"2023-04-02 ", nullptr},
      {"+023-04-02", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = AllDayDate(c.deadline);
    // The refused cases need a branch of their own, because comparing a string with a null pointer
    // is undefined. The streamed *got is evaluated only when the expectation fails, that is, when
    // there is a value.
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.deadline << ": " << *got;
    } else {
      EXPECT_EQ(got, c.want) << c.deadline;
    }
  }
}

// Follows one client through four situations in turn: a query spread over pages, the contents of
// its last task, a cursor that repeats, and a database id full of URL characters.
TEST(NotionTest, GetCalendarReadsEveryPage) {
  e2e::FakeServices fake;
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    for (int i = 1; i <= 5; i++) {
      std::string n = std::to_string(i);
      fake.tasks.push_back(e2e::FakeServices::Task("https://www.notion.so/T-" + n, "T" + n, "2099-01-0" + n));
    }
    // Five tasks at two a page make pages of 2, 2 and 1, hence the three request bodies expected
    // below.
    fake.notion_page_size = 2;
  }
  notionClient nc{NotionAPI{fake.notion_token, fake.base()}};
  auto got = nc.GetCalendar(fake.database);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->results.size(), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(got->results[i].url, "https://www.notion.so/T-" + std::to_string(i + 1));
  // The merged answer must not look like a page with more to come, even though the first two pages
  // said so.
  EXPECT_FALSE(got->has_more);
  auto props = PropertyValues(got->results[4]);
  ASSERT_TRUE(props.ok());
  EXPECT_EQ(*GetTitle((*props)[kTaskProperty]), "T5");
  EXPECT_EQ(*GetDeadLine((*props)[kDeadlineProperty]), "2099-01-05");
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    ASSERT_EQ(fake.notion_bodies.size(), 3u);
    // Every page asks with the first page's filter, and says where it starts.
    auto first = nlohmann::json::parse(fake.notion_bodies[0]);
    EXPECT_FALSE(first.contains("start_cursor"));
    for (size_t i = 1; i < 3; i++) {
      auto body = nlohmann::json::parse(fake.notion_bodies[i]);
      EXPECT_EQ(body["filter"], first["filter"]);
      // The fake's cursors count the tasks already handed out: "c2" for the second page and "c4"
      // for the third.
      EXPECT_EQ(body["start_cursor"], "c" + std::to_string(2 * i));
    }
    // Set only after the bodies of the normal run have been checked; from here on the same query
    // has to stop with an error instead of looping.
    fake.repeat_cursor = true;
  }
  EXPECT_EQ(nc.GetCalendar(fake.database).error().message(),
            "notion: failed to query database: page 2 repeats an earlier next_cursor");

  // The id stays one path segment, whatever it holds.
  auto other = nc.GetCalendar("../../users?x=1#");
  // The fake echoes the id as it arrived, so the message shows the escaped form: the slash became
  // %2F, the question mark %3F, the equals sign %3D and the hash %23. Unescaped, the id would have
  // changed the path and started a query string.
  EXPECT_EQ(other.error().message(),
            "notion: failed to query database: Could not find database with ID: ..%2F..%2Fusers%3Fx%3D1%23. "
            "(code: object_not_found, status: 404)");
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_EQ(fake.notion_paths.back(), "/v1/databases/..%2F..%2Fusers%3Fx%3D1%23/query");
}

// The cases centre on the pairing of has_more and next_cursor. A cursor may be null, absent or
// left over when nothing follows, but an absent or empty one is an error once has_more is true.
TEST(NotionTest, DecodeQueryPage) {
  static const struct {
    const char* body;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"object":"list","results":[],"next_cursor":null,"has_more":false})", nullptr},
      {R"({"results":[],"next_cursor":"c1","has_more":false})", nullptr},
      {R"({"results":[],"has_more":false})", nullptr},
      {R"({"results":[],"has_more":true})", "Notion answer: \"has_more\" is true without a \"next_cursor\""},
      {R"({"results":[],"next_cursor":"","has_more":true})",
       "Notion answer: \"has_more\" is true without a \"next_cursor\""},
  };
  for (const auto& c : cases) {
    auto got = DecodeQueryPage(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << c.body << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace kr_sc
