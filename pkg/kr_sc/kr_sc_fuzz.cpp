// libFuzzer target for everything the sync decodes from outside (`make
// fuzz`): the client-secret file, the token file and its RFC 3339 expiry,
// the token endpoint's answer, the Calendar's and Notion's answers and
// error documents, and the property values of Notion's pages. Every input
// must be decoded or refused with a one-line message; a token decoded from
// anything must make a token file that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "pkg/kr_sc/google.h"
#include "pkg/kr_sc/notion.h"
#include "pkg/kr_sc/timefmt.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkMessage(const kr::Error& err) {
  check(err.message().find('\n') == std::string::npos && err.message().find('\r') == std::string::npos);
}

// The token file written for token reads back as the same file.
void checkTokenFile(const kr_sc::Token& token) {
  std::string line = kr_sc::EncodeToken(token);
  auto back = kr_sc::DecodeToken(line);
  check(back.ok());
  check(back->access_token.empty() == token.access_token.empty());
  check(kr_sc::EncodeToken(*back) == line);
}

// The instants whose local time has a four-digit year in every zone.
bool writable(kr_sc::Time t) {
  return t >= kr_sc::Time{-62135510400, 0} && t <= kr_sc::Time{253402128000, 0};
}

// A deadline taken as a day gives a date that is taken as itself.
void checkDay(const std::string& deadline) {
  auto day = kr_sc::AllDayDate(deadline);
  if (!day) return;
  check(day->size() == 10 && deadline.starts_with(*day));
  check(kr_sc::AllDayDate(*day) == day);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone far from UTC, so that a date near either end of the years moves.
  setenv("TZ", "XST-14", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  checkMessage(kr_sc::ConfigFromJSON(in, {kr_sc::kCalendarEventsScope}).error());

  auto token = kr_sc::DecodeToken(in);
  checkMessage(token.error());
  if (token.ok()) checkTokenFile(*token);

  const kr_sc::Time now{1714557600, 123};
  auto answer = kr_sc::DecodeTokenAnswer(in, now);
  checkMessage(answer.error());
  if (answer.ok()) {
    if (answer->expiry) {
      check(*answer->expiry >= now && *answer->expiry <= kr_sc::AddSeconds(now, kr_sc::kMaxTokenLifetime));
    }
    checkTokenFile(*answer);
  }

  const kr::HttpResponse failed{.status = 400, .reason = "Bad Request", .body = in};
  checkMessage(kr_sc::TokenError(failed));
  checkMessage(kr_sc::APIError(failed));
  check(kr_sc::NotionError(failed).find('\n') == std::string::npos);

  auto events = kr_sc::DecodeEventsPage(in);
  checkMessage(events.error());

  auto query = kr_sc::DecodeQueryPage(in);
  checkMessage(query.error());
  if (query.ok()) {
    check(!query->has_more || !query->next_cursor.empty());
    for (const auto& page : query->results) {
      auto values = kr_sc::PropertyValues(page);
      if (!values.ok()) continue;
      for (const auto& [name, value] : *values) {
        auto deadline = kr_sc::GetDeadLine(value);
        checkMessage(deadline.error());
        if (deadline.ok()) checkDay(*deadline);
        checkMessage(kr_sc::GetTitle(value).error());
      }
    }
  }
  checkDay(in);
  checkMessage(kr_sc::GetDeadLine(in).error());
  checkMessage(kr_sc::GetTitle(in).error());

  if (auto t = kr_sc::ParseRFC3339(in); t && writable(*t)) {
    check(kr_sc::ParseRFC3339(kr_sc::FormatRFC3339(*t)) == t);
  }
  return 0;
}
