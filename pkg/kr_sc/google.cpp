/*
 * Signs the user in to Google with OAuth and lists or inserts events in their primary calendar.
 * NewGoogleService reads the environment settings, the saved token and the client secret file, in
 * that order, and goes through browser consent only when no token file exists. The resulting
 * TokenClient carries the token for both calendar calls: it renews it when it has expired or is
 * answered 401, and replaces its own copy. Listing follows page tokens to the end, and inserting
 * uses that listing to find out whether a failed attempt was stored after all.
 */
#include "pkg/kr_sc/google.h"

#include <fcntl.h>
#include <sys/random.h>  // getentropy, here on Linux and macOS alike
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "pkg/kr/kr.h"
#include "pkg/net/net.h"
#include "pkg/kr_sc/jsontext.h"
#include "pkg/kr_sc/limits.h"

namespace kr_sc {

namespace {

// Runs while the path globals below are initialised, where no caller could receive an error: when
// StateDir fails, the name is joined to an empty folder instead.
std::string stateFile(const char* name) {
  auto dir = kr::StateDir();
  return kr::JoinPath(dir.ok() ? *dir : "", name);
}


// Shared by Exchange and Refresh. *refused is written only when the server answers with a status
// outside 200..299, so the caller must initialise it; a failure to get an answer leaves it alone.
// nullptr is for callers that do not need the distinction.
kr::Result<Token> postToken(const OAuthConfig& config,
                            const std::vector<std::pair<std::string, std::string>>& params, bool* refused) {
  kr::HttpRequest req{
      .method = "POST",
      .url = config.token_url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}},
      .body = kr::EncodeQuery(params),
      .limits = config.limits,
  };
  auto resp = SendWithRetries([&] { return net::HttpDo(req); }, config.limits);
  if (!resp.ok()) return resp.error().Wrap("oauth2: cannot fetch token: ");
  if (resp->status < 200 || resp->status > 299) {
    if (refused != nullptr) *refused = GrantError(*resp) == "invalid_grant";
    return kr::Error(TokenError(*resp).message() + RetriedNote(*resp));
  }
  // The clock is read after the answer has arrived, so time spent on retries does not count
  // against the token.
  return DecodeTokenAnswer(resp->body, Now());
}

// Whether the access token must be renewed before use; like the usual OAuth
// clients, a token this close to its end counts as expired already.
bool expired(const Token& token) {
  // A token without an expiry is used until the server answers 401.
  if (!token.expiry) return false;
  // With an expiry of 12:00:00 the token is still used at 11:59:50 and counts as expired from just
  // after that, which leaves a request some time to arrive.
  return AddSeconds(*token.expiry, -10) < Now();
}

// Token answers vary in the case of the type, so the known schemes are matched in lower case and
// sent in their usual spelling. No type at all means Bearer; an unknown one is passed on as it
// came.
std::string authType(const std::string& type) {
  std::string lower;
  // The cast matters: tolower is undefined for a negative char.
  for (char c : type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "bearer" || lower.empty()) return "Bearer";
  if (lower == "mac") return "MAC";
  if (lower == "basic") return "Basic";
  return type;
}

// Base64 with the URL alphabet and no `=` padding, so the result goes into a query without
// escaping. Three bytes become four characters; a remainder of one or two bytes becomes two or
// three.
std::string base64URL(const unsigned char* data, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for n below 2.
  for (; i + 2 < n; i += 3) {
    unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // The missing low bits are zero. A single byte 0xFF gives v = 0xFF0000, whose top two groups of
  // six bits are 63 and 48: "_w".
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

// Written out as a form to fill in, and compared byte for byte by configFromFile to tell whether
// it has been. Changing this text means that untouched files from before the change no longer
// count as blank. The path of the redirect URI has to agree with the one getTokenFromWeb listens
// on.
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

// Creating the template is reported as an error too, since there is nothing to sign in with until
// the user has edited it.
kr::Result<OAuthConfig> configFromFile(const std::string& path) {
  const std::string fillIn = "Please fill in the " + path + " file and restart the program.\n";
  auto content = kr::ReadFile(path);
  if (!content.ok()) {
    // Only a missing file is replaced: one that exists but cannot be read
    // may hold the user's secret.
    if (content.error().code() != ENOENT) return content.error().Wrap("unable to read client secret file: ");
    // Made new, never through a link that appeared at the name.
    if (auto err = kr::WriteNewFile(path, defaultCredentialsJson, 0600)) {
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

// Builds the consent address. The same redirect_url must be sent again by Exchange, because the
// server compares the two; state comes back in the redirect and ties it to this run.
std::string AuthCodeURL(const OAuthConfig& config, const std::string& state) {
  std::string scope;
  for (const auto& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
  // Offline access asks Google for a refresh token along with the access token; without one, renew
  // could only fail once the access token ran out.
  std::string query = kr::EncodeQuery({{"access_type", "offline"},
                                       {"client_id", config.client_id},
                                       {"redirect_uri", config.redirect_url},
                                       {"response_type", "code"},
                                       {"scope", scope},
                                       {"state", state}});
  // An auth_url that already has a query is extended with & rather than given a second question
  // mark.
  return config.auth_url + (config.auth_url.find('?') == std::string::npos ? "?" : "&") + query;
}

// 32 random bytes make 43 characters: ten groups of three bytes give 40, and the two bytes left
// over give 3.
kr::Result<std::string> NewState() {
  unsigned char buf[32];
  if (::getentropy(buf, sizeof buf) != 0) return kr::Error::FromErrno("getentropy", "", errno);
  return base64URL(buf, sizeof buf);
}

// Deleting the file is what brings consent back: tokenFromFile then returns no token, and
// getClient takes that as the sign to ask the user.
std::string SignInAgain(const std::string& token_path) {
  return "delete " + token_path + " and run kr sc again to sign in";
}

// Has three outcomes: a token, an empty optional when the file does not exist, and an error for a
// file that is there but cannot be used. The last must not look like the second, or a new sign-in
// would overwrite the file.
kr::Result<std::optional<Token>> tokenFromFile(const std::string& path) {
  const std::string prefix = "unable to read token file: ";
  auto content = kr::ReadFile(path);
  if (!content.ok()) {
    if (content.error().code() == ENOENT) return std::optional<Token>();
    return content.error().Wrap(prefix);
  }
  auto token = DecodeToken(*content);
  if (!token.ok()) return kr::Error(prefix + token.error().message() + ": " + SignInAgain(path));
  // Either token alone is enough: a refresh token gets an access token on the first request, and
  // an access token works until it expires.
  if (token->access_token.empty() && token->refresh_token.empty()) {
    return kr::Error(prefix + "the token file holds no token: " + SignInAgain(path));
  }
  return std::optional<Token>(std::move(*token));
}

// The path is printed and flushed before the write, so the user sees which file was meant even
// when saving fails.
kr::Error saveToken(const std::string& path, const Token& token, kr::Printer& out) {
  out.Println("Saving credential file to: " + path);
  out.Flush();
  return kr::WriteSecretFile(path, EncodeToken(token)).Wrap("Unable to cache oauth token: ");
}

kr::Result<Token> Exchange(const OAuthConfig& config, const std::string& code) {
  return postToken(config,
                   {{"grant_type", "authorization_code"},
                    {"code", code},
                    {"redirect_uri", config.redirect_url},
                    {"client_id", config.client_id},
                    {"client_secret", config.client_secret}},
                   nullptr);
}

// *refused becomes true when the server answers invalid_grant, meaning that this refresh token is
// no longer accepted and only a new sign-in helps.
kr::Result<Token> Refresh(const OAuthConfig& config, const std::string& refresh_token, bool* refused) {
  return postToken(config,
                   {{"grant_type", "refresh_token"},
                    {"refresh_token", refresh_token},
                    {"client_id", config.client_id},
                    {"client_secret", config.client_secret}},
                   refused);
}

// Empty for a client without a token file, as there would be no file to tell the user to delete.
std::string TokenClient::signInAgain() const {
  return token_path_.empty() ? "" : ": " + SignInAgain(token_path_);
}

// Replaces token_ in memory only; writing it to the file is left to the caller. When the renewal
// fails, token_ stays as it was.
kr::Error TokenClient::renew() {
  if (token_.refresh_token.empty()) {
    return kr::Error("oauth2: token expired and refresh token is not set" + signInAgain());
  }
  bool refused = false;
  auto fresh = Refresh(config_, token_.refresh_token, &refused);
  // The advice to sign in again is added only when the grant itself was refused. After a network
  // failure or a server error the saved token may still be good, and deleting it would lose it.
  if (!fresh.ok()) return refused ? kr::Error(fresh.error().message() + signInAgain()) : fresh.error();
  // A refresh answer commonly leaves the refresh token out, which means that the old one stays
  // valid. Without this line the next renewal would find none.
  if (fresh->refresh_token.empty()) fresh->refresh_token = token_.refresh_token;
  token_ = std::move(*fresh);
  return kr::Error();
}

// Works on a copy, so that sending the same request again after a renewal carries one
// Authorization header with the new token, not two.
kr::Result<kr::HttpResponse> TokenClient::send(const kr::HttpRequest& request) const {
  kr::HttpRequest r = request;
  r.limits = config_.limits;
  r.headers.emplace_back("Authorization", authType(token_.token_type) + " " + token_.access_token);
  return net::HttpDo(r);
}

// Sends with a usable token and returns the answer whatever its status, except 401: that is either
// cured by one renewal or turned into an error, so a caller does not see it as a response.
kr::Result<kr::HttpResponse> TokenClient::Do(const kr::HttpRequest& request) {
  bool renewed = false;
  if (token_.access_token.empty() || expired(token_)) {
    if (auto err = renew()) return err;
    renewed = true;
  }
  auto resp = send(request);
  if (!resp.ok() || resp->status != 401) return resp;
  // Refused before its time (revoked, or the clocks disagree): a renewal
  // may cure that, and is kept so that the next run does not meet the
  // same refusal. Once: a token renewed a moment ago is not the problem.
  if (!renewed && !renewed_after_refusal_ && !token_.refresh_token.empty()) {
    // Set before the attempt and never cleared, so a client renews after a refusal at most once in
    // its life, even if that renewal fails.
    renewed_after_refusal_ = true;
    if (auto err = renew()) return err;
    if (!token_path_.empty()) {
      // Saved before the request is repeated, so the new token is kept even when the second
      // attempt fails.
      if (auto err = kr::WriteSecretFile(token_path_, EncodeToken(token_))) {
        return err.Wrap("Unable to cache oauth token: ");
      }
    }
    resp = send(request);
    if (!resp.ok() || resp->status != 401) return resp;
  }
  return kr::Error(APIError(*resp).message() + signInAgain());
}

// Runs the whole consent: listen, show the link, wait for the redirect, exchange its code, save
// the token. Once a redirect has arrived, each way out calls Finish first, so the browser gets an
// answer.
kr::Result<Token> getTokenFromWeb(const OAuthConfig& config, int port, const std::string& token_path,
                                  std::chrono::seconds wait, kr::Printer& out) {
  const std::string failed = "Unable to retrieve token from web: ";
  auto state = NewState();
  if (!state.ok()) return state.error();
  // Listening starts before the link is shown: a taken port is reported without sending the user
  // anywhere, and the redirect cannot come too early.
  auto receiver = net::ListenForCode(port, "/redirectUrl", *state);
  if (!receiver.ok()) return receiver.error();
  // An address is never shown with its user information, not even this one:
  // a browser sent to it without them asks for them.
  out.Println("Go to the following link in your browser then type the authorization code: \n" +
              kr::WithoutUserInfo(AuthCodeURL(config, *state)));
  // The wait below may be long, and a link still held in a buffer could not be followed.
  out.Flush();
  auto redirect = (*receiver)->Wait(wait);
  if (!redirect.ok()) {
    // A run nobody attends (from cron, say) must end too.
    if (redirect.error().code() == ETIMEDOUT) {
      return kr::Error(failed + "no answer from the browser within " + std::to_string(wait.count()) +
                       " s (KR_CONSENT_TIMEOUT); run kr sc again to sign in");
    }
    return redirect.error();
  }
  // A refusal brings no code: there is nothing to exchange, and the client
  // secret is not sent for nothing.
  if (!redirect->error.empty()) {
    (*receiver)->Finish(200, "Authorization was not granted. You can close this window now.");
    return kr::Error(failed + "consent was refused in the browser: " + redirect->error);
  }
  // The browser is told the outcome once it is known: success only when the
  // token is kept.
  auto token = Exchange(config, redirect->code);
  if (!token.ok()) {
    (*receiver)->Finish(500, "Authorization failed: " + token.error().message());
    return token.error().Wrap(failed);
  }
  if (auto err = saveToken(token_path, *token, out)) {
    (*receiver)->Finish(500, "Authorization failed: " + err.message());
    return err;
  }
  (*receiver)->Finish(200, "Success! You can close this window now.");
  return token;
}

kr::Error CheckTokenPath(const std::string& path) {
  // Opening the file as saving will, then dropping it, makes every check a
  // save makes and leaves nothing behind.
  auto probe = kr::AtomicFile::OpenSecret(path);
  return probe.ok() ? kr::Error() : probe.error();
}

// A token that was read from the file is used without being tried here; TokenClient finds out on
// the first request whether it needs renewing.
kr::Result<TokenClient> getClient(const OAuthConfig& config, std::optional<Token> token,
                                  const std::string& token_path, std::chrono::seconds wait, kr::Printer& out) {
  if (!token) {
    // Consent takes the user to the browser and back: find out first
    // whether its result can be kept.
    if (auto err = CheckTokenPath(token_path)) return err.Wrap("Unable to cache oauth token: ");
    auto fresh = getTokenFromWeb(config, kRedirectPort, token_path, wait, out);
    if (!fresh.ok()) return fresh.error();
    token = std::move(*fresh);
  }
  return TokenClient(config, std::move(*token), token_path);
}

namespace {

// Relies on base_url having no trailing slash, which NewGoogleService sees to. "primary" is
// Google's name for the signed-in user's main calendar.
std::string eventsURL(const CalendarService& srv) { return srv.base_url + "/calendars/primary/events"; }

}  // namespace

// Collects the events of all pages from the start of today onwards. It is all or nothing: an error
// on a later page drops what earlier pages brought.
kr::Result<Events> googleService::ListEventByAfterTodayEvent() {
  const std::string prefix = "unable to retrieve next ten of the user's events: ";
  // One start for every page, even when the listing runs past midnight.
  const std::string timeMin = StartOfDay(std::chrono::system_clock::now());
  Events all;
  std::set<std::string> seen;
  std::string pageToken;
  for (int page = 1;; page++) {
    // Google accepts ordering by start time only together with singleEvents, which lists each
    // occurrence of a recurring event separately.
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
    // The retries go around Do rather than the bare send, so each attempt checks the token's
    // expiry afresh.
    auto resp = SendWithRetries([&] { return srv.client.Do(req); }, srv.client.limits());
    if (!resp.ok()) return resp.error().Wrap(prefix);
    if (resp->status < 200 || resp->status > 299) return kr::Error(prefix + APIError(*resp).message() + RetriedNote(*resp));
    auto events = DecodeEventsPage(resp->body);
    if (!events.ok()) return events.error().Wrap(prefix);
    for (auto& e : events->items) all.items.push_back(std::move(e));
    if (events->next_page_token.empty()) return all;
    // Tokens A, B, A stop the loop on page 3; following A again would go round the same pages.
    if (!seen.insert(events->next_page_token).second) {
      return kr::Error(prefix + "page " + std::to_string(page) + " repeats an earlier nextPageToken");
    }
    // Tested after the check for a last page, so a listing of exactly kMaxPages pages still
    // succeeds.
    if (page == kMaxPages) {
      return kr::Error(prefix + "stopped after " + std::to_string(kMaxPages) + " pages: the listing does not end");
    }
    pageToken = events->next_page_token;
  }
}

// Has its own retry loop because an insert is not repeatable: before each new attempt it lists the
// events and stops with success if this one is already there. The description serves as the
// event's identity, so it has to be distinctive.
kr::Error googleService::InsertEvent(const GEvent& event) {
  const std::string prefix = "unable to insert event: ";
  nlohmann::ordered_json body;
  body["summary"] = event.Summary;
  body["description"] = event.Description;
  // A date without a time makes an all-day event. Google treats the end date as exclusive, so one
  // day on 1 May ends on 2 May.
  body["start"] = {{"date", event.StartDate}, {"timeZone", "Asia/Shanghai"}};
  body["end"] = {{"date", event.EndDate}, {"timeZone", "Asia/Shanghai"}};
  kr::HttpRequest req{
      .method = "POST",
      .url = eventsURL(srv),
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = DumpJSON(body),
  };
  for (int retry = 1;; retry++) {
    auto resp = srv.client.Do(req);
    // Getting no answer ends the insert at once; only a retryable status leads to another attempt.
    if (!resp.ok()) return resp.error().Wrap(prefix);
    if (resp->status >= 200 && resp->status <= 299) return kr::Error();
    // If kMaxRetries were 3, failures 1 to 3 would each pause and go round, and the fourth would
    // be returned: four sends at most.
    if (!Retryable(resp->status) || retry > kMaxRetries) {
      return kr::Error(prefix + APIError(*resp).message() + RetriedNote(*resp));
    }
    std::this_thread::sleep_for(RetryPause(retry, *resp, srv.client.limits()));
    // A service that failed to answer may still have stored the event:
    // sending it again would make a second one.
    auto events = ListEventByAfterTodayEvent();
    if (!events.ok()) return events.error().Wrap(prefix);
    if (isExistInsert(*events, event.Description)) return kr::Error();
  }
}

// Looks for url anywhere inside a description, so text around it does not matter. An empty url
// matches as soon as there is one event.
bool isExistInsert(const Events& events, const std::string& url) {
  for (const auto& e : events.items) {
    if (e.description.find(url) != std::string::npos) return true;
  }
  return false;
}

kr::Result<googleService> NewGoogleService(kr::Printer& out) {
  auto limits = LimitsFromEnv();
  if (!limits.ok()) return limits.error();
  auto wait = ConsentTimeoutFromEnv();
  if (!wait.ok()) return wait.error();
  // A token file that cannot serve is reported first: the user is not
  // sent to the browser, or asked for the client secret, on its account.
  auto token = tokenFromFile(tokenPath);
  if (!token.ok()) return token.error();
  auto config = configFromFile(credentialsPath);
  if (!config.ok()) return config.error();
  // Set before getClient, since both the token exchange and the client's own requests take their
  // limits from config.
  config->limits = *limits;
  auto client = getClient(*config, std::move(*token), tokenPath, *wait, out);
  if (!client.ok()) return client.error();
  std::string base = "https://www.googleapis.com/calendar/v3";
  // A variable that is set but empty counts as unset. Trailing slashes are then dropped, because
  // eventsURL adds its own.
  if (const char* env = std::getenv("KR_CALENDAR_API_URL"); env != nullptr && *env != '\0') base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return googleService{CalendarService{std::move(*client), base}};
}

}  // namespace kr_sc
