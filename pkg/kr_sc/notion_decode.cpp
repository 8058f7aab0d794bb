// What the Notion side of the sync reads from outside: the query's answer
// and the property values of its pages. Nothing here touches the network,
// so that the fuzz target can link it alone.
#include <chrono>
#include <optional>

#include "pkg/kr_sc/jsontext.h"
#include "pkg/kr_sc/notion.h"
#include "pkg/kr_sc/timefmt.h"

namespace kr_sc {

// Checks run from the outside in and the first mismatch ends the decoding, so the caller gets
// either a complete page or one error, not part of the results. Members that are not looked up
// here are ignored.
kr::Result<DatabaseQueryResponse> DecodeQueryPage(const std::string& body) {
  // Every field the sync goes by is checked: a page of another shape read
  // as "no more pages" would leave tasks out without a word.
  const std::string answer = "Notion answer";
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return kr::Error(answer + " is not a JSON object");
  DatabaseQueryResponse result;
  auto results = doc->find("results");
  if (results == doc->end() || !results->is_array()) return kr::Error(answer + ": \"results\" is not an array");
  for (size_t i = 0; i < results->size(); i++) {
    const auto& item = (*results)[i];
    // The opening quote sits here and each message below closes it after the member's name, so a
    // second result without an address reads: Notion answer: "results[1].url" is not a string.
    const std::string field = "\"results[" + std::to_string(i) + "]";
    if (!item.is_object()) return kr::Error(answer + ": " + field + "\" is not an object");
    Page page;
    // StringMember lets a missing or null member through as an empty string, so a page without an
    // id is kept and only a value of another type is refused. The address is looked up by hand
    // below because it has to be present.
    auto id = StringMember(item, "id");
    if (!id.ok()) return kr::Error(answer + ": " + field + ".id\" is not a string");
    auto url = item.find("url");
    if (url == item.end() || !url->is_string()) return kr::Error(answer + ": " + field + ".url\" is not a string");
    // An empty address would be found in every event's description.
    if (url->get_ref<const std::string&>().empty()) return kr::Error(answer + ": " + field + ".url\" is empty");
    auto props = item.find("properties");
    if (props == item.end() || !props->is_object()) {
      return kr::Error(answer + ": " + field + ".properties\" is not an object");
    }
    page.id = *id;
    page.url = url->get<std::string>();
    page.properties = *props;
    result.results.push_back(std::move(page));
  }
  auto more = doc->find("has_more");
  if (more == doc->end() || !more->is_boolean()) return kr::Error(answer + ": \"has_more\" is not a boolean");
  result.has_more = more->get<bool>();
  auto cursor = StringMember(*doc, "next_cursor");
  if (!cursor.ok()) return kr::Error(answer + ": \"next_cursor\" is not a string or null");
  result.next_cursor = *cursor;
  // An empty cursor stands for a missing member, null and "" alike. With has_more true the query
  // would have no place to continue from; with has_more false a leftover cursor such as "c1" is
  // accepted and kept.
  if (result.has_more && result.next_cursor.empty()) {
    return kr::Error(answer + ": \"has_more\" is true without a \"next_cursor\"");
  }
  return result;
}

// Works for an answer that is not JSON as well, such as a proxy's HTML page: message and code then
// stay empty and the text is built from the HTTP status line. A member of the wrong type counts as
// absent rather than hiding the other one.
std::string NotionError(const kr::HttpResponse& r) {
  std::string message, code;
  std::string status = std::to_string(r.status);
  auto doc = ParseJSON(r.body);
  if (doc.ok() && doc->is_object()) {
    auto m = StringMember(*doc, "message");
    auto c = StringMember(*doc, "code");
    if (m.ok()) message = *m;
    if (c.ok()) code = *c;
  }
  // A 502 with the reason "Bad Gateway" and no usable body gives "Bad Gateway (code: , status:
  // 502)".
  if (message.empty()) message = r.reason.empty() ? "unexpected answer" : r.reason;
  return OneLine(message + " (code: " + code + ", status: " + status + ")");
}

// Each value is turned back into text, which GetDeadLine and GetTitle parse again. A property the
// page lacks gets no entry, so a lookup with the map's operator[] yields an empty string, and
// those two report that as missing.
kr::Result<std::map<std::string, std::string>> PropertyValues(const Page& page) {
  if (!page.properties.is_object()) {
    return kr::Error("unable to decode the properties of " + OneLine(kr::WithoutUserInfo(page.url)) +
                     ": not a JSON object");
  }
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : page.properties.items()) {
    values[name] = DumpJSON(value);
  }
  return values;
}

// Only the presence and type of the start are checked, not that it is a date; AllDayDate decides
// that. A null "date", which is how a cleared property arrives, and an absent "start" both end as
// "the deadline has no date".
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
  // Later runs are dropped, so a title split by formatting into "Pay " and "rent" gives "Pay ".
  // The array is known to have an element here.
  const auto& first = (*title)[0];
  if (!first.is_object()) return kr::Error("unable to decode the task name: not a rich-text run");
  // A run of another kind than text (a mention, an equation) has no content.
  auto text = first.find("text");
  if (text == first.end() || !text->is_object()) return std::string();
  auto content = StringMember(*text, "content");
  if (!content.ok()) return content.error().Wrap("unable to decode the task name: ");
  return *content;
}

// The length picks the form: ten characters can only be a plain date, and anything longer must
// parse as a complete date-time. The date part is cut from the text and not converted, so
// 2023-04-02T23:30:00-05:00 stays 2023-04-02 although it is already April 3 in UTC.
std::optional<std::string> AllDayDate(const std::string& deadline) {
  if (deadline.size() > 10) {
    if (!ParseRFC3339(deadline)) return std::nullopt;
    return deadline.substr(0, 10);
  }
  // YYYY-MM-DD, and a day the calendar has.
  static const char kShape[] = "0000-00-00";
  if (deadline.size() != 10) return std::nullopt;
  int fields[3] = {0, 0, 0};
  // Walks the text beside kShape: a dash there must be a dash here and moves on to the next
  // number, and the other positions must be digits. "2023-04-02" fills fields with 2023, 4 and 2.
  // The two dashes in kShape keep field at 2 or below.
  for (size_t i = 0, field = 0; i < deadline.size(); i++) {
    if (kShape[i] == '-') {
      if (deadline[i] != '-') return std::nullopt;
      field++;
    } else if (deadline[i] >= '0' && deadline[i] <= '9') {
      fields[field] = fields[field] * 10 + (deadline[i] - '0');
    } else {
      return std::nullopt;
    }
  }
  using namespace std::chrono;
  const year_month_day date{year(fields[0]), month(static_cast<unsigned>(fields[1])),
                            day(static_cast<unsigned>(fields[2]))};
  // The shape alone admits 2099-13-45 and 2027-02-29; ok() refuses both and accepts 2028-02-29, a
  // leap day.
  if (!date.ok()) return std::nullopt;
  return deadline;
}

}  // namespace kr_sc
