// What the Google side of the sync reads from outside (the client-secret
// file, the token file, the token endpoint's and the Calendar's answers) and
// the token file it writes. Nothing here touches the network or a file, so
// that the fuzz target can link it alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "pkg/kr_sc/google.h"
#include "pkg/kr_sc/jsontext.h"

namespace kr_sc {

namespace {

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

int64_t daySeconds(std::chrono::year_month_day day) {
  return std::chrono::sys_days(day).time_since_epoch().count() * int64_t{86400};
}

// Instants that read as years 1 to 9999 in every time zone (no zone is a
// day or more away from UTC).
Time writableExpiry(Time t) {
  using namespace std::chrono;
  static const Time earliest{daySeconds(year(1) / January / 2), 0};
  static const Time latest{daySeconds(year(9999) / December / 30), 0};
  return std::clamp(t, earliest, latest);
}

// The access token's lifetime in seconds from the token answer's
// "expires_in": nullopt when it does not expire, 0 when it is to be
// renewed at once (see DecodeTokenAnswer).
std::optional<int64_t> lifetime(const nlohmann::json& doc) {
  auto it = doc.find("expires_in");
  if (it == doc.end() || it->is_null()) return std::nullopt;
  double seconds = 0;
  if (it->is_number()) {
    seconds = it->get<double>();
  } else if (it->is_string()) {
    // Some servers send the lifetime as a string.
    const std::string& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return 0;
  } else {
    return 0;
  }
  if (std::isnan(seconds) || seconds < 0) return 0;
  if (seconds == 0) return std::nullopt;
  if (seconds >= static_cast<double>(kMaxTokenLifetime)) return kMaxTokenLifetime;
  return static_cast<int64_t>(seconds);
}

// The access token and its type go into the header of every request: a
// control character could end that header and start another, a space
// change what it says. Either is refused, with prefix before
// "\"access_token\" holds control characters or spaces".
kr::Error checkHeaderValues(const Token& token, const std::string& prefix) {
  const std::pair<const char*, const std::string*> values[] = {{"access_token", &token.access_token},
                                                               {"token_type", &token.token_type}};
  for (const auto& [key, value] : values) {
    for (unsigned char c : *value) {
      if (c <= 0x20 || c == 0x7f) {
        return kr::Error(prefix + "\"" + key + "\" holds control characters or spaces");
      }
    }
  }
  return kr::Error();
}

}  // namespace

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

std::string EncodeToken(const Token& token) {
  nlohmann::ordered_json doc;
  doc["access_token"] = token.access_token;
  if (!token.token_type.empty()) doc["token_type"] = token.token_type;
  if (!token.refresh_token.empty()) doc["refresh_token"] = token.refresh_token;
  doc["expiry"] = token.expiry ? FormatRFC3339(writableExpiry(*token.expiry)) : "0001-01-01T00:00:00Z";
  return escapeHTML(DumpJSON(doc)) + "\n";
}

kr::Result<Token> DecodeToken(const std::string& content) {
  if (auto err = CheckDepth(content)) return err.Wrap("the token file: ");
  // One JSON value; whatever follows it is not looked at.
  auto doc = ParseLeadingJSON(content);
  if (!doc.ok()) return kr::Error("the token file is not JSON");
  if (!doc->is_object()) return kr::Error("the token file is not a JSON object");
  Token token;
  auto access = StringMember(*doc, "access_token");
  auto type = StringMember(*doc, "token_type");
  auto refresh = StringMember(*doc, "refresh_token");
  auto expiry = StringMember(*doc, "expiry");
  for (const auto* r : {&access, &type, &refresh, &expiry}) {
    if (!r->ok()) return r->error();
  }
  token.access_token = *access;
  token.token_type = *type;
  token.refresh_token = *refresh;
  if (auto err = checkHeaderValues(token, "")) return err;
  if (!expiry->empty()) {
    auto t = ParseRFC3339(*expiry);
    if (!t) return kr::Error("\"expiry\" is not an RFC 3339 time");
    if (*t != *ParseRFC3339("0001-01-01T00:00:00Z")) token.expiry = *t;
  }
  return token;
}

kr::Result<Token> DecodeTokenAnswer(const std::string& body, Time now) {
  auto doc = ParseJSON(body);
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
  if (auto err = checkHeaderValues(token, "oauth2: server response's ")) return err;
  if (auto seconds = lifetime(*doc)) token.expiry = AddSeconds(now, *seconds);
  return token;
}

std::string GrantError(const kr::HttpResponse& r) {
  auto doc = ParseJSON(r.body);
  if (!doc.ok() || !doc->is_object()) return "";
  auto code = StringMember(*doc, "error");
  return code.ok() ? *code : "";
}

kr::Error TokenError(const kr::HttpResponse& r) {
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

kr::Result<Events> DecodeEventsPage(const std::string& body) {
  // Every field the sync goes by is checked: an answer of another shape
  // read as an empty calendar would have every task copied again.
  const std::string answer = "Google Calendar answer";
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return kr::Error(answer + " is not a JSON object");
  Events events;
  auto token = StringMember(*doc, "nextPageToken");
  if (!token.ok()) return kr::Error(answer + ": \"nextPageToken\" is not a string");
  events.next_page_token = *token;
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_array()) return kr::Error(answer + ": \"items\" is not an array");
  for (size_t i = 0; i < items->size(); i++) {
    const auto& item = (*items)[i];
    const std::string field = "\"items[" + std::to_string(i) + "]";
    if (!item.is_object()) return kr::Error(answer + ": " + field + "\" is not an object");
    Event e;
    auto description = StringMember(item, "description");
    if (!description.ok()) return kr::Error(answer + ": " + field + ".description\" is not a string");
    e.description = *description;
    // Only shown, never relied on.
    auto id = StringMember(item, "id");
    auto summary = StringMember(item, "summary");
    if (id.ok()) e.id = *id;
    if (summary.ok()) e.summary = *summary;
    events.items.push_back(std::move(e));
  }
  return events;
}

kr::Error APIError(const kr::HttpResponse& r) {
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

}  // namespace kr_sc
