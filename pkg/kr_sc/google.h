#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kr/error.h"
#include "pkg/kr/http.h"
#include "pkg/kr/printer.h"
#include "pkg/kr_sc/limits.h"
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
  kr::HttpLimits limits;  // of every request to the token endpoint and through a TokenClient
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

// The token file's one line, newline included. An expiry outside the
// years the file can hold (about 1 to 9999) is written as the nearest
// time inside them, so that the file always reads back.
std::string EncodeToken(const Token& token);
kr::Result<Token> DecodeToken(const std::string& content);

// The longest lifetime an access token is taken to have, whatever the
// token endpoint says: a renewal a year on costs nothing, an expiry
// arithmetic that overflows would.
inline constexpr int64_t kMaxTokenLifetime = int64_t{365} * 24 * 3600;

// The token endpoint's answer to a grant, received at now. Its
// "expires_in" (a number, or a number in a string) counts from now: absent,
// null or 0 means the access token does not expire; a lifetime beyond
// kMaxTokenLifetime counts as that; a negative or unreadable one as
// "expired already", so that the token is renewed when it is next used.
kr::Result<Token> DecodeTokenAnswer(const std::string& body, Time now);

// A failed answer of the token endpoint: "oauth2: cannot fetch token: 400
// Bad Request: invalid_grant: Token has been expired or revoked." The
// answer's own words are kept; the request, which carries the secrets, is
// not.
kr::Error TokenError(const kr::HttpResponse& response);

kr::Result<Token> tokenFromFile(const std::string& path);

// Prints where the token goes on out, then writes it (0600, also when the
// file existed with other bits). Anything at path but a regular file is refused
// and left as it is. Errors read "Unable to cache oauth token: ...".
kr::Error saveToken(const std::string& path, const Token& token, kr::Printer& out);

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

  // The request with an "Authorization" header added, sent with the
  // configuration's limits; a token that cannot be renewed is the request's
  // error.
  kr::Result<kr::HttpResponse> Do(kr::HttpRequest request);
  const Token& token() const { return token_; }

 private:
  OAuthConfig config_;
  Token token_;
};

// Fails unless the token can be saved at path: it must be missing or a
// regular file that can be opened, in a folder that takes a new file.
// Nothing is changed. Errors read "open PATH: reason".
kr::Error CheckTokenPath(const std::string& path);

// Runs the consent flow: prints the consent address on out (at once, for
// the user to open while the flow waits), listens on the loopback
// interface at port for the browser's redirect to "/redirectUrl" carrying
// the state, and exchanges the code it brings. A redirect that says the user
// refused consent ends the flow with that reason, without an exchange.
kr::Result<Token> getTokenFromWeb(const OAuthConfig& config, int port, kr::Printer& out);

// The token from token_path, or, when that is missing or unreadable, from
// the consent flow (then saved there), wrapped in a TokenClient. A token
// path that cannot be written stops the run before the consent flow starts.
// The consent flow prints on out.
kr::Result<TokenClient> getClient(const OAuthConfig& config, const std::string& token_path,
                                  kr::Printer& out);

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

// The events list, or one page of it.
struct Events {
  std::vector<Event> items;
  std::string next_page_token;  // of a page: where the next one starts; "" on the last
};

// One page of the Calendar's events list answer.
kr::Result<Events> DecodeEventsPage(const std::string& body);

// A failed answer of the Calendar API: "googleapi: Error 401: Invalid
// Credentials, authError", from its error document when there is one.
kr::Error APIError(const kr::HttpResponse& response);

struct CalendarService {
  TokenClient client;
  std::string base_url;  // e.g. https://www.googleapis.com/calendar/v3
};

struct googleService {
  CalendarService srv;

  // The primary calendar's events from today's local midnight on, every
  // page of them. A page token that comes back a second time, or more than
  // kMaxPages pages, end the listing with an error.
  kr::Result<Events> ListEventByAfterTodayEvent();
  // Adds an all-day event to the primary calendar.
  kr::Error InsertEvent(const GEvent& event);
};

// The configuration steps, the token and the Calendar service, as the sync
// needs them; the Calendar address comes from KR_CALENDAR_API_URL when that
// is set, the requests' time limits from LimitsFromEnv. Progress lines of
// the consent flow go to out.
kr::Result<googleService> NewGoogleService(kr::Printer& out);

}  // namespace kr_sc
