/*
 * Queries a Notion database for entries whose deadline is today or later and gathers the pages
 * into one response. The client is built from environment variables. GetCalendar then posts the
 * same filter for each page, passing on the cursor of the page before, until an answer says there
 * are no more. A failure on a later page returns an error, and the pages collected so far are
 * dropped.
 */
#include "pkg/kr_sc/notion.h"

#include <cstdlib>
#include <set>

#include "pkg/kr/http.h"
#include "pkg/net/net.h"
#include "pkg/kr_sc/jsontext.h"
#include "pkg/kr_sc/limits.h"
#include "pkg/kr_sc/timefmt.h"

namespace kr_sc {

kr::Result<notionClient> NewNotionClient() {
  const char* token = std::getenv("NOTION_TOKEN");
  if (token == nullptr || *token == '\0') {
    return kr::Error("please set NOTION_TOKEN environment variable");
  }
  auto limits = LimitsFromEnv();
  if (!limits.ok()) return limits.error();
  std::string base = "https://api.notion.com";
  // Trailing slashes are removed below, so that appending "/v1/databases/" does not give a double
  // slash.
  if (const char* env = std::getenv("KR_NOTION_API_URL"); env != nullptr && *env != '\0') base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return notionClient{NotionAPI{token, base, *limits}};
}

kr::Result<DatabaseQueryResponse> notionClient::GetCalendar(const std::string& databaseId) {
  // One filter for every page, even when the query runs past midnight.
  const nlohmann::ordered_json filter = {
      {"property", kDeadlineProperty},
      {"date", {{"on_or_after", StartOfDay(std::chrono::system_clock::now())}}}};
  const std::string parseFailed = "notion: failed to parse HTTP response: ";
  DatabaseQueryResponse all;
  std::set<std::string> seen;
  std::string cursor;
  for (int page = 1;; page++) {
    nlohmann::ordered_json body;
    body["filter"] = filter;
    if (!cursor.empty()) body["start_cursor"] = cursor;
    kr::HttpRequest req{
        .method = "POST",
        // The id is one path segment whatever it holds.
        .url = client.base_url + "/v1/databases/" + kr::PathEscape(databaseId) + "/query",
        .headers = {{"Authorization", "Bearer " + client.token},
                    {"Notion-Version", "2022-06-28"},
                    {"Content-Type", "application/json"}},
        .body = DumpJSON(body),
        .limits = client.limits,
    };
    // The query changes nothing in the database, so the same POST may be repeated after a 429 or
    // 5xx.
    auto resp = SendWithRetries([&] { return net::HttpDo(req); }, client.limits);
    if (!resp.ok()) return resp.error().Wrap("notion: failed to make HTTP request: ");
    if (resp->status != 200) {
      return kr::Error("notion: failed to query database: " + NotionError(*resp) + RetriedNote(*resp));
    }
    auto result = DecodeQueryPage(resp->body);
    if (!result.ok()) return result.error().Wrap(parseFailed);
    for (auto& p : result->results) all.results.push_back(std::move(p));
    if (!result->has_more) return all;
    // insert reports false for a cursor already seen. Following it would fetch the same pages
    // again, so a cycle such as A, B, A ends here.
    if (!seen.insert(result->next_cursor).second) {
      return kr::Error("notion: failed to query database: page " + std::to_string(page) +
                       " repeats an earlier next_cursor");
    }
    // Checked after the has_more return, so a query that ends exactly on page 1000 still succeeds.
    if (page == kMaxPages) {
      return kr::Error("notion: failed to query database: stopped after " + std::to_string(kMaxPages) +
                       " pages: the query does not end");
    }
    cursor = result->next_cursor;
  }
}

}  // namespace kr_sc
