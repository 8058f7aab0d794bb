/*
 * Checks that the Google side of the sync turns outside text into tokens, settings and URLs as
 * expected, and refuses bad input with exact messages. Token tests go round in a circle: encode or
 * save, decode, compare, so writer and reader must agree. Tests whose output depends on local time
 * fix the zone first, and file tests work in a scratch directory. The last test sends requests
 * through a client to a fake server to see an expired token renewed.
 */
#include "pkg/kr_sc/google.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/sc_fake.h"
#include "tests/support.h"

namespace kr_sc {
namespace {

TEST(GoogleTokenTest, TokenFileFormat) {
  // POSIX zone strings count westward, so XST-8 is eight hours ahead of UTC: 1714557600 is 10:00
  // UTC and is written as 18:00 with +08:00.
  support::ScopedTimeZone zone("XST-8");
  static const struct {
    Token token;
    const char* line;
  } cases[] = {
      {{"ya29.a", "Bearer", "1//r", Time{1714557600, 500000000}},
       R"({"access_token":"ya29.a","token_type":"Bearer","refresh_token":"1//r","expiry":"2024-05-01T18:00:00.5+08:00"})"
       "\n"},
      {{"a", "", "", std::nullopt}, R"({"access_token":"a","expiry":"0001-01-01T00:00:00Z"})"
                                    "\n"},
      {{"a<b>&c", "Bearer", "", Time{1714557600, 0}},
       R"({"access_token":"a\u003cb\u003e\u0026c","token_type":"Bearer","expiry":"2024-05-01T18:00:00+08:00"})"
       "\n"},
  };
  for (const auto& c : cases) {
    // Compared byte for byte, final newline included. A missing expiry is written as year 1, which
    // the decoder must turn back into no expiry.
    EXPECT_EQ(EncodeToken(c.token), c.line);
    auto back = DecodeToken(c.line);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->access_token, c.token.access_token);
    EXPECT_EQ(back->token_type, c.token.token_type);
    EXPECT_EQ(back->refresh_token, c.token.refresh_token);
    EXPECT_EQ(back->expiry, c.token.expiry);
  }
}

TEST(GoogleTokenTest, SaveTokenIsPrivateAndReadsBack) {
  support::Scratch s;
  std::string path = s.Path("sngc_token.json");
  s.Write(path, "old, readable by all");
  // The umask may have narrowed the mode already, so it is set outright; saving over a 0644 file
  // must tighten it to 0600.
  chmod(path.c_str(), 0644);
  std::string printed;
  kr::Printer out(&printed);
  Token token{"ya29.x", "Bearer", "1//y", Time{1714557600, 123}};
  ASSERT_FALSE(saveToken(path, token, out));
  EXPECT_EQ(printed, "Saving credential file to: " + path + "\n");
  EXPECT_EQ(support::Mode(path), 0600);
  auto back = tokenFromFile(path);
  ASSERT_TRUE(back.ok() && back->has_value()) << back.error().message();
  EXPECT_EQ((*back)->access_token, "ya29.x");
  EXPECT_EQ((*back)->refresh_token, "1//y");
  EXPECT_EQ((*back)->expiry, token.expiry);

  auto err = saveToken(s.Path("no/such/dir/token.json"), token, out);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the cause after it open.
  EXPECT_EQ(err.message().rfind("Unable to cache oauth token: ", 0), 0u) << err.message();
}

TEST(GoogleTokenTest, DecodeTokenFailures) {
  static const struct {
    std::string content;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"not json", "the token file is not JSON"},
      {"", "the token file is not JSON"},
      {"[1]", "the token file is not a JSON object"},
      {R"({"access_token":1})", "\"access_token\" is not a string"},
      {R"({"access_token":"a","expiry":"yesterday"})", "\"expiry\" is not an RFC 3339 time"},
      // Either goes into a header.
      {R"({"access_token":"a\r\nX-Evil: 1"})", "\"access_token\" holds control characters or spaces"},
      {R"({"access_token":"a","token_type":"Bearer x"})", "\"token_type\" holds control characters or spaces"},
      {R"({"access_token":"a","extra":{"x":1}})", nullptr},
      {R"({"access_token":"a"})", nullptr},
      {R"({"access_token":"a","extra":)" + std::string(100000, '[') + "]]}",
       "the token file: JSON nested deeper than 128 levels"},
      // Only the first value counts, whatever follows it.
      {R"({"access_token":"a"})" "\n" + std::string(100000, '{'), nullptr},
  };
  // The outer object is level 1, so the 128th bracket inside it reaches level 129 and is refused.
  // Failure messages cut the input to 60 characters because two of the cases hold 100000 brackets.
  for (const auto& c : cases) {
    auto t = DecodeToken(c.content);
    if (c.error == nullptr) {
      ASSERT_TRUE(t.ok()) << c.content.substr(0, 60) << ": " << t.error().message();
      EXPECT_EQ(t->access_token, "a");
      EXPECT_FALSE(t->expiry);
    } else {
      EXPECT_EQ(t.error().message(), c.error) << c.content.substr(0, 60);
    }
  }
}

// A lifetime has three outcomes: now plus the seconds, capped at kMaxTokenLifetime; no expiry when
// the value is absent, null or 0; an expiry of now when it is negative or not a number.
TEST(GoogleTokenTest, TokenAnswerLifetime) {
  const Time now{1714557600, 250};
  const std::string year = std::to_string(kMaxTokenLifetime);
  static const struct {
    const char* expires_in;  // JSON text; nullptr: absent
    std::optional<int64_t> seconds;  // from now; nullopt: no expiry
  } cases[] = {
      {"3599", 3599},
      {"\"3600\"", 3600},
      {"3599.9", 3599},
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {"0", std::nullopt},
      {"9223372036854775807", kMaxTokenLifetime},
      {"18446744073709551615", kMaxTokenLifetime},
      {"1e300", kMaxTokenLifetime},
      {"\"99999999999999999999\"", kMaxTokenLifetime},
      {"\"inf\"", kMaxTokenLifetime},
      {"31536000", kMaxTokenLifetime},
      // Unusable: renewed when next used.
      {"-5", 0},
      {"-1e300", 0},
      {"\"soon\"", 0},
      {"\"12 s\"", 0},
      {"\"nan\"", 0},
      {"\"\"", 0},
      {"true", 0},
      {"[3599]", 0},
  };
  support::ScopedTimeZone zone("XST-14");
  for (const auto& c : cases) {
    std::string body = R"({"access_token":"ya29.a","token_type":"Bearer")";
    // The value goes in as raw JSON, which is why the string cases carry their own quotes.
    if (c.expires_in != nullptr) body += std::string(R"(,"expires_in":)") + c.expires_in;
    body += "}";
    auto token = DecodeTokenAnswer(body, now);
    ASSERT_TRUE(token.ok()) << body << ": " << token.error().message();
    if (!c.seconds) {
      EXPECT_FALSE(token->expiry) << body;
      continue;
    }
    ASSERT_TRUE(token->expiry) << body;
    // For 3599.9 the fraction is dropped, so the expiry is 1714557600 + 3599 = 1714561199 seconds.
    EXPECT_EQ(*token->expiry, AddSeconds(now, *c.seconds)) << body;
    // Whatever the answer said, the token file reads back.
    auto back = DecodeToken(EncodeToken(*token));
    ASSERT_TRUE(back.ok()) << body << ": " << back.error().message();
    EXPECT_EQ(back->expiry, token->expiry) << body;
  }
}

// A line break in a header value would start another header, so such a token is refused whole, not
// stripped. The messages name the member without showing its value.
TEST(GoogleTokenTest, TokenAnswerFailures) {
  static const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"token_type":"Bearer"})", "oauth2: server response missing access_token"},
      {R"({"access_token":"ya29.a\r\nX-Evil: 1","token_type":"Bearer"})",
       "oauth2: server response's \"access_token\" holds control characters or spaces"},
      {R"({"access_token":"ya29.a","token_type":"Bearer\n"})",
       "oauth2: server response's \"token_type\" holds control characters or spaces"},
      {R"({"access_token":"ya29 a"})", "oauth2: server response's \"access_token\" holds control characters or spaces"},
      {R"({"access_token":"ya29.a\u007f"})",
       "oauth2: server response's \"access_token\" holds control characters or spaces"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeTokenAnswer(c.body, Time{}).error().message(), c.error) << c.body;
  }
}

TEST(GoogleTokenTest, ExpiryOutsideTheFileYearsIsWrittenInside) {
  support::ScopedTimeZone zone("XST-14");
  static const struct {
    int64_t sec;
    const char* written;
  } cases[] = {
      {INT64_MAX / 2, "9999-12-30T14:00:00+14:00"},
      {INT64_MIN / 2, "0001-01-02T14:00:00+14:00"},
      {253402214400, "9999-12-30T14:00:00+14:00"},  // 9999-12-31T00:00:00Z
  };
  // Times out of range move to the nearest end, 0001-01-02 or 9999-12-30 at 00:00 UTC, shown here
  // at +14:00. Staying a day inside the calendar's ends keeps the local year at four digits in any
  // zone, and keeps the low end apart from 0001-01-01T00:00:00Z, which means no expiry.
  for (const auto& c : cases) {
    std::string line = EncodeToken(Token{"a", "", "", Time{c.sec, 5}});
    EXPECT_EQ(line, std::string(R"({"access_token":"a","expiry":")") + c.written + "\"}\n");
    auto back = DecodeToken(line);
    ASSERT_TRUE(back.ok()) << line;
    // The clamped expiry no longer equals the original, so the lines are compared instead: writing
    // it a second time must not move it further.
    EXPECT_EQ(EncodeToken(*back), line);
  }
}

TEST(GoogleTokenTest, CheckTokenPath) {
  support::Scratch s;
  const std::string dir = s.Path("state");
  mkdir(dir.c_str(), 0700);
  const std::string file = dir + "/token.json", folder = dir + "/folder", fifo = dir + "/fifo";
  s.Write(file, "old");
  mkdir(folder.c_str(), 0755);
  // A plain open of a FIFO for writing waits for a reader, so a check that did this would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link exists but its target's directory does not, so the target cannot be created either
  // and the open fails.
  symlink("no/such/dir/token.json", (dir + "/dangling").c_str());
  static const struct {
    const char* name;
    const char* error;  // "P" stands for the path; nullptr: fine
  } cases[] = {
      {"token.json", nullptr},
      {"new.json", nullptr},
      {"folder", "P: not a regular file"},
      {"fifo", "P: not a regular file"},
      {"dangling", "open P: No such file or directory"},
      {"token.json/x", "open P: Not a directory"},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    auto err = CheckTokenPath(path);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      std::string want = c.error;
      // The first capital P in each message is the placeholder, at index 5 in "open P: Not a
      // directory", so one replacement is enough even if the path holds a P itself.
      EXPECT_EQ(err.message(), want.replace(want.find('P'), 1, path)) << c.name;
    }
  }
  // Nothing was changed or left behind.
  EXPECT_EQ(s.Read(file), "old");
  EXPECT_EQ(support::Mode(folder), 0755);
  // Mode gives -1 for a path that does not exist: the check accepted new.json without leaving a
  // file there.
  EXPECT_EQ(support::Mode(dir + "/new.json"), -1);
  EXPECT_EQ(support::Entries(dir), (std::vector<std::string>{"dangling", "fifo", "folder", "token.json"}));

  // Saving refuses the same things, and changes the mode of nothing else.
  Token token{"ya29.x", "Bearer", "", std::nullopt};
  std::string printed;
  kr::Printer quiet(&printed);
  // A save that set mode 0600 before looking at the kind of file would show in the folder's mode,
  // which must still be 0755 below.
  EXPECT_EQ(saveToken(folder, token, quiet).message(), "Unable to cache oauth token: " + folder + ": not a regular file");
  EXPECT_EQ(saveToken(fifo, token, quiet).message(), "Unable to cache oauth token: " + fifo + ": not a regular file");
  EXPECT_EQ(support::Mode(folder), 0755);
  EXPECT_EQ(support::Mode(fifo), 0600);
}

TEST(GoogleConfigTest, ConfigFromJSON) {
  // With both sections present "web" wins, the first redirect URI is the one taken, and the extra
  // javascript_origins member does not matter.
  auto web = ConfigFromJSON(R"({"web":{"client_id":"id","client_secret":"sec","redirect_uris":["http://localhost:3000/redirectUrl","http://other"],
      "auth_uri":"https://a/auth","token_uri":"https://a/token","javascript_origins":["x"]},"installed":{"client_id":"other"}})",
                            {kCalendarEventsScope});
  ASSERT_TRUE(web.ok()) << web.error().message();
  EXPECT_EQ(web->client_id, "id");
  EXPECT_EQ(web->client_secret, "sec");
  EXPECT_EQ(web->redirect_url, "http://localhost:3000/redirectUrl");
  EXPECT_EQ(web->auth_url, "https://a/auth");
  EXPECT_EQ(web->token_url, "https://a/token");
  EXPECT_EQ(web->scopes, std::vector<std::string>{kCalendarEventsScope});

  auto installed = ConfigFromJSON(R"({"installed":{"client_id":"i","redirect_uris":["http://localhost"]}})", {});
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(installed->client_id, "i");

  static const struct {
    const char* content;
    const char* error;
  } cases[] = {
      {"", "empty JSON document"},
      {"[]", "the client secret file is not a JSON object"},
      {R"({"web":null})", "no credentials found: neither \"web\" nor \"installed\""},
      {R"({"web":"x"})", "\"web\" is not an object"},
      {R"({"web":{"client_id":5,"redirect_uris":["u"]}})", "\"client_id\" is not a string"},
      {R"({"web":{"redirect_uris":"u"}})", "\"redirect_uris\" is not a list"},
      {R"({"web":{"redirect_uris":[3]}})", "\"redirect_uris\" holds something other than text"},
      {"{\n  \"web\": {\n    \"client_secret\": \"abc\u0001\"", "invalid JSON at line 3, column 26"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigFromJSON(c.content, {}).error().message(), c.error) << c.content;
  }
}

TEST(GoogleConfigTest, UnreadableClientSecretIsNotReplaced) {
  support::Scratch s;
  std::string path = s.Path("sngc_credentials.json");
  // A directory in the file's place cannot be read as a file even by root, whom a mode without
  // read permission would not stop.
  mkdir(path.c_str(), 0700);
  auto config = configFromFile(path);
  EXPECT_EQ(config.error().message(),
            "unable to read client secret file: " + path + ": not a regular file");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(GoogleConfigTest, AuthCodeURL) {
  OAuthConfig config{"id 1", "secret", "http://localhost:3000/redirectUrl",
                     "https://accounts.google.com/o/oauth2/auth", "https://t", {kCalendarEventsScope}};
  // Parameters come in alphabetical order. A space becomes +, a colon %3A and a slash %2F, while -
  // and _ stay as they are. Comparing the whole URL also shows that the client secret is not in
  // it.
  EXPECT_EQ(AuthCodeURL(config, "st-_"),
            "https://accounts.google.com/o/oauth2/auth?access_type=offline&client_id=id+1"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2FredirectUrl&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events&state=st-_");
  config.auth_url = "https://a/auth?hd=example.com";
  // An endpoint that already has a query gets & rather than a second question mark.
  EXPECT_EQ(AuthCodeURL(config, "s").rfind("https://a/auth?hd=example.com&access_type=offline&", 0), 0u);
}

TEST(GoogleConfigTest, StateIsRandomAndURLSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    auto state = NewState();
    ASSERT_TRUE(state.ok());
    // 43 characters of six bits each carry 258 bits, enough for 32 bytes without padding, and none
    // of them needs escaping in a URL.
    EXPECT_TRUE(RE2::FullMatch(*state, "[A-Za-z0-9_-]{43}")) << *state;
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(GoogleClientTest, RenewalKeepsRefreshToken) {
  e2e::FakeServices fake;
  {
    // The inner block ends the lock before the requests start, so the fake is free to take it
    // while it answers.
    std::lock_guard<std::mutex> lock(fake.mu);
    fake.valid_refresh.insert("1//keep-me");
  }
  OAuthConfig config{fake.client_id, fake.client_secret, "http://localhost:3000/redirectUrl",
                     fake.base() + "/auth", fake.base() + "/token", {kCalendarEventsScope}};
  // An expiry one second after the epoch is long past, so the first request needs a renewed token
  // and the second must reuse it.
  TokenClient client(config, Token{"ya29.old", "Bearer", "1//keep-me", Time{1, 0}});
  kr::HttpRequest list{.url = fake.base() + "/calendar/v3/calendars/primary/events?timeMin=x&"
                                            "singleEvents=true&showDeleted=false&orderBy=startTime"};
  for (int i = 0; i < 2; i++) {
    auto resp = client.Do(list);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200) << resp->body;
  }
  EXPECT_EQ(client.token().access_token, "ya29.fake-access-1");
  // The client must carry the old refresh token over, or it could not renew again later.
  EXPECT_EQ(client.token().refresh_token, "1//keep-me");
  ASSERT_TRUE(client.token().expiry);
  std::lock_guard<std::mutex> lock(fake.mu);
  EXPECT_EQ(fake.token_requests.size(), 1u) << "a renewed token is used until it expires";
}

}  // namespace
}  // namespace kr_sc
