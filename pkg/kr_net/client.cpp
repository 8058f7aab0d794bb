/*
 * Sends one blocking HTTP or HTTPS request through libcurl and returns its status, reason phrase
 * and body. HttpDo makes a new handle for each call, so calls share only the one-time library
 * setup. While the transfer runs, libcurl passes body pieces to appendBody and header lines to
 * readStatusLine, which write straight into the response. An HTTP status such as 404 is still a
 * response; an error means that the client could not start or the transfer failed.
 */
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "pkg/kr_net/net.h"

namespace kr_net {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs once per piece of the body. Returning less than size * n would make libcurl abort the
// transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Collects the reason phrase of the last status line ("HTTP/1.1 200 OK").
size_t readStatusLine(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* reason = static_cast<std::string*>(out);
    // One request can bring several status lines (an interim 100, then 200), so the last one wins.
    reason->clear();
    // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, leaving "OK". Without a second space the
    // reason stays empty and HttpDo fills it in.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view rest = line.substr(sp2 + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      reason->assign(rest);
    }
  }
  return size * n;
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
    // The dot matters: "app.localhost" matches, "notlocalhost" does not. libcurl returns an IPv6
    // host in its brackets.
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
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return kr::Error(request.method + " " + request.url + ": cannot start an HTTP client");
  CURL* h = curl.get();

  kr::HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  // Other schemes fail, so a file: URL cannot read a local file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readStatusLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.reason);
  // Accept whatever compression libcurl can undo.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // An empty proxy string overrides variables such as http_proxy; leaving the option unset would
  // let them apply.
  if (isLoopbackHost(request.url)) curl_easy_setopt(h, CURLOPT_PROXY, "");

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl keeps only the pointer, so request.body must stay unchanged until the transfer ends.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Replaces just the verb: a PUT is sent the way a POST is. A GET never reaches this branch, so
    // its body is ignored.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies
  // and wait for an answer some servers never give.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the list, so it has to live past curl_easy_perform.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // errbuf starts empty, so text in it is libcurl's detailed reason; otherwise the general text
    // for the code serves.
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return kr::Error(request.method + " " + request.url + ": " + why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (response.reason.empty()) response.reason = kr::StatusText(response.status);
  return response;
}

}  // namespace kr_net
