#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <memory>
#include <mutex>

#include "pkg/net/net.h"

namespace net {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer's bookkeeping, shared with libcurl's callbacks: what may
// still come in, and when bytes last moved.
struct Transfer {
  const kr::HttpLimits* limits = nullptr;
  kr::HttpResponse* response = nullptr;
  size_t answer_bytes = 0;
  bool too_large = false;
  bool stalled = false;
  curl_off_t sent = 0;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();

  // Counts n more bytes of the answer; false once the answer outgrows its limit.
  bool take(size_t n) {
    last_move = std::chrono::steady_clock::now();
    if (n > limits->max_answer_bytes - answer_bytes) {
      too_large = true;
      return false;
    }
    answer_bytes += n;
    return true;
  }
};

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  auto* t = static_cast<Transfer*>(out);
  // A count other than the one given ends the transfer.
  if (!t->take(size * n)) return 0;
  t->response->body.append(data, size * n);
  return size * n;
}

// The value of line when it is the header name (any case), without the
// blanks around it.
std::optional<std::string> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  return std::string(value);
}

// Retry-After as seconds from now: "120", or an HTTP date; -1 when it is
// neither.
long long retryAfter(const std::string& value) {
  if (value.empty()) return -1;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // More digits than a year of seconds needs are as good as forever.
    return value.size() > 12 ? 999999999999LL : std::stoll(value);
  }
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return -1;
  return std::max<long long>(0, static_cast<long long>(when) - static_cast<long long>(std::time(nullptr)));
}

// Collects the reason phrase of the last status line ("HTTP/1.1 200 OK").
size_t readHeader(char* data, size_t size, size_t n, void* out) {
  auto* t = static_cast<Transfer*>(out);
  if (!t->take(size * n)) return 0;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue, say): its headers are the ones that count.
    t->response->retry_after = -1;
    std::string& reason = t->response->reason;
    reason.clear();
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view rest = line.substr(sp2 + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      reason.assign(rest);
    }
  } else if (auto value = headerValue(line, "retry-after")) {
    t->response->retry_after = retryAfter(*value);
  }
  return size * n;
}

// Called about once a second even while nothing moves. The connection
// phase has a limit of its own (CURLOPT_CONNECTTIMEOUT); the stall clock
// starts when the connection is up, and is wound back by every byte sent
// or received.
int checkStall(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(p);
  auto now = std::chrono::steady_clock::now();
  if (ulnow != t->sent) {
    t->sent = ulnow;
    t->last_move = now;
  }
  if (t->limits->stall_seconds > 0 && now - t->last_move >= std::chrono::seconds(t->limits->stall_seconds)) {
    t->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// A URL fit for a message: no user information, on one line.
std::string shown(const std::string& url) {
  std::string out = kr::WithoutUserInfo(url);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

std::string sizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Whether the URL's host is this machine's loopback interface, which no
// proxy can reach on the user's behalf.
bool isLoopbackHost(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  char* host = nullptr;
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string h = host;
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    loopback = h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") ||
               h == "[::1]";
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loopback;
}

}  // namespace

kr::Result<kr::HttpResponse> HttpDo(const kr::HttpRequest& request) {
  globalInit();
  const std::string what = request.method + " " + shown(request.url) + ": ";
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return kr::Error(what + "cannot start an HTTP client");
  CURL* h = curl.get();

  kr::HttpResponse response;
  Transfer transfer{.limits = &request.limits, .response = &response};
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.limits.connect_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.limits.connect_seconds));
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkStall);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Accept whatever compression libcurl can undo.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (isLoopbackHost(request.url)) curl_easy_setopt(h, CURLOPT_PROXY, "");

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // A line break in a header would end it and start another: whatever a
  // value holds, it never becomes a header of its own.
  for (const auto& [name, value] : request.headers) {
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return kr::Error(what + "the " + name + " header holds a line break");
    }
  }
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies
  // and wait for an answer some servers never give.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

#if LIBCURL_VERSION_NUM >= 0x075000
  // The stall clock starts once the connection is up (see checkStall).
  // Older libcurl has no such hook: there it starts with the request, which
  // only makes the first wait shorter.
  transfer.last_move = std::chrono::steady_clock::time_point::max();
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, +[](void* p, char*, char*, int, int) {
    static_cast<Transfer*>(p)->last_move = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
  });
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
#endif

  CURLcode rc = curl_easy_perform(h);
  if (transfer.stalled) {
    return kr::Error(what + "timed out after " + std::to_string(request.limits.stall_seconds) + " s");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The only time limit libcurl itself keeps here is the connection's.
    return kr::Error(what + "timed out after " + std::to_string(request.limits.connect_seconds) + " s");
  }
  if (transfer.too_large) {
    return kr::Error(what + "the answer is larger than " + sizeText(request.limits.max_answer_bytes));
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return kr::Error(what + why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (response.reason.empty()) response.reason = kr::StatusText(response.status);
  return response;
}

}  // namespace net
