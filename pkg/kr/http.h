#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// How long and how much one request may take. A server that accepts and
// never answers, or one that never stops answering, ends the request
// instead of holding the caller; an answer that is slow but keeps moving
// is waited for.
struct HttpLimits {
  int connect_seconds = 30;  // name lookup, TCP, proxy and TLS handshakes
  int stall_seconds = 60;    // once connected: the longest time without a byte moving
  size_t max_answer_bytes = size_t{64} << 20;  // headers and body, after decompression
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as is; set a Content-Type header to match
  HttpLimits limits;
};

struct HttpResponse {
  int status = 0;      // e.g. 200
  std::string reason;  // the status line's text, e.g. "OK" (filled in for HTTP/2, which has none)
  std::string body;
  // How many seconds the answer's Retry-After header asks the client to
  // wait (a number of seconds, or a date turned into the seconds until
  // then); -1 when there is none or it cannot be read.
  long long retry_after = -1;
};

// The standard text of an HTTP status code ("Not Found"); "" when unknown.
std::string StatusText(int status);

// Escapes s for a URL query component: unreserved characters stay, a space
// becomes "+", everything else is %XX.
std::string QueryEscape(std::string_view s);

// Escapes s for one path segment: unreserved characters stay, everything
// else (including "/", "?", "#" and "%") is %XX, so the value cannot change
// which resource the path names.
std::string PathEscape(std::string_view s);

// "k1=v1&k2=v2" with each key and value query-escaped, in the given order.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

// url without the user information of its authority
// ("https://user:pw@host/p" is "https://host/p"), for showing an address in
// a message: the password of a gateway or proxy must not end up on screen.
std::string WithoutUserInfo(std::string_view url);

// Decodes a query component: "+" is a space, %XX a byte. Malformed escapes
// are kept as they are.
std::string QueryUnescape(std::string_view s);

}  // namespace kr
