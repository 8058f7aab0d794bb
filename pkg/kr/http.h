#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as is; set a Content-Type header to match
};

struct HttpResponse {
  int status = 0;      // e.g. 200
  std::string reason;  // the status line's text, e.g. "OK" (filled in for HTTP/2, which has none)
  std::string body;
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

// Decodes a query component: "+" is a space, %XX a byte. Malformed escapes
// are kept as they are.
std::string QueryUnescape(std::string_view s);

}  // namespace kr
