#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/kr/error.h"

namespace kr_sc {

// The two database properties the sync reads.
inline constexpr char kDeadlineProperty[] = "截止日期";
inline constexpr char kTaskProperty[] = "任务";

struct Page {
  std::string id;
  std::string url;            // the page's address
  nlohmann::json properties;  // property name to property value, as Notion sent it
};

// One answer of a database query: its first page of results.
struct DatabaseQueryResponse {
  std::vector<Page> results;
  bool has_more = false;  // announced, never followed
  std::string next_cursor;
};

struct NotionAPI {
  std::string token;     // the integration token
  std::string base_url;  // e.g. https://api.notion.com
};

struct notionClient {
  NotionAPI client;

  // The database's tasks whose deadline is on or after today's local
  // midnight; only the first page of the answer.
  kr::Result<DatabaseQueryResponse> GetCalendar(const std::string& databaseId);
};

// A client with the token from NOTION_TOKEN ("please set NOTION_TOKEN
// environment variable" when it is empty) and the address from
// KR_NOTION_API_URL when that is set.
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

// The calendar date of a deadline, for an all-day event: the date part of
// a date-time (in the deadline's own offset); a plain date as it is.
std::string AllDayDate(const std::string& deadline);

}  // namespace kr_sc
