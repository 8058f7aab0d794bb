#pragma once

#include <chrono>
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
// An access token or token type holding a control character or a space is
// refused, as in DecodeTokenAnswer.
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
// An access token or token type holding a control character or a space is
// refused: each goes into a header of the requests that follow.
kr::Result<Token> DecodeTokenAnswer(const std::string& body, Time now);

// The "error" code of a failed answer of the token endpoint
// ("invalid_grant"), "" when it has none.
std::string GrantError(const kr::HttpResponse& response);

// A failed answer of the token endpoint: "oauth2: cannot fetch token: 400
// Bad Request: invalid_grant: Token has been expired or revoked." The
// answer's own words are kept; the request, which carries the secrets, is
// not.
kr::Error TokenError(const kr::HttpResponse& response);

// What to do when the saved sign-in no longer works: "delete PATH and run
// kr sc again to sign in".
std::string SignInAgain(const std::string& token_path);

// The token saved at path: nullopt when there is no file there; an error,
// naming the file and what to do, when there is one that cannot be read or
// does not hold a token ("unable to read token file: the token file is
// not JSON: delete PATH and run kr sc again to sign in").
kr::Result<std::optional<Token>> tokenFromFile(const std::string& path);

// Prints where the token goes on out, then writes it (0600, also when the
// file existed with other bits). Anything at path but a regular file is refused
// and left as it is. Errors read "Unable to cache oauth token: ...".
kr::Error saveToken(const std::string& path, const Token& token, kr::Printer& out);

// The authorisation-code grant and the refresh grant at the token endpoint,
// each asked again while the endpoint is busy (SendWithRetries). Neither
// the code, the secret nor a token ever appears in an error. *refused,
// when given, tells whether the endpoint refused the grant itself
// (invalid_grant: the code or the refresh token is no good any more).
kr::Result<Token> Exchange(const OAuthConfig& config, const std::string& code);
kr::Result<Token> Refresh(const OAuthConfig& config, const std::string& refresh_token,
                          bool* refused = nullptr);

// An HTTP client that sends every request with the user's access token.
// The token is renewed through the refresh token:
// - shortly before it expires; the renewed token stays in memory;
// - once per client, when the service refuses it (401) before it has
//   expired (revoked, say): the renewed token is saved to token_path (when
//   there is one) and the request is sent again.
// A renewal answer without a refresh token keeps the old one. When the
// sign-in cannot be renewed (no refresh token, or the token endpoint says
// invalid_grant) the error, and a 401 that renewal did not cure, say to
// sign in again (SignInAgain).
class TokenClient {
 public:
  TokenClient(OAuthConfig config, Token token, std::string token_path = "")
      : config_(std::move(config)), token_(std::move(token)), token_path_(std::move(token_path)) {}

  // The request with an "Authorization" header added, sent with the
  // configuration's limits. A token that cannot be renewed is the request's
  // error, as are a 401 that renewal did not cure ("googleapi: Error 401:
  // ...: delete PATH and run kr sc again to sign in") and a renewed token
  // that cannot be saved ("Unable to cache oauth token: ...").
  kr::Result<kr::HttpResponse> Do(const kr::HttpRequest& request);
  const Token& token() const { return token_; }
  const kr::HttpLimits& limits() const { return config_.limits; }

 private:
  kr::Error renew();
  kr::Result<kr::HttpResponse> send(const kr::HttpRequest& request) const;
  // The advice to sign in again, as ": delete ...", or "" without a token path.
  std::string signInAgain() const;

  OAuthConfig config_;
  Token token_;
  std::string token_path_;
  bool renewed_after_refusal_ = false;
};

// Fails unless the token can be saved at path: it must be missing or a
// regular file that can be opened, in a folder that takes a new file.
// Nothing is changed. Errors read "open PATH: reason".
kr::Error CheckTokenPath(const std::string& path);

// Runs the consent flow: prints the consent address on out (at once, for
// the user to open while the flow waits), listens on the loopback
// interface at port for the browser's redirect to "/redirectUrl" carrying
// the state, exchanges the code it brings and saves the token at
// token_path. The browser is told the outcome only then: success once the
// token is saved, or why not. A redirect that says the user refused consent
// ends the flow with that reason, without an exchange; no redirect within
// wait ends it too.
kr::Result<Token> getTokenFromWeb(const OAuthConfig& config, int port, const std::string& token_path,
                                  std::chrono::seconds wait, kr::Printer& out);

// A TokenClient with token, or, when there is none, with a token from the
// consent flow (waiting at most wait for the browser), saved at token_path.
// A token path that cannot be written stops the run before the consent
// flow starts. The consent flow prints on out.
kr::Result<TokenClient> getClient(const OAuthConfig& config, std::optional<Token> token,
                                  const std::string& token_path, std::chrono::seconds wait, kr::Printer& out);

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

// One page of the Calendar's events list answer. Every field the sync goes
// by must have its JSON type ("items" an array of objects, an event's
// "description" a string when present, "nextPageToken" a string), or the
// page is refused with a line naming the field:
// "Google Calendar answer: \"items\" is not an array".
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
  // kMaxPages pages, end the listing with an error. A busy service is asked
  // again (SendWithRetries).
  kr::Result<Events> ListEventByAfterTodayEvent();
  // Adds an all-day event to the primary calendar. A busy service is asked
  // again as SendWithRetries says, but only after listing the calendar
  // again: an insert that was stored although its answer said otherwise is
  // not made twice. Found there, the event counts as added.
  kr::Error InsertEvent(const GEvent& event);
};

// Whether an event of events carries url in its description: the task at
// url was copied before.
bool isExistInsert(const Events& events, const std::string& url);

// The steps before the sync, in this order: the time limits from
// LimitsFromEnv and ConsentTimeoutFromEnv; the token file (a broken one
// ends the run here, before anything else happens); the configuration
// steps; the token, from the consent flow when there is none; the Calendar
// service, at KR_CALENDAR_API_URL when that is set. Progress lines of the
// consent flow go to out.
kr::Result<googleService> NewGoogleService(kr::Printer& out);

}  // namespace kr_sc
