#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kr/error.h"
#include "pkg/kr/http.h"
#include "pkg/kr_sc/limits.h"

namespace kr_sc {

// The two database properties the sync reads.
inline constexpr char kDeadlineProperty[] = "截止日期";
inline constexpr char kTaskProperty[] = "任务";

struct Page {
  std::string id;
  std::string url;            // the page's address
  nlohmann::json properties;  // property name to property value, as Notion sent it
};

// The results of a database query, or one page of them.
struct DatabaseQueryResponse {
  std::vector<Page> results;
  bool has_more = false;    // of a page: whether another one follows
  std::string next_cursor;  // of a page: where that one starts
};

// One page of a database query's answer. Every field the sync goes by
// must have its JSON type ("results" an array of objects, each with a
// non-empty "url" and "properties" an object; "has_more" a boolean;
// "next_cursor" a string or null, and a string when more results follow),
// or the page is refused with a line naming the field:
// "Notion answer: \"has_more\" is not a boolean".
kr::Result<DatabaseQueryResponse> DecodeQueryPage(const std::string& body);

// Notion's error document as "message (code: c, status: s)".
std::string NotionError(const kr::HttpResponse& response);

struct NotionAPI {
  std::string token;     // the integration token
  std::string base_url;  // e.g. https://api.notion.com
  kr::HttpLimits limits;
};

struct notionClient {
  NotionAPI client;

  // The database's tasks whose deadline is on or after today's local
  // midnight, every page of them. A cursor that comes back a second time,
  // or more than kMaxPages pages, end the query with an error. A busy
  // service is asked again (SendWithRetries).
  kr::Result<DatabaseQueryResponse> GetCalendar(const std::string& databaseId);
};

// A client with the token from NOTION_TOKEN ("please set NOTION_TOKEN
// environment variable" when it is empty), the address from
// KR_NOTION_API_URL when that is set and the time limits from LimitsFromEnv.
kr::Result<notionClient> NewNotionClient();

// A page's properties, each as its JSON text.
kr::Result<std::map<std::string, std::string>> PropertyValues(const Page& page);

// The start of a date property value: "2023-04-02" or
// "2023-04-02T10:00:00.000+08:00". An error when the value is missing
// (empty) or is not a date with a start.
kr::Result<std::string> GetDeadLine(const std::string& value);

// The text of a title property value's first run. An error when the value
// is missing (empty), is not a title or the title has no run.
kr::Result<std::string> GetTitle(const std::string& value);

// The calendar date of a deadline, for an all-day event: a date
// YYYY-MM-DD that the calendar has, as it is, or the date part of an RFC
// 3339 date-time (in the deadline's own offset); nullopt for anything else
// ("2099/01/01", "tomorrow", "2027-02-29"), which the calendar would refuse.
std::optional<std::string> AllDayDate(const std::string& deadline);

}  // namespace kr_sc
