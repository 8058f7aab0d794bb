#include "pkg/kr_sc/google.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>  // getentropy
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "pkg/kr/kr.h"
#include "pkg/net/net.h"
#include "pkg/kr_sc/jsontext.h"
#include "pkg/kr_sc/limits.h"

namespace kr_sc {

namespace {

std::string stateFile(const char* name) {
  auto dir = kr::StateDir();
  return kr::JoinPath(dir.ok() ? *dir : "", name);
}


kr::Result<Token> postToken(const OAuthConfig& config,
                            const std::vector<std::pair<std::string, std::string>>& params) {
  kr::HttpRequest req{
      .method = "POST",
      .url = config.token_url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}},
      .body = kr::EncodeQuery(params),
      .limits = config.limits,
  };
  auto resp = net::HttpDo(req);
  if (!resp.ok()) return resp.error().Wrap("oauth2: cannot fetch token: ");
  if (resp->status < 200 || resp->status > 299) return TokenError(*resp);
  return DecodeTokenAnswer(resp->body, Now());
}

// Whether the access token must be renewed before use; like the usual OAuth
// clients, a token this close to its end counts as expired already.
bool expired(const Token& token) {
  if (!token.expiry) return false;
  return AddSeconds(*token.expiry, -10) < Now();
}

std::string authType(const std::string& type) {
  std::string lower;
  for (char c : type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "bearer" || lower.empty()) return "Bearer";
  if (lower == "mac") return "MAC";
  if (lower == "basic") return "Basic";
  return type;
}

std::string base64URL(const unsigned char* data, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (n - i == 2) {
    unsigned v = data[i] << 16 | data[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

}  // namespace

const std::string credentialsPath = stateFile("sngc_credentials.json");
const std::string tokenPath = stateFile("sngc_token.json");

const std::string defaultCredentialsJson = R"({
  "web": {
    "client_id": "",
    "client_secret": "",
    "redirect_uris": [
      "http://localhost:3000/redirectUrl"
    ],
    "auth_uri": "https://accounts.google.com/o/oauth2/auth",
    "token_uri": "https://oauth2.googleapis.com/token"
  }
})";

kr::Result<OAuthConfig> configFromFile(const std::string& path) {
  const std::string fillIn = "Please fill in the " + path + " file and restart the program.\n";
  auto content = kr::ReadFile(path);
  if (!content.ok()) {
    // Only a missing file is replaced: one that exists but cannot be read
    // may hold the user's secret.
    if (content.error().code() != ENOENT) return content.error().Wrap("unable to read client secret file: ");
    if (auto err = kr::WriteSecretFile(path, defaultCredentialsJson)) {
      return err.Wrap("unable to write client secret template: ");
    }
    return kr::Error(fillIn);
  }
  if (*content == defaultCredentialsJson) return kr::Error(fillIn);
  auto config = ConfigFromJSON(*content, {kCalendarEventsScope});
  if (!config.ok()) {
    return kr::Error("unable to parse client secret file to config: " + config.error().message() + "\n");
  }
  return config;
}

std::string AuthCodeURL(const OAuthConfig& config, const std::string& state) {
  std::string scope;
  for (const auto& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
  std::string query = kr::EncodeQuery({{"access_type", "offline"},
                                       {"client_id", config.client_id},
                                       {"redirect_uri", config.redirect_url},
                                       {"response_type", "code"},
                                       {"scope", scope},
                                       {"state", state}});
  return config.auth_url + (config.auth_url.find('?') == std::string::npos ? "?" : "&") + query;
}

kr::Result<std::string> NewState() {
  unsigned char buf[32];
  if (::getentropy(buf, sizeof buf) != 0) return kr::Error::FromErrno("getentropy", "", errno);
  return base64URL(buf, sizeof buf);
}

kr::Result<Token> tokenFromFile(const std::string& path) {
  auto content = kr::ReadFile(path);
  if (!content.ok()) return content.error();
  return DecodeToken(*content);
}

kr::Error saveToken(const std::string& path, const Token& token, kr::Printer& out) {
  out.Println("Saving credential file to: " + path);
  out.Flush();
  return kr::WriteSecretFile(path, EncodeToken(token)).Wrap("Unable to cache oauth token: ");
}

kr::Result<Token> Exchange(const OAuthConfig& config, const std::string& code) {
  return postToken(config, {{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", config.redirect_url},
                            {"client_id", config.client_id},
                            {"client_secret", config.client_secret}});
}

kr::Result<Token> Refresh(const OAuthConfig& config, const std::string& refresh_token) {
  return postToken(config, {{"grant_type", "refresh_token"},
                            {"refresh_token", refresh_token},
                            {"client_id", config.client_id},
                            {"client_secret", config.client_secret}});
}

kr::Result<kr::HttpResponse> TokenClient::Do(kr::HttpRequest request) {
  request.limits = config_.limits;
  if (token_.access_token.empty() || expired(token_)) {
    if (token_.refresh_token.empty()) return kr::Error("oauth2: token expired and refresh token is not set");
    auto fresh = Refresh(config_, token_.refresh_token);
    if (!fresh.ok()) return fresh.error();
    if (fresh->refresh_token.empty()) fresh->refresh_token = token_.refresh_token;
    token_ = std::move(*fresh);
  }
  request.headers.emplace_back("Authorization", authType(token_.token_type) + " " + token_.access_token);
  return net::HttpDo(request);
}

kr::Result<Token> getTokenFromWeb(const OAuthConfig& config, int port, kr::Printer& out) {
  auto state = NewState();
  if (!state.ok()) return state.error();
  auto receiver = net::ListenForCode(port, "/redirectUrl", *state);
  if (!receiver.ok()) return receiver.error();
  // An address is never shown with its user information, not even this one:
  // a browser sent to it without them asks for them.
  out.Println("Go to the following link in your browser then type the authorization code: \n" +
              kr::WithoutUserInfo(AuthCodeURL(config, *state)));
  out.Flush();
  auto redirect = (*receiver)->Wait();
  if (!redirect.ok()) return redirect.error();
  // A refusal brings no code: there is nothing to exchange, and the client
  // secret is not sent for nothing.
  if (!redirect->error.empty()) {
    return kr::Error("Unable to retrieve token from web: consent was refused in the browser: " + redirect->error);
  }

  auto token = Exchange(config, redirect->code);
  if (!token.ok()) return token.error().Wrap("Unable to retrieve token from web: ");
  return token;
}

kr::Error CheckTokenPath(const std::string& path) {
  // Opening the file as saving will, then dropping it, makes every check a
  // save makes and leaves nothing behind.
  auto probe = kr::AtomicFile::OpenSecret(path);
  return probe.ok() ? kr::Error() : probe.error();
}

kr::Result<TokenClient> getClient(const OAuthConfig& config, const std::string& token_path,
                                  kr::Printer& out) {
  auto token = tokenFromFile(token_path);
  if (!token.ok()) {
    // Consent takes the user to the browser and back: find out first
    // whether its result can be kept.
    if (auto err = CheckTokenPath(token_path)) return err.Wrap("Unable to cache oauth token: ");
    token = getTokenFromWeb(config, kRedirectPort, out);
    if (!token.ok()) return token.error();
    if (auto err = saveToken(token_path, *token, out)) return err;
  }
  return TokenClient(config, std::move(*token));
}

namespace {

std::string eventsURL(const CalendarService& srv) { return srv.base_url + "/calendars/primary/events"; }

}  // namespace

kr::Result<Events> googleService::ListEventByAfterTodayEvent() {
  const std::string prefix = "unable to retrieve next ten of the user's events: ";
  // One start for every page, even when the listing runs past midnight.
  const std::string timeMin = StartOfDay(std::chrono::system_clock::now());
  Events all;
  std::set<std::string> seen;
  std::string pageToken;
  for (int page = 1;; page++) {
    std::vector<std::pair<std::string, std::string>> params = {{"orderBy", "startTime"},
                                                               {"showDeleted", "false"},
                                                               {"singleEvents", "true"},
                                                               {"timeMin", timeMin}};
    if (!pageToken.empty()) params.emplace_back("pageToken", pageToken);
    kr::HttpRequest req{
        .method = "GET",
        .url = eventsURL(srv) + "?" + kr::EncodeQuery(params),
        .headers = {{"Accept", "application/json"}},
    };
    auto resp = srv.client.Do(req);
    if (!resp.ok()) return resp.error().Wrap(prefix);
    if (resp->status < 200 || resp->status > 299) return APIError(*resp).Wrap(prefix);
    auto events = DecodeEventsPage(resp->body);
    if (!events.ok()) return events.error().Wrap(prefix);
    for (auto& e : events->items) all.items.push_back(std::move(e));
    if (events->next_page_token.empty()) return all;
    if (!seen.insert(events->next_page_token).second) {
      return kr::Error(prefix + "page " + std::to_string(page) + " repeats an earlier nextPageToken");
    }
    if (page == kMaxPages) {
      return kr::Error(prefix + "stopped after " + std::to_string(kMaxPages) + " pages: the listing does not end");
    }
    pageToken = events->next_page_token;
  }
}

kr::Error googleService::InsertEvent(const GEvent& event) {
  const std::string prefix = "unable to insert event: ";
  nlohmann::ordered_json body;
  body["summary"] = event.Summary;
  body["description"] = event.Description;
  body["start"] = {{"date", event.StartDate}, {"timeZone", "Asia/Shanghai"}};
  body["end"] = {{"date", event.EndDate}, {"timeZone", "Asia/Shanghai"}};
  kr::HttpRequest req{
      .method = "POST",
      .url = eventsURL(srv),
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = DumpJSON(body),
  };
  auto resp = srv.client.Do(req);
  if (!resp.ok()) return resp.error().Wrap(prefix);
  if (resp->status < 200 || resp->status > 299) return APIError(*resp).Wrap(prefix);
  return kr::Error();
}

kr::Result<googleService> NewGoogleService(kr::Printer& out) {
  auto limits = LimitsFromEnv();
  if (!limits.ok()) return limits.error();
  auto config = configFromFile(credentialsPath);
  if (!config.ok()) return config.error();
  config->limits = *limits;
  auto client = getClient(*config, tokenPath, out);
  if (!client.ok()) return client.error();
  std::string base = "https://www.googleapis.com/calendar/v3";
  if (const char* env = std::getenv("KR_CALENDAR_API_URL"); env != nullptr && *env != '\0') base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return googleService{CalendarService{std::move(*client), base}};
}

}  // namespace kr_sc
