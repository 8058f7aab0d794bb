#include "pkg/kr_sc/notion.h"

#include <cstdlib>

#include "pkg/kr/http.h"
#include "pkg/kr_net/net.h"
#include "pkg/kr_sc/jsontext.h"
#include "pkg/kr_sc/timefmt.h"

namespace kr_sc {

kr::Result<notionClient> NewNotionClient() {
  const char* token = std::getenv("NOTION_TOKEN");
  if (token == nullptr || *token == '\0') {
    return kr::Error("please set NOTION_TOKEN environment variable");
  }
  std::string base = "https://api.notion.com";
  if (const char* env = std::getenv("KR_NOTION_API_URL"); env != nullptr && *env != '\0') base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return notionClient{NotionAPI{token, base}};
}

namespace {

// Notion's error document as "message (code: c, status: s)".
std::string notionError(const kr::HttpResponse& r) {
  std::string message, code;
  std::string status = std::to_string(r.status);
  auto doc = ParseJSON(r.body);
  if (doc.ok() && doc->is_object()) {
    auto m = StringMember(*doc, "message");
    auto c = StringMember(*doc, "code");
    if (m.ok()) message = *m;
    if (c.ok()) code = *c;
  }
  if (message.empty()) message = r.reason.empty() ? "unexpected answer" : r.reason;
  return OneLine(message + " (code: " + code + ", status: " + status + ")");
}

}  // namespace

kr::Result<DatabaseQueryResponse> notionClient::GetCalendar(const std::string& databaseId) {
  nlohmann::ordered_json body;
  body["filter"] = {{"property", kDeadlineProperty},
                    {"date", {{"on_or_after", StartOfDay(std::chrono::system_clock::now())}}}};
  kr::HttpRequest req{
      .method = "POST",
      // The id is one path segment whatever it holds.
      .url = client.base_url + "/v1/databases/" + kr::PathEscape(databaseId) + "/query",
      .headers = {{"Authorization", "Bearer " + client.token},
                  {"Notion-Version", "2022-06-28"},
                  {"Content-Type", "application/json"}},
      .body = DumpJSON(body),
  };
  auto resp = kr_net::HttpDo(req);
  if (!resp.ok()) return resp.error().Wrap("notion: failed to make HTTP request: ");
  if (resp->status != 200) {
    return kr::Error("notion: failed to query database: " + notionError(*resp));
  }
  const std::string parseFailed = "notion: failed to parse HTTP response: ";
  auto doc = ParseJSON(resp->body);
  if (!doc.ok()) return doc.error().Wrap(parseFailed);
  if (!doc->is_object()) return kr::Error(parseFailed + "the answer is not a JSON object");
  DatabaseQueryResponse result;
  auto results = doc->find("results");
  if (results == doc->end() || !results->is_array()) {
    return kr::Error(parseFailed + "the answer has no \"results\" list");
  }
  for (const auto& item : *results) {
    if (!item.is_object()) return kr::Error(parseFailed + "a result is not an object");
    Page page;
    auto id = StringMember(item, "id");
    auto url = StringMember(item, "url");
    if (!id.ok()) return id.error().Wrap(parseFailed);
    if (!url.ok()) return url.error().Wrap(parseFailed);
    page.id = *id;
    page.url = *url;
    auto props = item.find("properties");
    if (props != item.end()) page.properties = *props;
    result.results.push_back(std::move(page));
  }
  auto more = doc->find("has_more");
  result.has_more = more != doc->end() && more->is_boolean() && more->get<bool>();
  auto cursor = StringMember(*doc, "next_cursor");
  if (cursor.ok()) result.next_cursor = *cursor;
  return result;
}

kr::Result<std::map<std::string, std::string>> PropertyValues(const Page& page) {
  if (!page.properties.is_object()) {
    return kr::Error("unable to decode the properties of " + page.url + ": not a JSON object");
  }
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : page.properties.items()) {
    values[name] = DumpJSON(value);
  }
  return values;
}

kr::Result<std::string> GetDeadLine(const std::string& value) {
  if (value.empty()) return kr::Error("the deadline is missing");
  auto doc = ParseJSON(value);
  if (!doc.ok()) return doc.error().Wrap("unable to decode the deadline: ");
  if (!doc->is_object()) return kr::Error("unable to decode the deadline: not a JSON object");
  auto date = doc->find("date");
  if (date == doc->end() || !date->is_object()) return kr::Error("the deadline has no date");
  auto start = StringMember(*date, "start");
  if (!start.ok()) return start.error().Wrap("unable to decode the deadline: ");
  if (start->empty()) return kr::Error("the deadline has no date");
  return *start;
}

kr::Result<std::string> GetTitle(const std::string& value) {
  if (value.empty()) return kr::Error("the task name is missing");
  auto doc = ParseJSON(value);
  if (!doc.ok()) return doc.error().Wrap("unable to decode the task name: ");
  if (!doc->is_object()) return kr::Error("unable to decode the task name: not a JSON object");
  auto title = doc->find("title");
  if (title == doc->end() || !title->is_array() || title->empty()) {
    return kr::Error("the task has no name");
  }
  const auto& first = (*title)[0];
  if (!first.is_object()) return kr::Error("unable to decode the task name: not a rich-text run");
  // A run of another kind than text (a mention, an equation) has no content.
  auto text = first.find("text");
  if (text == first.end() || !text->is_object()) return std::string();
  auto content = StringMember(*text, "content");
  if (!content.ok()) return content.error().Wrap("unable to decode the task name: ");
  return *content;
}

std::string AllDayDate(const std::string& deadline) {
  if (deadline.size() > 10 && deadline[10] == 'T' && ParseRFC3339(deadline)) {
    return deadline.substr(0, 10);
  }
  return deadline;
}

}  // namespace kr_sc
