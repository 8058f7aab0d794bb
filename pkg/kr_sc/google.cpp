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
#include <sstream>

#include "pkg/kr/kr.h"
#include "pkg/kr_net/net.h"
#include "pkg/kr_sc/jsontext.h"

namespace kr_sc {

namespace {

std::string stateFile(const char* name) {
  auto dir = kr::StateDir();
  return kr::JoinPath(dir.ok() ? *dir : "", name);
}

using Print = std::function<void(const std::string&)>;

// Writes a file that holds a secret so that it is never readable by others,
// not even for a moment: an existing file is narrowed to 0600 before the new
// content replaces it (the replacement keeps the file's bits).
kr::Error writeSecretFile(const std::string& path, const std::string& data) {
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    return kr::Error::FromErrno("chmod", path, errno);
  }
  return kr::WriteFileAtomic(path, data, 0600);
}

// Makes <, > and & safe to show inside HTML, as \u escapes. In a JSON text
// they can stand only inside strings, so the whole text may be rewritten.
std::string escapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// "oauth2: cannot fetch token: 400 Bad Request: invalid_grant: Token has
// been expired or revoked." The answer's own words are kept; the request,
// which carries the secrets, is not.
kr::Error tokenError(const kr::HttpResponse& r) {
  std::string msg = "oauth2: cannot fetch token: " + std::to_string(r.status);
  if (!r.reason.empty()) msg += " " + r.reason;
  auto doc = ParseJSON(r.body);
  if (doc.ok() && doc->is_object()) {
    auto code = StringMember(*doc, "error");
    auto desc = StringMember(*doc, "error_description");
    if (code.ok() && !code->empty()) msg += ": " + *code;
    if (desc.ok() && !desc->empty()) msg += ": " + *desc;
  }
  return kr::Error(OneLine(msg));
}

kr::Result<Token> postToken(const OAuthConfig& config,
                            const std::vector<std::pair<std::string, std::string>>& params) {
  kr::HttpRequest req{
      .method = "POST",
      .url = config.token_url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}},
      .body = kr::EncodeQuery(params),
  };
  auto resp = kr_net::HttpDo(req);
  if (!resp.ok()) return resp.error().Wrap("oauth2: cannot fetch token: ");
  if (resp->status < 200 || resp->status > 299) return tokenError(*resp);
  auto doc = ParseJSON(resp->body);
  if (!doc.ok()) return doc.error().Wrap("oauth2: cannot parse json: ");
  if (!doc->is_object()) return kr::Error("oauth2: cannot parse json: not an object");
  Token token;
  auto access = StringMember(*doc, "access_token");
  auto type = StringMember(*doc, "token_type");
  auto refresh = StringMember(*doc, "refresh_token");
  for (const auto* r : {&access, &type, &refresh}) {
    if (!r->ok()) return r->error().Wrap("oauth2: cannot parse json: ");
  }
  token.access_token = *access;
  token.token_type = *type;
  token.refresh_token = *refresh;
  if (token.access_token.empty()) return kr::Error("oauth2: server response missing access_token");
  // Some servers send the lifetime as a string.
  long long expires_in = 0;
  auto it = doc->find("expires_in");
  if (it != doc->end()) {
    if (it->is_number()) {
      expires_in = it->get<long long>();
    } else if (it->is_string()) {
      expires_in = std::atoll(it->get<std::string>().c_str());
    }
  }
  if (expires_in > 0) {
    token.expiry = AddSeconds(Now(), expires_in);
  }
  return token;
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

kr::Result<OAuthConfig> ConfigFromJSON(const std::string& content, std::vector<std::string> scopes) {
  auto doc = ParseJSON(content);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return kr::Error("the client secret file is not a JSON object");
  const nlohmann::json* client = nullptr;
  for (const char* kind : {"web", "installed"}) {
    auto it = doc->find(kind);
    if (it != doc->end() && !it->is_null()) {
      if (!it->is_object()) return kr::Error(std::string("\"") + kind + "\" is not an object");
      client = &*it;
      break;
    }
  }
  if (client == nullptr) return kr::Error("no credentials found: neither \"web\" nor \"installed\"");
  OAuthConfig config;
  struct {
    const char* key;
    std::string* field;
  } fields[] = {{"client_id", &config.client_id},
                {"client_secret", &config.client_secret},
                {"auth_uri", &config.auth_url},
                {"token_uri", &config.token_url}};
  for (const auto& f : fields) {
    auto v = StringMember(*client, f.key);
    if (!v.ok()) return v.error();
    *f.field = *v;
  }
  auto uris = client->find("redirect_uris");
  if (uris != client->end() && !uris->is_null() && !uris->is_array()) {
    return kr::Error("\"redirect_uris\" is not a list");
  }
  if (uris == client->end() || !uris->is_array() || uris->empty()) {
    return kr::Error("missing redirect URL in the client secret file");
  }
  if (!(*uris)[0].is_string()) return kr::Error("\"redirect_uris\" holds something other than text");
  config.redirect_url = (*uris)[0].get<std::string>();
  config.scopes = std::move(scopes);
  return config;
}

kr::Result<OAuthConfig> configFromFile(const std::string& path) {
  const std::string fillIn = "Please fill in the " + path + " file and restart the program.\n";
  auto content = kr::ReadFile(path);
  if (!content.ok()) {
    // Only a missing file is replaced: one that exists but cannot be read
    // may hold the user's secret.
    if (kr::IsExist(path)) return content.error().Wrap("unable to read client secret file: ");
    if (auto err = writeSecretFile(path, defaultCredentialsJson)) {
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

std::string EncodeToken(const Token& token) {
  nlohmann::ordered_json doc;
  doc["access_token"] = token.access_token;
  if (!token.token_type.empty()) doc["token_type"] = token.token_type;
  if (!token.refresh_token.empty()) doc["refresh_token"] = token.refresh_token;
  doc["expiry"] = token.expiry ? FormatRFC3339(*token.expiry) : "0001-01-01T00:00:00Z";
  return escapeHTML(DumpJSON(doc)) + "\n";
}

kr::Result<Token> DecodeToken(const std::string& content) {
  nlohmann::json doc;
  try {
    // One JSON value; whatever follows it is not looked at.
    std::istringstream in(content);
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return kr::Error("the token file is not JSON");
  }
  if (!doc.is_object()) return kr::Error("the token file is not a JSON object");
  Token token;
  auto access = StringMember(doc, "access_token");
  auto type = StringMember(doc, "token_type");
  auto refresh = StringMember(doc, "refresh_token");
  auto expiry = StringMember(doc, "expiry");
  for (const auto* r : {&access, &type, &refresh, &expiry}) {
    if (!r->ok()) return r->error();
  }
  token.access_token = *access;
  token.token_type = *type;
  token.refresh_token = *refresh;
  if (!expiry->empty()) {
    auto t = ParseRFC3339(*expiry);
    if (!t) return kr::Error("\"expiry\" is not an RFC 3339 time");
    if (*t != *ParseRFC3339("0001-01-01T00:00:00Z")) token.expiry = *t;
  }
  return token;
}

kr::Result<Token> tokenFromFile(const std::string& path) {
  auto content = kr::ReadFile(path);
  if (!content.ok()) return content.error();
  return DecodeToken(*content);
}

kr::Error saveToken(const std::string& path, const Token& token, const Print& print) {
  print("Saving credential file to: " + path + "\n");
  return writeSecretFile(path, EncodeToken(token)).Wrap("Unable to cache oauth token: ");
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
  if (token_.access_token.empty() || expired(token_)) {
    if (token_.refresh_token.empty()) return kr::Error("oauth2: token expired and refresh token is not set");
    auto fresh = Refresh(config_, token_.refresh_token);
    if (!fresh.ok()) return fresh.error();
    if (fresh->refresh_token.empty()) fresh->refresh_token = token_.refresh_token;
    token_ = std::move(*fresh);
  }
  request.headers.emplace_back("Authorization", authType(token_.token_type) + " " + token_.access_token);
  return kr_net::HttpDo(request);
}

kr::Result<Token> getTokenFromWeb(const OAuthConfig& config, int port, const Print& print) {
  auto state = NewState();
  if (!state.ok()) return state.error();
  auto receiver = kr_net::ListenForCode(port, "/redirectUrl", *state);
  if (!receiver.ok()) return receiver.error();
  print("Go to the following link in your browser then type the authorization code: \n" +
        AuthCodeURL(config, *state) + "\n");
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

kr::Result<TokenClient> getClient(const OAuthConfig& config, const std::string& token_path,
                                  const Print& print) {
  auto token = tokenFromFile(token_path);
  if (!token.ok()) {
    token = getTokenFromWeb(config, kRedirectPort, print);
    if (!token.ok()) return token.error();
    if (auto err = saveToken(token_path, *token, print)) return err;
  }
  return TokenClient(config, std::move(*token));
}

namespace {

// "googleapi: Error 401: Invalid Credentials, authError", from the
// Calendar API's error document when there is one.
kr::Error apiError(const kr::HttpResponse& r) {
  auto doc = ParseJSON(r.body);
  if (doc.ok() && doc->is_object() && doc->contains("error") && (*doc)["error"].is_object()) {
    const auto& e = (*doc)["error"];
    auto message = StringMember(e, "message");
    std::string msg = "googleapi: Error " + std::to_string(r.status) + ": " +
                      (message.ok() ? *message : std::string());
    if (e.contains("errors") && e["errors"].is_array()) {
      for (const auto& item : e["errors"]) {
        if (!item.is_object()) continue;
        auto reason = StringMember(item, "reason");
        if (reason.ok() && !reason->empty()) msg += ", " + *reason;
      }
    }
    return kr::Error(OneLine(msg));
  }
  std::string msg = "googleapi: got HTTP response code " + std::to_string(r.status);
  if (!r.reason.empty()) msg += " " + r.reason;
  return kr::Error(OneLine(msg));
}

std::string eventsURL(const CalendarService& srv) { return srv.base_url + "/calendars/primary/events"; }

}  // namespace

kr::Result<Events> googleService::ListEventByAfterTodayEvent() {
  const std::string prefix = "unable to retrieve next ten of the user's events: ";
  std::string timeMin = StartOfDay(std::chrono::system_clock::now());
  kr::HttpRequest req{
      .method = "GET",
      .url = eventsURL(srv) + "?" +
             kr::EncodeQuery({{"orderBy", "startTime"},
                              {"showDeleted", "false"},
                              {"singleEvents", "true"},
                              {"timeMin", timeMin}}),
      .headers = {{"Accept", "application/json"}},
  };
  auto resp = srv.client.Do(req);
  if (!resp.ok()) return resp.error().Wrap(prefix);
  if (resp->status < 200 || resp->status > 299) return apiError(*resp).Wrap(prefix);
  auto doc = ParseJSON(resp->body);
  if (!doc.ok()) return doc.error().Wrap(prefix);
  if (!doc->is_object()) return kr::Error(prefix + "the answer is not a JSON object");
  Events events;
  auto token = StringMember(*doc, "nextPageToken");
  if (token.ok()) events.next_page_token = *token;
  auto items = doc->find("items");
  if (items != doc->end() && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      Event e;
      auto id = StringMember(item, "id");
      auto summary = StringMember(item, "summary");
      auto description = StringMember(item, "description");
      if (!description.ok()) return description.error().Wrap(prefix);
      if (id.ok()) e.id = *id;
      if (summary.ok()) e.summary = *summary;
      e.description = *description;
      events.items.push_back(std::move(e));
    }
  }
  return events;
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
  if (resp->status < 200 || resp->status > 299) return apiError(*resp).Wrap(prefix);
  return kr::Error();
}

kr::Result<googleService> NewGoogleService() {
  auto config = configFromFile(credentialsPath);
  if (!config.ok()) return config.error();
  Print print = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  auto client = getClient(*config, tokenPath, print);
  if (!client.ok()) return client.error();
  std::string base = "https://www.googleapis.com/calendar/v3";
  if (const char* env = std::getenv("KR_CALENDAR_API_URL"); env != nullptr && *env != '\0') base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return googleService{CalendarService{std::move(*client), base}};
}

}  // namespace kr_sc
