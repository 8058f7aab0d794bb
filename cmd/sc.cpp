#include <cstdlib>
#include <set>

#include "cmd/cmd.h"
#include "pkg/kr/http.h"
#include "pkg/kr/kr.h"
#include "pkg/kr_sc/google.h"
#include "pkg/kr_sc/jsontext.h"
#include "pkg/kr_sc/notion.h"

namespace cmd {

bool scDryRun = false;

namespace {

void runSc(cli::Command&, const std::vector<std::string>&) {
  // Checked before the Google side starts, so that nobody goes through
  // consent in the browser only to hear that the Notion token is missing.
  auto notion = kr_sc::NewNotionClient();
  if (!notion.ok()) kr::Fatal(notion.error().message());
  auto srv = kr_sc::NewGoogleService(Out());
  if (!srv.ok()) kr::Fatal(srv.error().message());
  auto events = srv->ListEventByAfterTodayEvent();
  if (!events.ok()) kr::Fatal(events.error().message());

  const char* database = std::getenv("NOTION_CALENDAR_ID");
  auto tasks = notion->GetCalendar(database == nullptr ? "" : database);
  if (!tasks.ok()) kr::Fatal(tasks.error().message());

  int skipped = 0;
  int refused = 0;
  // The addresses this run added: a task that comes twice (two results,
  // or two pages of the answer) becomes one event.
  std::set<std::string> added;
  for (const auto& page : tasks->results) {
    if (added.count(page.url) != 0 || kr_sc::isExistInsert(*events, page.url)) {
      skipped++;
      continue;
    }
    // The address came from outside: shown on one line, without user information.
    const std::string shownURL = kr_sc::OneLine(kr::WithoutUserInfo(page.url));
    auto props = kr_sc::PropertyValues(page);
    if (!props.ok()) kr::Fatal(props.error().message());
    auto deadline = kr_sc::GetDeadLine((*props)[kr_sc::kDeadlineProperty]);
    if (!deadline.ok()) kr::Fatal("task " + shownURL + ": " + deadline.error().message());
    auto name = kr_sc::GetTitle((*props)[kr_sc::kTaskProperty]);
    if (!name.ok()) kr::Fatal("task " + shownURL + ": " + name.error().message());
    // An all-day event takes a date: a deadline with a time of day goes in
    // on its date. One the calendar would refuse is reported here, and
    // holds up no other task.
    auto day = kr_sc::AllDayDate(*deadline);
    if (!day) {
      kr::Log("task " + kr::Quote(*name) + " (" + shownURL + ") not added: its deadline " + kr::Quote(*deadline) +
              " is not a date (YYYY-MM-DD or an RFC 3339 date-time)");
      refused++;
      continue;
    }
    if (scDryRun) {
      // The line is for a terminal: what came from outside stays on it.
      println("would add: " + kr_sc::OneLine(*day + " " + *name) + " (" + shownURL + ")");
    } else {
      kr_sc::GEvent event{
          .Summary = *name,
          .Description = page.url,
          .StartDate = *day,
          .EndDate = *day,
      };
      if (kr::Error err = srv->InsertEvent(event)) kr::Fatal(err.message());
    }
    added.insert(page.url);
  }
  if (scDryRun) println("skipped: " + std::to_string(skipped) + " already copied");
  if (refused == 1) kr::Fatal("1 task was not added: its deadline is not a date");
  if (refused > 1) kr::Fatal(std::to_string(refused) + " tasks were not added: their deadlines are not dates");
}

}  // namespace

cli::Command ngc{
    .use = "sc",
    .short_desc = "sync notion calendar to google calendar",
    .long_desc =
        "Sync notion calendar to google calendar: copy the tasks of a Notion\n"
        "database that are due today or later into the primary Google Calendar,\n"
        "one all-day event per task, skipping tasks an earlier run copied.\n"
        "\n"
        "Environment:\n"
        "  NOTION_TOKEN         the Notion integration's token (required)\n"
        "  NOTION_CALENDAR_ID   the database to read\n"
        "  KR_CALENDAR_API_URL, KR_NOTION_API_URL\n"
        "                       other API bases (a gateway, a test fake)\n"
        "  KR_CONNECT_TIMEOUT, KR_STALL_TIMEOUT\n"
        "                       time limits of each request in seconds (30, 60)\n"
        "\n"
        "Files: ~/.korvo/sngc_credentials.json (the Google OAuth client; the first\n"
        "run writes a template to fill in) and ~/.korvo/sngc_token.json (the token\n"
        "the browser consent gives, asked for once). Nothing is printed on\n"
        "success; a failure is one dated line on standard error, exit status 1.",
    .example = "export NOTION_TOKEN=secret_...\n"
               "export NOTION_CALENDAR_ID=2c5a...\n"
               "kr sc --dry-run     # what would be added\n"
               "kr sc",
    .flags = {cli::BoolFlag(&scDryRun, "dry-run", 'n', false,
                            "print the tasks that would be added, add nothing")},
    .run = runSc,
};

}  // namespace cmd
