/*
 * Turns text into URL components and back, removes user information from addresses and names
 * status codes. Both public escapers share one byte-by-byte encoder and differ only in how they
 * write a space; the query builder runs each key and value through the query escaper before adding
 * its own separators. The functions keep no state between calls, so they can be called in any
 * order.
 */
#include "pkg/kr/http.h"

#include <cctype>

namespace kr {

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Works on bytes, not characters, so a two-byte UTF-8 letter becomes two escapes. The unsigned
// loop variable keeps bytes above 127 positive, which both std::isalnum and the kHex index need:
// 0xC3 gives kHex[12] and kHex[3], "%C3".
std::string escape(std::string_view s, bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns -1 for a non-digit, which QueryUnescape tests before it combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string QueryEscape(std::string_view s) { return escape(s, true); }

std::string PathEscape(std::string_view s) { return escape(s, false); }

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // A pair adds at least "=", so out is empty only before the first one, even if its key and
    // value are both empty.
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string WithoutUserInfo(std::string_view url) {
  // The authority starts after "scheme://" (or at the start of an address
  // written without a scheme) and ends at the path, query or fragment.
  size_t start = 0;
  size_t scheme = url.find("://");
  // A "://" that follows a "/", "?" or "#" belongs to the path, query or fragment, so start stays
  // 0.
  if (scheme != std::string_view::npos && url.find_first_of("/?#") > scheme) start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // at counts from start, not from the beginning of url, hence start + at + 1 below.
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Skips the two digits; the loop's own i++ passes the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace kr
