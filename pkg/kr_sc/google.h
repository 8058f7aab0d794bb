#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kr/error.h"
#include "pkg/kr/http.h"
#include "pkg/kr_sc/timefmt.h"

namespace kr_sc {

// The client-secret file and the token file in the state directory, fixed
// when the program starts.
extern const std::string credentialsPath;
extern const std::string tokenPath;

// What a missing client-secret file is replaced with, for the user to fill in.
extern const std::string defaultCredentialsJson;

// Read and write access to the user's calendar events, nothing more.
inline constexpr char kCalendarEventsScope[] = "https://www.googleapis.com/auth/calendar.events";

// The listener port of the consent flow; the template's redirect address names it.
inline constexpr int kRedirectPort = 3000;

struct OAuthConfig {
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::string auth_url;
  std::string token_url;
  std::vector<std::string> scopes;
};

struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::optional<Time> expiry;  // none: the access token does not expire
};

// Reads Google's client-secret JSON (a "web" or an "installed" client; the
// first redirect address is used).
kr::Result<OAuthConfig> ConfigFromJSON(const std::string& content, std::vector<std::string> scopes);

// The configuration steps: reads the client-secret file at path, writing the
// template there (0600) when there is none. The errors are the messages the
// run stops with ("Please fill in the ... file and restart the program.\n").
kr::Result<OAuthConfig> configFromFile(const std::string& path);

// The consent page's address for state, asking for offline access so that
// a refresh token is issued.
std::string AuthCodeURL(const OAuthConfig& config, const std::string& state);

// At least 128 bits from the system's random source, URL-safe base64.
kr::Result<std::string> NewState();

// The token file's one line, newline included.
std::string EncodeToken(const Token& token);
kr::Result<Token> DecodeToken(const std::string& content);

kr::Result<Token> tokenFromFile(const std::string& path);

// Prints where the token goes, then writes it (0600, also when the file
// existed with other bits). Errors read "Unable to cache oauth token: ...".
kr::Error saveToken(const std::string& path, const Token& token,
                    const std::function<void(const std::string&)>& print);

// The authorisation-code grant and the refresh grant at the token endpoint.
// Neither the code, the secret nor a token ever appears in an error.
kr::Result<Token> Exchange(const OAuthConfig& config, const std::string& code);
kr::Result<Token> Refresh(const OAuthConfig& config, const std::string& refresh_token);

// An HTTP client that sends every request with the user's access token and
// renews it through the refresh token shortly before it expires. Renewed
// tokens stay in memory; a renewal answer without a refresh token keeps the
// old one.
class TokenClient {
 public:
  TokenClient(OAuthConfig config, Token token)
      : config_(std::move(config)), token_(std::move(token)) {}

  // The request with an "Authorization" header added; a token that cannot be
  // renewed is the request's error.
  kr::Result<kr::HttpResponse> Do(kr::HttpRequest request);
  const Token& token() const { return token_; }

 private:
  OAuthConfig config_;
  Token token_;
};

// Runs the consent flow: prints the consent address, listens on the loopback
// interface at port for the browser's redirect to "/redirectUrl" carrying
// the state, and exchanges the code it brings. A redirect that says the user
// refused consent ends the flow with that reason, without an exchange.
kr::Result<Token> getTokenFromWeb(const OAuthConfig& config, int port,
                                  const std::function<void(const std::string&)>& print);

// The token from token_path, or, when that is missing or unreadable, from
// the consent flow (then saved there), wrapped in a TokenClient.
kr::Result<TokenClient> getClient(const OAuthConfig& config, const std::string& token_path,
                                  const std::function<void(const std::string&)>& print);

struct GEvent {
  std::string Summary;
  std::string Description;
  std::string StartDate;  // YYYY-MM-DD
  std::string EndDate;    // YYYY-MM-DD
};

struct Event {
  std::string id;
  std::string summary;
  std::string description;  // "" when the event has none
};

struct Events {
  std::vector<Event> items;
  std::string next_page_token;  // announced, never followed
};

struct CalendarService {
  TokenClient client;
  std::string base_url;  // e.g. https://www.googleapis.com/calendar/v3
};

struct googleService {
  CalendarService srv;

  // The primary calendar's events from today's local midnight on: the first
  // page of the answer only.
  kr::Result<Events> ListEventByAfterTodayEvent();
  // Adds an all-day event to the primary calendar.
  kr::Error InsertEvent(const GEvent& event);
};

// The configuration steps, the token and the Calendar service, as the sync
// needs them; the Calendar address comes from KR_CALENDAR_API_URL when that
// is set. Progress lines of the consent flow go to standard output.
kr::Result<googleService> NewGoogleService();

}  // namespace kr_sc
