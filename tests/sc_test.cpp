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

  // What the line that ends a run with a sign-in that no longer works adds.
  std::string signInAgain() const { return ": delete " + tokenFile() + " and run kr sc again to sign in"; }

  void setTasks(std::vector<json> tasks) {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.tasks = std::move(tasks);
  }

  // The calendar's event descriptions, in order.
  std::vector<std::string> descriptions() {
    std::lock_guard<std::mutex> lock(fake.mu);
    std::vector<std::string> out;
    for (const auto& e : fake.events) out.push_back(e.value("description", ""));
    return out;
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

  // The template is a new file: a link left at its name is not written
  // through.
  ::unlink(credentials().c_str());
  ASSERT_EQ(::symlink((s.root() + "/elsewhere").c_str(), credentials().c_str()), 0);
  auto linked = sc();
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(e2e::FatalMessage(linked.err),
            "unable to write client secret template: create " + credentials() + ": File exists");
  EXPECT_NE(::access((s.root() + "/elsewhere").c_str(), F_OK), 0);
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
    bool sign_in_again = false;  // the line ends with what to do
  } cases[] = {
      {"calendar 401 without a refresh token", "ya29.unknown", "", {},
       "unable to retrieve next ten of the user's events: googleapi: Error 401: Invalid Credentials, authError",
       true},
      {"revoked refresh token", "", "1//revoked", {},
       "unable to retrieve next ten of the user's events: oauth2: cannot fetch token: 400 Bad Request: "
       "invalid_grant: Token has been expired or revoked.",
       true},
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
    EXPECT_EQ(got, c.message + (c.sign_in_again ? signInAgain() : "")) << c.name;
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
  static const struct {
    const json* task;
    const char* message;
  } cases[] = {
      {&noTitle, "task https://www.notion.so/X-d4: the task has no name"},
      {&noDate, "task https://www.notion.so/Y-e5: the deadline has no date"},
      {&noName, "task https://www.notion.so/W-c3: the task name is missing"},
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
      {"KR_CONSENT_TIMEOUT", "0"}, {"KR_CONSENT_TIMEOUT", "5m"},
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
  // No token, and none could be kept: a link into a folder that is not there.
  ASSERT_EQ(symlink("no/such/folder/token.json", tokenFile().c_str()), 0);
  auto r = sc();
  EXPECT_EQ(r.status, 1);
  // No consent address: the user is not sent to the browser for nothing.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::FatalMessage(r.err), "Unable to cache oauth token: open " + tokenFile() + ": No such file or directory");
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_TRUE(fake.token_requests.empty());
}

TEST_F(ScTest, BrokenTokenFileIsReportedFirst) {
  // No client-secret file either: the token file is looked at before
  // anything else, the template is not written and nobody is asked.
  const std::string notJSON = "unable to read token file: the token file is not JSON";
  const struct {
    const char* name;
    const char* content;  // nullptr: a folder, "fifo": a FIFO
    std::string message;  // before the advice to sign in again, if any
    bool sign_in_again;
  } cases[] = {
      {"not JSON", "not json", notJSON, true},
      {"half a token", R"({"access_token":"ya29.a","expiry")", notJSON, true},
      {"wrong type", R"({"access_token":5})", "unable to read token file: \"access_token\" is not a string", true},
      {"no token", R"({"expiry":"0001-01-01T00:00:00Z"})", "unable to read token file: the token file holds no token",
       true},
      {"line break in the token", "{\"access_token\":\"ya29.a\\r\\nX-Evil: 1\"}",
       "unable to read token file: \"access_token\" holds control characters or spaces", true},
      {"a folder", nullptr, "unable to read token file: " + tokenFile() + ": not a regular file", false},
      {"a FIFO", "fifo", "unable to read token file: " + tokenFile() + ": not a regular file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = c.content == nullptr ? "" : c.content;
    if (c.content == nullptr) {
      ASSERT_EQ(mkdir(tokenFile().c_str(), 0700), 0);
    } else if (content == "fifo") {
      ASSERT_EQ(mkfifo(tokenFile().c_str(), 0600), 0);
    } else {
      s.Write(tokenFile(), content);
    }
    auto r = sc();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::FatalMessage(r.err), c.message + (c.sign_in_again ? signInAgain() : ""));
    EXPECT_EQ(e2e::Mode(credentials()), -1);
    if (c.content != nullptr && content != "fifo") {
      EXPECT_EQ(s.Read(tokenFile()), content);
    }
    if (c.content == nullptr) {
      rmdir(tokenFile().c_str());
    } else {
      unlink(tokenFile().c_str());
    }
  }
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_TRUE(fake.requests.empty());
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

// The messages of err's lines, each "YYYY/MM/DD HH:MM:SS message".
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> out;
  for (size_t start = 0; start < err.size();) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    out.push_back(e2e::FatalMessage(err.substr(start, end - start)));
    start = end;
  }
  return out;
}

TEST_F(ScTest, TaskListedTwiceBecomesOneEvent) {
  authorise();
  auto task = [](const char* id) {
    return e2e::FakeServices::Task(std::string("https://www.notion.so/T-") + id, id, "2099-05-01");
  };
  // Pages of two: [a a] [b c] [a].
  setTasks({task("a"), task("a"), task("b"), task("c"), task("a")});
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.notion_page_size = 2;
  }
  e2e::RunOptions options;
  options.env = fake.Env();
  auto dry = s.Kr({"sc", "-n"}, options);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "would add: 2099-05-01 a (https://www.notion.so/T-a)\n"
            "would add: 2099-05-01 b (https://www.notion.so/T-b)\n"
            "would add: 2099-05-01 c (https://www.notion.so/T-c)\n"
            "skipped: 2 already copied\n");
  for (int run = 0; run < 2; run++) {
    auto r = sc();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"https://www.notion.so/T-a", "https://www.notion.so/T-b",
                                                      "https://www.notion.so/T-c"}));
}

TEST_F(ScTest, AnswerOfAnotherShapeEndsTheRun) {
  const std::string list = "unable to retrieve next ten of the user's events: Google Calendar answer";
  const std::string query = "notion: failed to parse HTTP response: Notion answer";
  const std::string token = "unable to retrieve next ten of the user's events: oauth2: server response's ";
  const std::string page = R"({"object":"page","id":"p1","url":"https://www.notion.so/A-1","properties":{}})";
  const struct {
    const char* name;
    std::string e2e::FakeServices::*answer;
    std::string body;
    std::string message;
  } cases[] = {
      // Read as an empty calendar, these would have the copied task added again.
      {"items an object", &e2e::FakeServices::raw_list_answer,
       R"({"kind":"calendar#events","items":{"0":{"description":"https://www.notion.so/A-1"}}})",
       list + ": \"items\" is not an array"},
      {"no items", &e2e::FakeServices::raw_list_answer, R"({"kind":"calendar#events"})",
       list + ": \"items\" is not an array"},
      {"an item not an object", &e2e::FakeServices::raw_list_answer, R"({"items":[{"description":"x"},"e1"]})",
       list + ": \"items[1]\" is not an object"},
      {"description a number", &e2e::FakeServices::raw_list_answer, R"({"items":[{"description":7}]})",
       list + ": \"items[0].description\" is not a string"},
      {"nextPageToken a number", &e2e::FakeServices::raw_list_answer, R"({"items":[],"nextPageToken":2})",
       list + ": \"nextPageToken\" is not a string"},
      {"calendar answer a list", &e2e::FakeServices::raw_list_answer, "[]", list + " is not a JSON object"},
      // Read as the last page, these would leave tasks out.
      {"has_more a string", &e2e::FakeServices::raw_query_answer,
       R"({"results":[],"next_cursor":"c1","has_more":"true"})", query + ": \"has_more\" is not a boolean"},
      {"no has_more", &e2e::FakeServices::raw_query_answer, R"({"results":[],"next_cursor":null})",
       query + ": \"has_more\" is not a boolean"},
      {"results an object", &e2e::FakeServices::raw_query_answer,
       R"({"results":{"0":)" + page + R"(},"next_cursor":null,"has_more":false})", query + ": \"results\" is not an array"},
      {"next_cursor a number", &e2e::FakeServices::raw_query_answer,
       R"({"results":[],"next_cursor":7,"has_more":true})", query + ": \"next_cursor\" is not a string or null"},
      {"url a number", &e2e::FakeServices::raw_query_answer,
       R"({"results":[{"url":5,"properties":{}}],"next_cursor":null,"has_more":false})",
       query + ": \"results[0].url\" is not a string"},
      {"no url", &e2e::FakeServices::raw_query_answer,
       R"({"results":[)" + page + R"(,{"properties":{}}],"next_cursor":null,"has_more":false})",
       query + ": \"results[1].url\" is not a string"},
      {"empty url", &e2e::FakeServices::raw_query_answer,
       R"({"results":[{"url":"","properties":{}}],"next_cursor":null,"has_more":false})",
       query + ": \"results[0].url\" is empty"},
      {"properties a list", &e2e::FakeServices::raw_query_answer,
       R"({"results":[{"url":"https://www.notion.so/A-1","properties":[]}],"next_cursor":null,"has_more":false})",
       query + ": \"results[0].properties\" is not an object"},
      {"no properties", &e2e::FakeServices::raw_query_answer,
       R"({"results":[{"url":"https://www.notion.so/A-1"}],"next_cursor":null,"has_more":false})",
       query + ": \"results[0].properties\" is not an object"},
      // A value that would end the Authorization header and start another.
      {"line break in the access token", &e2e::FakeServices::raw_token_answer,
       R"({"access_token":"ya29.a\r\nX-Evil: 1","expires_in":3599,"token_type":"Bearer"})",
       token + "\"access_token\" holds control characters or spaces"},
      {"space in the token type", &e2e::FakeServices::raw_token_answer,
       R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer X-Evil: 1"})",
       token + "\"token_type\" holds control characters or spaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is renewed first when the row is about the token answer.
    bool renew = c.answer == &e2e::FakeServices::raw_token_answer;
    authorise("ya29.already-valid", renew ? "2000-01-01T00:00:00Z" : "2999-01-01T00:00:00Z");
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.raw_list_answer = fake.raw_query_answer = fake.raw_token_answer = "";
      fake.*c.answer = c.body;
      fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/A-1", "A", "2099-05-01")};
      fake.events = {{{"id", "e1"}, {"summary", "A"}, {"description", "https://www.notion.so/A-1"}}};
      fake.list_queries.clear();
    }
    auto r = sc();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::FatalMessage(r.err), c.message);
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_EQ(fake.inserts, 0);
    if (renew) {
      EXPECT_TRUE(fake.list_queries.empty()) << "a request went out with the refused token";
    }
  }
}

TEST_F(ScTest, RefusedAccessTokenIsRenewedOnce) {
  // Refused although not expired (revoked, say): renewed, kept, and the
  // call repeated.
  authorise("ya29.revoked");
  std::string before = s.Read(tokenFile());
  setTasks({e2e::FakeServices::Task("https://www.notion.so/A-1", "A", "2099-05-01")});
  auto r = sc();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(descriptions(), std::vector<std::string>{"https://www.notion.so/A-1"});
  auto saved = kr_sc::DecodeToken(s.Read(tokenFile()));
  ASSERT_TRUE(saved.ok()) << s.Read(tokenFile());
  EXPECT_EQ(saved->access_token, "ya29.fake-access-1");
  EXPECT_EQ(saved->refresh_token, "1//already-valid-refresh");
  EXPECT_EQ(e2e::Mode(tokenFile()), 0600);
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_EQ(fake.token_requests.size(), 1u);
    // The next run starts with the kept token.
    fake.list_queries.clear();
  }
  r = sc();
  EXPECT_EQ(r.status, 0) << r.err;
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_EQ(fake.token_requests.size(), 1u);
    EXPECT_EQ(fake.list_queries.size(), 1u);
  }

  // A refusal that renewal does not cure: one renewal, then the line that
  // says what to do.
  s.Write(tokenFile(), before);
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.refuse_access = true;
  }
  r = sc();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::FatalMessage(r.err), "unable to retrieve next ten of the user's events: googleapi: Error 401: "
                                      "Invalid Credentials, authError" + signInAgain());
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_EQ(fake.token_requests.size(), 2u);
  EXPECT_EQ(fake.events.size(), 1u);
}

TEST_F(ScTest, InvalidDeadlinesAreReportedAndOthersAdded) {
  authorise();
  setTasks({e2e::FakeServices::Task("https://www.notion.so/A-1", "Pay rent", "2099-05-01"),
            e2e::FakeServices::Task("https://www.notion.so/B-2", "Slash", "2099/01/01"),
            e2e::FakeServices::Task("https://www.notion.so/C-3", "Lower case", "2099-05-02t10:00:00z"),
            e2e::FakeServices::Task("https://www.notion.so/D-4", "Someday", "tomorrow"),
            e2e::FakeServices::Task("https://www.notion.so/E-5", "Leap", "2027-02-29"),
            e2e::FakeServices::Task("https://kr-user:hunter2@www.notion.so/F-6", "Say \"hi\"\n", "2099-13-45"),
            e2e::FakeServices::Task("https://www.notion.so/G-7", "Last", "2028-02-29")});
  auto bad = [](const std::string& name, const std::string& url, const std::string& value) {
    return "task " + name + " (" + url + ") not added: its deadline \"" + value +
           "\" is not a date (YYYY-MM-DD or an RFC 3339 date-time)";
  };
  const std::vector<std::string> lines = {
      bad("\"Slash\"", "https://www.notion.so/B-2", "2099/01/01"),
      bad("\"Someday\"", "https://www.notion.so/D-4", "tomorrow"),
      bad("\"Leap\"", "https://www.notion.so/E-5", "2027-02-29"),
      bad("\"Say \\\"hi\\\"\\n\"", "https://www.notion.so/F-6", "2099-13-45"),
      "4 tasks were not added: their deadlines are not dates",
  };
  // The dry run shows the same lines, and ends the same way.
  e2e::RunOptions options;
  options.env = fake.Env();
  auto dry = s.Kr({"sc", "--dry-run"}, options);
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.out,
            "would add: 2099-05-01 Pay rent (https://www.notion.so/A-1)\n"
            "would add: 2099-05-02 Lower case (https://www.notion.so/C-3)\n"
            "would add: 2028-02-29 Last (https://www.notion.so/G-7)\n"
            "skipped: 0 already copied\n");
  EXPECT_EQ(logMessages(dry.err), lines);
  EXPECT_TRUE(descriptions().empty());

  auto r = sc();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(logMessages(r.err), lines);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"https://www.notion.so/A-1", "https://www.notion.so/C-3",
                                                      "https://www.notion.so/G-7"}));
  {
    std::lock_guard<std::mutex> lock(fake.mu);
    EXPECT_EQ(fake.events[1]["start"]["date"], "2099-05-02");
    EXPECT_EQ(fake.inserts, 3);
  }
  // One is one line.
  setTasks({e2e::FakeServices::Task("https://www.notion.so/B-2", "Slash", "2099/01/01")});
  r = sc();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(logMessages(r.err), (std::vector<std::string>{lines[0], "1 task was not added: its deadline is not a date"}));
}

TEST_F(ScTest, BusyServicesAreAskedAgain) {
  using Endpoint = e2e::FakeServices::Endpoint;
  using Fault = e2e::FakeServices::Fault;
  using std::chrono::seconds;
  const std::string gone = "The service is currently unavailable.";
  const struct {
    const char* name;
    Endpoint endpoint;
    std::vector<Fault> faults;
    const char* stall;            // KR_STALL_TIMEOUT: no pause is longer
    std::vector<seconds> pauses;  // after each busy answer, at least; the last one repeats
    int status;
    std::string message;          // of a failed run
    size_t asked;                 // requests to the endpoint
  } cases[] = {
      {"list 503", Endpoint::kList, {{503}}, "1", {seconds(1)}, 0, "", 2},
      {"list 429 with Retry-After", Endpoint::kList, {{429, "2"}}, "3", {seconds(2)}, 0, "", 2},
      {"notion 429 with Retry-After, then 503", Endpoint::kQuery, {{429, "1"}, {503}}, "1", {seconds(1)}, 0, "", 3},
      {"token endpoint 500", Endpoint::kToken, {{500}}, "1", {seconds(1)}, 0, "", 2},
      {"insert 503, not stored", Endpoint::kInsert, {{503}}, "1", {seconds(1)}, 0, "", 2},
      // Stored although the answer said otherwise: found when listing
      // again, and not sent a second time.
      {"insert 503, stored", Endpoint::kInsert, {{503, "", true}}, "1", {seconds(1)}, 0, "", 1},
      // Longer than the stall limit: waited for as long as that.
      {"insert 429 asking for an hour", Endpoint::kInsert, {{429, "3600"}}, "1", {seconds(1)}, 0, "", 2},
      // Pauses of 1, 2 and 4 seconds, here cut to the stall limit's 2.
      {"list busy four times", Endpoint::kList, {{503}, {503}, {503}, {503}}, "2",
       {seconds(1), seconds(2), seconds(2)}, 1,
       "unable to retrieve next ten of the user's events: googleapi: Error 503: " + gone +
           ", backendError (retried 3 times)",
       4},
      {"notion busy four times", Endpoint::kQuery, {{429}, {429}, {429}, {429}}, "1", {seconds(1)}, 1,
       "notion: failed to query database: Rate limit exceeded. (code: rate_limited, status: 429) (retried 3 times)",
       4},
      {"insert busy four times", Endpoint::kInsert, {{503}, {503}, {503}, {503}}, "1", {seconds(1)}, 1,
       "unable to insert event: googleapi: Error 503: " + gone + ", backendError (retried 3 times)", 4},
      {"no second try after a 400", Endpoint::kList, {{400}}, "1", {}, 1,
       "unable to retrieve next ten of the user's events: googleapi: Error 400: " + gone + ", backendError", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token needs renewing, so that the token endpoint is asked too.
    authorise("ya29.already-valid", "2000-01-01T00:00:00Z");
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.events.clear();
      fake.tasks = {e2e::FakeServices::Task("https://www.notion.so/A-1", "A", "2099-05-01")};
      fake.faults[c.endpoint].assign(c.faults.begin(), c.faults.end());
      fake.requests.clear();
    }
    auto r = sc({{"KR_STALL_TIMEOUT", c.stall}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out + r.err, "");
    } else {
      EXPECT_EQ(e2e::FatalMessage(r.err), c.message);
    }
    EXPECT_EQ(descriptions(), c.status == 0 ? std::vector<std::string>{"https://www.notion.so/A-1"}
                                            : std::vector<std::string>{});
    std::lock_guard<std::mutex> lock(fake.mu);
    const auto& seen = fake.requests;
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& q) { return q.endpoint == c.endpoint; }),
              static_cast<long>(c.asked));
    size_t busy = 0;
    for (size_t i = 0; i + 1 < seen.size(); i++) {
      // What follows a busy answer waits a pause.
      if (seen[i].faulted) {
        EXPECT_GE(seen[i + 1].at - seen[i].at, c.pauses[std::min(busy++, c.pauses.size() - 1)]) << i;
      }
      // An insert goes again only after the calendar was listed again.
      if (seen[i].endpoint == Endpoint::kInsert) {
        EXPECT_NE(seen[i + 1].endpoint, Endpoint::kInsert) << i;
      }
    }
  }
}

// The consent flow listens on port 3000: these tests never run at the same time.
class Port3000ScTest : public ScTest {
 protected:
  // Starts `kr sc` against the fake, killed after timeout_seconds.
  std::unique_ptr<e2e::Process> startSc(int timeout_seconds = e2e::RunOptions().timeout_seconds,
                                        std::map<std::string, std::optional<std::string>> env = {}) {
    e2e::RunOptions options;
    options.env = fake.Env();
    for (auto& [k, v] : env) options.env[k] = v;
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
  // Success is told once the token is kept, not before.
  EXPECT_EQ(e2e::Mode(tokenFile()), 0600);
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

TEST_F(Port3000ScTest, FailedExchangeIsToldToTheBrowser) {
  s.Write(credentials(), fake.ClientSecretJSON());
  auto kr = startSc();
  auto params = consentAddress(*kr);
  auto res = redirect("?state=" + kr::QueryEscape(params["state"]) + "&code=expired-code");
  ASSERT_TRUE(res);
  const std::string why = "oauth2: cannot fetch token: 400 Bad Request: invalid_grant: Malformed auth code.";
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Authorization failed: " + why);
  EXPECT_EQ(kr->Wait(), 1);
  EXPECT_EQ(e2e::FatalMessage(kr->Err()), "Unable to retrieve token from web: " + why);
  expectNoSecrets(kr->Out() + kr->Err() + res->body);
  EXPECT_EQ(e2e::Mode(tokenFile()), -1);
}

TEST_F(Port3000ScTest, ConsentWaitIsBounded) {
  s.Write(credentials(), fake.ClientSecretJSON());
  // Nobody at the browser, as in a run from cron.
  auto kr = startSc(30, {{"KR_CONSENT_TIMEOUT", "1"}});
  consentAddress(*kr);
  EXPECT_EQ(kr->Wait(), 1);
  EXPECT_EQ(e2e::FatalMessage(kr->Err()),
            "Unable to retrieve token from web: no answer from the browser within 1 s (KR_CONSENT_TIMEOUT); "
            "run kr sc again to sign in");
  EXPECT_EQ(e2e::Mode(tokenFile()), -1);
  // The port is free again.
  httplib::Client browser("127.0.0.1", 3000);
  browser.set_connection_timeout(2);
  EXPECT_FALSE(browser.Get("/redirectUrl"));
}

TEST_F(Port3000ScTest, NotionTokenIsCheckedBeforeConsent) {
  s.Write(credentials(), fake.ClientSecretJSON());
  // Bounded, in case it were not: the flow would wait for a browser.
  auto kr = startSc(30, {{"NOTION_TOKEN", std::nullopt}, {"KR_CONSENT_TIMEOUT", "2"}});
  EXPECT_EQ(kr->Wait(), 1);
  EXPECT_EQ(kr->Out(), "");
  EXPECT_EQ(e2e::FatalMessage(kr->Err()), "please set NOTION_TOKEN environment variable");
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
