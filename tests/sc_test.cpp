#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <re2/re2.h>

#include "pkg/kr/http.h"
#include "pkg/kr_sc/google.h"
#include "tests/e2e.h"
#include "tests/sc_fake.h"

namespace {

using nlohmann::json;

class ScTest : public ::testing::Test {
 protected:
  std::string korvo() const { return s.home() + "/.korvo"; }
  std::string credentials() const { return korvo() + "/sngc_credentials.json"; }
  std::string tokenFile() const { return korvo() + "/sngc_token.json"; }

  // A client-secret file for the fake and a token file the fake accepts.
  void authorise(const std::string& access = "ya29.already-valid",
                 const std::string& expiry = "2999-01-01T00:00:00Z",
                 const std::string& refresh = "1//already-valid-refresh") {
    s.Write(credentials(), fake.ClientSecretJSON());
    s.Write(tokenFile(), json{{"access_token", access},
                              {"token_type", "Bearer"},
                              {"refresh_token", refresh},
                              {"expiry", expiry}}
                             .dump() +
                             "\n");
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.valid_access.insert("ya29.already-valid");
    fake.valid_refresh.insert("1//already-valid-refresh");
  }

  e2e::RunResult sc(std::map<std::string, std::optional<std::string>> changes = {}) {
    e2e::RunOptions options;
    options.env = fake.Env();
    for (auto& [k, v] : changes) options.env[k] = v;
    return s.Kr({"sc"}, options);
  }

  // A run with the Calendar base, the Notion base and the client file's
  // token_uri set to these ("" keeps the fake's). With another token_uri the
  // access token has expired, so that the run asks there first.
  e2e::RunResult scAgainst(const std::string& calendar, const std::string& notion, const std::string& token_uri,
                           std::map<std::string, std::optional<std::string>> env = {}) {
    authorise("ya29.already-valid", token_uri.empty() ? "2999-01-01T00:00:00Z" : "2000-01-01T00:00:00Z");
    if (!token_uri.empty()) {
      auto secret = json::parse(fake.ClientSecretJSON());
      secret["web"]["token_uri"] = token_uri;
      s.Write(credentials(), secret.dump());
    }
    if (!calendar.empty()) env["KR_CALENDAR_API_URL"] = calendar;
    if (!notion.empty()) env["KR_NOTION_API_URL"] = notion;
    return sc(env);
  }

  // No secret may show in what a user or a log sees.
  void expectNoSecrets(const std::string& text) {
    for (const std::string& secret : {fake.client_secret, fake.code, fake.notion_token,
                                      std::string("ya29."), std::string("1//")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
    }
  }

  e2e::Scratch s;
  e2e::FakeServices fake;
};

TEST_F(ScTest, ClientSecretFileSteps) {
  const std::string fillIn = "Please fill in the " + credentials() + " file and restart the program.";
  const std::string tmpl =
      "{\n  \"web\": {\n    \"client_id\": \"\",\n    \"client_secret\": \"\",\n"
      "    \"redirect_uris\": [\n      \"http://localhost:3000/redirectUrl\"\n    ],\n"
      "    \"auth_uri\": \"https://accounts.google.com/o/oauth2/auth\",\n"
      "    \"token_uri\": \"https://oauth2.googleapis.com/token\"\n  }\n}";

  auto first = sc();
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(e2e::FatalMessage(first.err), fillIn);
  EXPECT_EQ(s.Read(credentials()), tmpl);
  EXPECT_EQ(e2e::Mode(credentials()), 0600);

  auto again = sc();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(e2e::FatalMessage(again.err), fillIn);

  static const struct {
    const char* content;
    const char* message;
  } cases[] = {
      {R"({"other": {"client_id": "x"}})",
       "no credentials found: neither \"web\" nor \"installed\""},
      {R"({"web": {"client_id": "x", "client_secret": "y", "redirect_uris": []}})",
       "missing redirect URL in the client secret file"},
      {R"({"installed": {"client_id": "x", "client_secret": "y"}})",
       "missing redirect URL in the client secret file"},
      {"{\"web\": {\"client_secret\": \"hunter2\" x", "invalid JSON at line 1, column 37"},
  };
  for (const auto& c : cases) {
    s.Write(credentials(), c.content);
    auto r = sc();
    EXPECT_EQ(r.status, 1) << c.content;
    EXPECT_EQ(e2e::FatalMessage(r.err),
              std::string("unable to parse client secret file to config: ") + c.message)
        << c.content;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  }
}

TEST_F(ScTest, SyncAddsEachTaskOnce) {
  authorise();
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/Pay-rent-a1", "Pay rent", "2099-05-01"),
                  e2e::FakeServices::Task("https://www.notion.so/Call-<mum>-b2", "Call <mum> & dad",
                                          "2099-05-02T10:00:00.000+08:00")};
  }
  // A proxy that does not exist: the fakes on the loopback must be reached directly.
  std::map<std::string, std::optional<std::string>> proxies = {
      {"http_proxy", "http://127.0.0.1:9"}, {"https_proxy", "http://127.0.0.1:9"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"ALL_PROXY", "http://127.0.0.1:9"}};

  for (int run = 0; run < 2; run++) {
    auto r = sc(proxies);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    ASSERT_EQ(fake.events.size(), 2u);
    json want = {{"summary", "Pay rent"},
                 {"description", "https://www.notion.so/Pay-rent-a1"},
                 {"start", {{"date", "2099-05-01"}, {"timeZone", "Asia/Shanghai"}}},
                 {"end", {{"date", "2099-05-01"}, {"timeZone", "Asia/Shanghai"}}},
                 {"id", "evt1"},
                 {"status", "confirmed"}};
    EXPECT_EQ(fake.events[0], want);
    // A deadline with a time of day is added on its date.
    EXPECT_EQ(fake.events[1]["summary"], "Call <mum> & dad");
    EXPECT_EQ(fake.events[1]["start"]["date"], "2099-05-02");
    EXPECT_EQ(fake.events[1]["end"]["date"], "2099-05-02");

    ASSERT_FALSE(fake.list_queries.empty());
    EXPECT_TRUE(RE2::FullMatch(
        fake.list_queries[0],
        R"(orderBy=startTime&showDeleted=false&singleEvents=true&timeMin=\d{4}-\d{2}-\d{2}T00%3A00%3A00(Z|%2B\d\d%3A\d\d|-\d\d%3A\d\d))"))
        << fake.list_queries[0];
    EXPECT_EQ(fake.notion_paths[0], "/v1/databases/db-1/query");

    // The description no longer names the page: the task goes in again.
    fake.events[0]["description"] = "moved elsewhere";
  }
  auto r = sc();
  EXPECT_EQ(r.status, 0) << r.err;
  std::lock_guard<std::mutex> lock(fake.mu);
  ASSERT_EQ(fake.events.size(), 3u);
  EXPECT_EQ(fake.events[2]["description"], "https://www.notion.so/Pay-rent-a1");
}

TEST_F(ScTest, ExpiredAccessTokenIsRenewed) {
  authorise("ya29.expired", "2020-01-01T00:00:00.5+08:00");
  std::string before = s.Read(tokenFile());
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/T-c3", "T", "2099-01-01")};
  }
  auto r = sc();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::lock_guard<std::mutex> lock(fake.mu);
  ASSERT_EQ(fake.token_requests.size(), 1u);
  EXPECT_EQ(fake.token_requests[0],
            "grant_type=refresh_token&refresh_token=1%2F%2Falready-valid-refresh&client_id=" +
                kr::QueryEscape(fake.client_id) + "&client_secret=" + kr::QueryEscape(fake.client_secret));
  EXPECT_EQ(fake.events.size(), 1u);
  // The renewed token lives in memory only.
  EXPECT_EQ(s.Read(tokenFile()), before);
}

TEST_F(ScTest, FailuresEndWithOneFatalLine) {
  static const struct {
    const char* name;
    const char* access;  // token file's access token (expired when refresh is used)
    const char* refresh;
    std::map<std::string, std::optional<std::string>> env;
    const char* message;
  } cases[] = {
      {"calendar 401", "ya29.unknown", "", {},
       "unable to retrieve next ten of the user's events: googleapi: Error 401: Invalid Credentials, authError"},
      {"revoked refresh token", "", "1//revoked", {},
       "unable to retrieve next ten of the user's events: oauth2: cannot fetch token: 400 Bad Request: "
       "invalid_grant: Token has been expired or revoked."},
      {"no NOTION_TOKEN", "ya29.already-valid", "", {{"NOTION_TOKEN", std::nullopt}},
       "please set NOTION_TOKEN environment variable"},
      {"empty NOTION_TOKEN", "ya29.already-valid", "", {{"NOTION_TOKEN", ""}},
       "please set NOTION_TOKEN environment variable"},
      {"empty NOTION_CALENDAR_ID", "ya29.already-valid", "", {{"NOTION_CALENDAR_ID", ""}},
       "notion: failed to query database: Invalid request URL. (code: invalid_request_url, status: 400)"},
      {"unknown database", "ya29.already-valid", "", {{"NOTION_CALENDAR_ID", "nope"}},
       "notion: failed to query database: Could not find database with ID: nope. (code: "
       "object_not_found, status: 404)"},
      {"wrong NOTION_TOKEN", "ya29.already-valid", "", {{"NOTION_TOKEN", "secret_other"}},
       "notion: failed to query database: API token is invalid. (code: unauthorized, status: 401)"},
      {"Notion unreachable", "ya29.already-valid", "", {{"KR_NOTION_API_URL", "http://127.0.0.1:9"}},
       "notion: failed to make HTTP request: POST http://127.0.0.1:9/v1/databases/db-1/query: "},
  };
  for (const auto& c : cases) {
    authorise(c.access, std::string(c.refresh).empty() ? "2999-01-01T00:00:00Z" : "2000-01-01T00:00:00Z",
              c.refresh);
    auto r = sc(c.env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    std::string got = e2e::FatalMessage(r.err);
    if (std::string(c.name) == "Notion unreachable") {
      // The reason is libcurl's own wording, which differs between versions.
      got = got.substr(0, std::string(c.message).size());
    }
    EXPECT_EQ(got, c.message) << c.name;
    expectNoSecrets(r.out + r.err);
  }
}

TEST_F(ScTest, UndecodableTaskIsFatal) {
  authorise();
  json noTitle = e2e::FakeServices::Task("https://www.notion.so/X-d4", "", "2099-01-01");
  noTitle["properties"]["任务"]["title"] = json::array();
  json noDate = e2e::FakeServices::Task("https://www.notion.so/Y-e5", "Y", "2099-01-01");
  noDate["properties"]["截止日期"]["date"] = nullptr;
  json noName = e2e::FakeServices::Task("https://www.notion.so/W-c3", "W", "2099-01-01");
  noName["properties"].erase("任务");
  json noProps = e2e::FakeServices::Task("https://www.notion.so/Z-f6", "Z", "2099-01-01");
  noProps.erase("properties");
  static const struct {
    const json* task;
    const char* message;
  } cases[] = {
      {&noTitle, "task https://www.notion.so/X-d4: the task has no name"},
      {&noDate, "task https://www.notion.so/Y-e5: the deadline has no date"},
      {&noName, "task https://www.notion.so/W-c3: the task name is missing"},
      {&noProps, "unable to decode the properties of https://www.notion.so/Z-f6: not a JSON object"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.tasks = {*c.task};
    }
    auto r = sc();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(e2e::FatalMessage(r.err), c.message);
  }
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_TRUE(fake.events.empty());
}

TEST_F(ScTest, EveryPageIsRead) {
  authorise();
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    for (int i = 1; i <= 5; i++) {
      std::string n = std::to_string(i);
      fake.tasks.push_back(e2e::FakeServices::Task("https://www.notion.so/T-" + n, "T" + n, "2099-05-0" + n));
    }
    fake.calendar_page_size = 2;
    fake.notion_page_size = 2;
  }
  // Read one page only, the calendar would grow by the tasks it cannot see on every run.
  for (int run = 0; run < 3; run++) {
    auto r = sc();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  std::lock_guard<std::mutex> lock(fake.mu);
  ASSERT_EQ(fake.events.size(), 5u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(fake.events[i]["description"], "https://www.notion.so/T-" + std::to_string(i + 1));
  }
  // One page of an empty calendar, then twice three pages of five events,
  // each asked with the first one's parameters.
  ASSERT_EQ(fake.list_queries.size(), 1u + 3u + 3u);
  const std::string first = fake.list_queries[4];
  EXPECT_EQ(first.find("pageToken"), std::string::npos);
  EXPECT_EQ(fake.list_queries[5], first + "&pageToken=p2");
  EXPECT_EQ(fake.list_queries[6], first + "&pageToken=p4");
  EXPECT_EQ(fake.notion_bodies.size(), 3u * 3u);
}

TEST_F(ScTest, RepeatedPageTokenIsFatal) {
  static const struct {
    const char* name;
    bool calendar;  // whose next page repeats
    const char* message;
  } cases[] = {
      {"calendar", true, "unable to retrieve next ten of the user's events: page 2 repeats an earlier nextPageToken"},
      {"notion", false, "notion: failed to query database: page 2 repeats an earlier next_cursor"},
  };
  authorise();
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    for (const char* url : {"https://www.notion.so/A-1", "https://www.notion.so/B-2", "https://www.notion.so/C-3"}) {
      fake.tasks.push_back(e2e::FakeServices::Task(url, "x", "2099-05-01"));
      fake.events.push_back({{"id", url}, {"summary", "x"}, {"description", "elsewhere"}});
    }
    fake.calendar_page_size = 1;
    fake.notion_page_size = 1;
  }
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.repeat_page_token = c.calendar;
      fake.repeat_cursor = !c.calendar;
    }
    auto r = sc();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(e2e::FatalMessage(r.err), c.message) << c.name;
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_EQ(fake.inserts, 0) << c.name;
  }
}

TEST_F(ScTest, SilentServiceTimesOut) {
  e2e::SilentServer silent;
  const std::string quiet = "127.0.0.1:" + std::to_string(silent.port());
  const std::map<std::string, std::optional<std::string>> limits = {{"KR_CONNECT_TIMEOUT", "1"},
                                                                   {"KR_STALL_TIMEOUT", "2"}};
  const struct {
    const char* name;
    std::string calendar, notion, token_uri;  // "" keeps the fake
    std::string message;
  } cases[] = {
      {"calendar answers nothing", "http://" + quiet + "/calendar/v3", "", "",
       "unable to retrieve next ten of the user's events: GET http://" + quiet +
           "/calendar/v3/calendars/primary/events?orderBy=startTime&showDeleted=false&singleEvents=true&timeMin="},
      {"notion answers nothing", "", "http://" + quiet, "",
       "notion: failed to make HTTP request: POST http://" + quiet + "/v1/databases/db-1/query: timed out after 2 s"},
      {"token endpoint answers nothing", "", "", "http://" + quiet + "/token",
       "unable to retrieve next ten of the user's events: oauth2: cannot fetch token: POST http://" + quiet +
           "/token: timed out after 2 s"},
      // A TLS handshake never answered is the connection's limit.
      {"notion never shakes hands", "", "https://" + quiet, "",
       "notion: failed to make HTTP request: POST https://" + quiet + "/v1/databases/db-1/query: timed out after 1 s"},
  };
  for (const auto& c : cases) {
    auto r = scAgainst(c.calendar, c.notion, c.token_uri, limits);
    EXPECT_EQ(r.status, 1) << c.name;
    std::string got = e2e::FatalMessage(r.err);
    if (c.calendar.empty()) {
      EXPECT_EQ(got, c.message) << c.name;
    } else {
      // The query's time of day is today's.
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.name << ": " << got;
      EXPECT_TRUE(got.ends_with(": timed out after 2 s")) << c.name << ": " << got;
    }
  }
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_EQ(fake.inserts, 0);
}

TEST_F(ScTest, SlowButMovingAnswerIsWaitedFor) {
  authorise();
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/A-1", "A", "2099-05-01")};
    fake.events = {{{"id", "e0"}, {"summary", "old"}, {"description", "a calendar entry of some length"}}};
    // Ten pieces 300 ms apart: longer in all than the stall limit.
    fake.list_drip_ms = 300;
  }
  auto r = sc({{"KR_STALL_TIMEOUT", "2"}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_EQ(fake.events.size(), 2u);
}

TEST_F(ScTest, BadTimeLimitSettingIsFatal) {
  static const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"KR_STALL_TIMEOUT", "0"},   {"KR_STALL_TIMEOUT", "1m"},     {"KR_CONNECT_TIMEOUT", "-5"},
      {"KR_CONNECT_TIMEOUT", "86401"}, {"KR_STALL_TIMEOUT", "99999999999999999999"}, {"KR_STALL_TIMEOUT", " 5"},
  };
  authorise();
  for (const auto& c : cases) {
    auto r = sc({{c.name, c.value}});
    EXPECT_EQ(r.status, 1) << c.name << "=" << c.value;
    EXPECT_EQ(e2e::FatalMessage(r.err), std::string(c.name) + " must be a whole number of seconds from 1 to 86400, not \"" +
                                            c.value + "\"");
  }
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_TRUE(fake.list_queries.empty());
}

TEST_F(ScTest, DeepNestingIsFatal) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string tooDeep = "JSON nested deeper than 128 levels";
  const struct {
    const char* name;
    std::string e2e::FakeServices::*answer;  // nullptr: the client-secret file
    bool expired;                       // the token needs renewing
    std::string message;
  } cases[] = {
      {"notion property", &e2e::FakeServices::raw_query_answer, false,
       "notion: failed to parse HTTP response: " + tooDeep},
      {"calendar list", &e2e::FakeServices::raw_list_answer, false,
       "unable to retrieve next ten of the user's events: " + tooDeep},
      {"token answer", &e2e::FakeServices::raw_token_answer, true,
       "unable to retrieve next ten of the user's events: oauth2: cannot parse json: " + tooDeep},
      {"client secret file", nullptr, false, "unable to parse client secret file to config: " + tooDeep},
  };
  for (const auto& c : cases) {
    authorise("ya29.already-valid", c.expired ? "2000-01-01T00:00:00Z" : "2999-01-01T00:00:00Z");
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.raw_query_answer = fake.raw_list_answer = fake.raw_token_answer = "";
      if (c.answer == &e2e::FakeServices::raw_query_answer) {
        // The property value that used to overflow the stack.
        fake.raw_query_answer = R"({"object":"list","results":[{"object":"page","id":"d1","url":"https://www.notion.so/D-1",)"
                                R"("properties":{"截止日期":)" + deep + R"(}}],"next_cursor":null,"has_more":false})";
      } else if (c.answer != nullptr) {
        fake.*c.answer = R"({"items":)" + deep + "}";
      }
    }
    if (c.answer == nullptr) s.Write(credentials(), R"({"web":)" + deep + "}");
    auto r = sc();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(e2e::FatalMessage(r.err), c.message) << c.name;
  }
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_EQ(fake.inserts, 0);
}

TEST_F(ScTest, AddressesShowNoUserInfo) {
  const std::string who = "kr-user:hunter2@";
  const struct {
    const char* name;
    std::string calendar, notion, token_uri;  // "" keeps the fake
    std::string message;                      // the start of the fatal message
  } cases[] = {
      {"Calendar base", "http://" + who + "127.0.0.1:9/calendar/v3", "", "",
       "unable to retrieve next ten of the user's events: GET http://127.0.0.1:9/calendar/v3/calendars/primary/events?"},
      {"Notion base", "", "http://" + who + "127.0.0.1:9", "",
       "notion: failed to make HTTP request: POST http://127.0.0.1:9/v1/databases/db-1/query: "},
      {"token_uri", "", "", "http://" + who + "127.0.0.1:9/token",
       "unable to retrieve next ten of the user's events: oauth2: cannot fetch token: POST http://127.0.0.1:9/token: "},
      {"task address", "", "", "", "task https://www.notion.so/X-d4: the task has no name"},
  };
  authorise();
  json nameless = e2e::FakeServices::Task("https://" + who + "www.notion.so/X-d4", "", "2099-01-01");
  nameless["properties"]["任务"]["title"] = json::array();
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = {nameless};
  }
  for (const auto& c : cases) {
    auto r = scAgainst(c.calendar, c.notion, c.token_uri);
    EXPECT_EQ(r.status, 1) << c.name;
    std::string got = e2e::FatalMessage(r.err);
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.name << ": " << got;
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << c.name << ": " << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("kr-user"), std::string::npos) << c.name << ": " << r.out << r.err;
  }
}

TEST_F(ScTest, UnwritableTokenPathFailsBeforeConsent) {
  s.Write(credentials(), fake.ClientSecretJSON());
  mkdir(tokenFile().c_str(), 0755);
  s.Write(tokenFile() + "/keep", "mine");
  auto r = sc();
  EXPECT_EQ(r.status, 1);
  // No consent address: the user is not sent to the browser for nothing.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::FatalMessage(r.err), "Unable to cache oauth token: " + tokenFile() + ": not a regular file");
  EXPECT_EQ(e2e::Mode(tokenFile()), 0755);
  EXPECT_EQ(s.Read(tokenFile() + "/keep"), "mine");
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_TRUE(fake.token_requests.empty());
}

TEST_F(ScTest, DryRunAddsNothing) {
  authorise();
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/A-a1", "Copied before", "2099-05-01"),
                  e2e::FakeServices::Task("https://www.notion.so/B-b2", "Pay rent", "2099-05-02"),
                  e2e::FakeServices::Task("https://kr-user:hunter2@www.notion.so/C-c3", "Call\nmum",
                                          "2099-05-03T10:00:00.000+08:00")};
    fake.events = {{{"id", "e0"}, {"summary", "Copied before"}, {"description", "https://www.notion.so/A-a1"}}};
  }
  const std::string want =
      "would add: 2099-05-02 Pay rent (https://www.notion.so/B-b2)\n"
      "would add: 2099-05-03 Call mum (https://www.notion.so/C-c3)\n"
      "skipped: 1 already copied\n";
  for (const char* flag : {"--dry-run", "-n"}) {
    e2e::RunOptions options;
    options.env = fake.Env();
    auto r = s.Kr({"sc", flag}, options);
    EXPECT_EQ(r.status, 0) << flag << r.err;
    EXPECT_EQ(r.out, want) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_EQ(fake.inserts, 0);
    EXPECT_EQ(fake.events.size(), 1u);
  }
  // The same run without the flag adds them, silently.
  auto r = sc();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::lock_guard<std::mutex> lock(fake.mu);
  ASSERT_EQ(fake.events.size(), 3u);
  EXPECT_EQ(fake.events[2]["description"], "https://kr-user:hunter2@www.notion.so/C-c3");
}

// The consent flow listens on port 3000: these tests never run at the same time.
class Port3000ScTest : public ScTest {
 protected:
  // Starts `kr sc` against the fake, killed after timeout_seconds.
  std::unique_ptr<e2e::Process> startSc(int timeout_seconds = e2e::RunOptions().timeout_seconds) {
    e2e::RunOptions options;
    options.env = fake.Env();
    options.timeout_seconds = timeout_seconds;
    return s.StartKr({"sc"}, options);
  }

  // Acts as the browser: reads the printed address, checks it and returns
  // its parameters.
  std::map<std::string, std::string> consentAddress(e2e::Process& kr) {
    const std::string prompt =
        "Go to the following link in your browser then type the authorization code: \n";
    // The prompt and the address come in one write.
    EXPECT_TRUE(kr.WaitForOutput(prompt)) << kr.Out() << kr.Err();
    std::string out = kr.Out();
    size_t start = out.find(prompt) + prompt.size();
    std::string url = out.substr(start, out.find('\n', start) - start);
    std::map<std::string, std::string> params;
    std::string query = url.substr(url.find('?') + 1);
    for (size_t i = 0; i <= query.size();) {
      size_t amp = query.find('&', i);
      if (amp == std::string::npos) amp = query.size();
      std::string kv = query.substr(i, amp - i);
      size_t eq = kv.find('=');
      params[kv.substr(0, eq)] = kr::QueryUnescape(kv.substr(eq + 1));
      i = amp + 1;
    }
    EXPECT_EQ(url.substr(0, url.find('?')), fake.base() + "/auth");
    EXPECT_EQ(params["response_type"], "code");
    EXPECT_EQ(params["client_id"], fake.client_id);
    EXPECT_EQ(params["redirect_uri"], "http://localhost:3000/redirectUrl");
    EXPECT_EQ(params["scope"], "https://www.googleapis.com/auth/calendar.events");
    EXPECT_EQ(params["access_type"], "offline");
    EXPECT_TRUE(RE2::FullMatch(params["state"], "[A-Za-z0-9_-]{22,}")) << params["state"];
    return params;
  }

  // The browser's redirect to the listener.
  httplib::Result redirect(const std::string& query, const std::string& path = "/redirectUrl") {
    httplib::Client browser("127.0.0.1", 3000);
    return browser.Get(path + query);
  }
};

TEST_F(Port3000ScTest, ConsentFlowWritesTokenFile) {
  s.Write(credentials(), fake.ClientSecretJSON("installed"));
  // Something that is not a token: consent again, then overwritten, 0600.
  s.Write(tokenFile(), "not json");
  chmod(tokenFile().c_str(), 0644);
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/A-a1", "A", "2099-01-01")};
  }
  auto kr = startSc();
  auto params = consentAddress(*kr);

  static const char* refused[] = {"?state=wrong&code=stolen", "?code=stolen", ""};
  for (const char* query : refused) {
    auto res = redirect(query);
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_EQ(res->body.find("stolen"), std::string::npos);
  }
  EXPECT_EQ(kr->Wait(0), -1) << "the flow must keep waiting";
  auto other = redirect("?state=" + kr::QueryEscape(params["state"]), "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  auto ok = redirect("?state=" + kr::QueryEscape(params["state"]) + "&code=" +
                     kr::QueryEscape(fake.code) + "&scope=x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "Success! You can close this window now.");
  EXPECT_EQ(kr->Wait(), 0) << kr->Err();
  EXPECT_EQ(kr->Err(), "");
  EXPECT_NE(kr->Out().find("Saving credential file to: " + tokenFile() + "\n"), std::string::npos);
  expectNoSecrets(kr->Out() + kr->Err());

  EXPECT_EQ(e2e::Mode(tokenFile()), 0600);
  std::string token = s.Read(tokenFile());
  EXPECT_TRUE(RE2::FullMatch(
      token, (R"re(\{"access_token":"ya29\.fake-access-1","token_type":"Bearer",)re"
                        R"re("refresh_token":"1//fake-refresh-1",)re"
                        R"re("expiry":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)"\}\n)re")))
      << token;
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_EQ(fake.events.size(), 1u);
  }

  // The saved token serves the next run without consent.
  auto again = sc();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(s.Read(tokenFile()), token);
}

TEST_F(Port3000ScTest, RefusedConsentEndsWithoutExchange) {
  s.Write(credentials(), fake.ClientSecretJSON());
  auto kr = startSc();
  auto params = consentAddress(*kr);
  // The user pressed "Cancel"; a stray line break in the reason stays out
  // of the one-line message.
  auto res = redirect("?error=access_denied%0A&state=" + kr::QueryEscape(params["state"]));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "Authorization was not granted. You can close this window now.");
  EXPECT_EQ(kr->Wait(), 1);
  EXPECT_EQ(e2e::FatalMessage(kr->Err()),
            "Unable to retrieve token from web: consent was refused in the browser: access_denied");
  expectNoSecrets(kr->Out() + kr->Err());
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_TRUE(fake.token_requests.empty()) << "the client secret was sent for nothing";
  EXPECT_EQ(e2e::Mode(tokenFile()), -1);
}

TEST_F(Port3000ScTest, SlowConnectionsDoNotDelayTheRedirect) {
  s.Write(credentials(), fake.ClientSecretJSON());
  auto kr = startSc();
  auto params = consentAddress(*kr);

  // Connections that send nothing, and ones that send their headers a line
  // a second, as a port scanner or a stuck tab might.
  std::vector<int> idle, slow;
  for (int i = 0; i < 40; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    (i % 2 == 0 ? idle : slow).push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    for (int line = 0; !done; line++) {
      for (int fd : slow) {
        std::string text = line == 0 ? "GET /redirectUrl HTTP/1.1\r\n" : "X-Line: " + std::to_string(line) + "\r\n";
        send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      }
      for (int i = 0; i < 10 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // A bounded wait, so that a starved listener fails here instead of hanging.
  httplib::Client browser("127.0.0.1", 3000);
  browser.set_connection_timeout(5);
  browser.set_read_timeout(5);
  auto ok = browser.Get("/redirectUrl?state=" + kr::QueryEscape(params["state"]) + "&code=" +
                        kr::QueryEscape(fake.code));
  done = true;
  drip.join();
  ASSERT_TRUE(ok) << httplib::to_string(ok.error());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "Success! You can close this window now.");
  // The flow goes on while those connections are still open.
  EXPECT_EQ(kr->Wait(), 0) << kr->Err();
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
  EXPECT_EQ(kr->Err(), "");
  EXPECT_EQ(e2e::Mode(tokenFile()), 0600);
}

TEST_F(Port3000ScTest, TakenPortIsFatal) {
  s.Write(credentials(), fake.ClientSecretJSON());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto r = sc();
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::FatalMessage(r.err), "listen tcp 127.0.0.1:3000: bind: Address already in use");
}

TEST_F(Port3000ScTest, HugeExpiresInStillReadsBack) {
  s.Write(credentials(), fake.ClientSecretJSON());
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/A-a1", "A", "2099-01-01")};
  }
  for (const char* expires_in : {"9223372036854775807", "1e300", "\"99999999999999999999\""}) {
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.expires_in = json::parse(expires_in);
    }
    unlink(tokenFile().c_str());
    // Runs are bounded: a token file that did not read back would start
    // consent again and wait.
    auto kr = startSc(30);
    auto params = consentAddress(*kr);
    auto ok = redirect("?state=" + kr::QueryEscape(params["state"]) + "&code=" + kr::QueryEscape(fake.code));
    ASSERT_TRUE(ok) << expires_in;
    EXPECT_EQ(kr->Wait(), 0) << expires_in << kr->Err();

    // A year from now at most, in a file that reads back.
    auto token = kr_sc::DecodeToken(s.Read(tokenFile()));
    ASSERT_TRUE(token.ok()) << expires_in << ": " << s.Read(tokenFile());
    ASSERT_TRUE(token->expiry) << expires_in;
    kr_sc::Time yearOn = kr_sc::AddSeconds(kr_sc::Now(), kr_sc::kMaxTokenLifetime);
    EXPECT_LE(*token->expiry, yearOn) << expires_in;
    EXPECT_GE(*token->expiry, kr_sc::AddSeconds(yearOn, -600)) << expires_in;
    auto again = startSc(30);
    EXPECT_EQ(again->Wait(), 0) << expires_in << again->Err();
    EXPECT_EQ(again->Out(), "") << expires_in;
  }
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_EQ(fake.events.size(), 1u);
  EXPECT_EQ(fake.token_requests.size(), 3u);
}

}  // namespace
