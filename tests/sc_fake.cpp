#include "tests/sc_fake.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace e2e {

namespace {

using nlohmann::json;

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// A 200 answer: raw when it is set, body otherwise.
void answerOK(httplib::Response& res, const std::string& raw, const json& body) {
  if (raw.empty()) return answer(res, 200, body);
  res.status = 200;
  res.set_content(raw, "application/json; charset=UTF-8");
}

// Where a page starts, from the token that names it ("p4" is the fifth
// item); nullopt for a token this fake never handed out.
std::optional<size_t> pageStart(const std::string& token, char prefix) {
  // The digits are read as an index with no upper bound here; callers compare it with the size of
  // their list. "p4" gives 4, while a bare "p", "c4" under prefix 'p' and "p4x" all give nullopt.
  if (token.size() < 2 || token[0] != prefix) return std::nullopt;
  size_t start = 0;
  for (char c : token.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    start = start * 10 + static_cast<size_t>(c - '0');
  }
  return start;
}

json googleError(int code, const std::string& message, const std::string& reason,
                 const std::string& status) {
  return {{"error",
           {{"code", code},
            {"message", message},
            {"errors", json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})},
            {"status", status}}}};
}

json notionError(int status, const std::string& code, const std::string& message) {
  return {{"object", "error"}, {"status", status}, {"code", code}, {"message", message}};
}

// Checks the shape only, so "2024-13-45" passes. The type test comes first because
// get<std::string>() throws on a value that is not a string.
bool isDate(const json& v) {
  static const RE2 date(R"(\d{4}-\d{2}-\d{2})");
  return v.is_string() && RE2::FullMatch(v.get<std::string>(), date);
}

}  // namespace

// Handlers call this at the point where a failure should strike, and return at once when it is
// true because res is already filled. One queued fault is used up per call, so two faults fail two
// requests and the third goes through.
bool FakeServices::fault(Endpoint endpoint, httplib::Response& res, const std::function<void()>& store) {
  auto& queue = faults[endpoint];
  requests.push_back({endpoint, std::chrono::steady_clock::now(), !queue.empty()});
  if (queue.empty()) return false;
  // Copied, since pop_front destroys the element that front() refers to.
  Fault f = queue.front();
  queue.pop_front();
  // Only the insert handler passes a store; for the other endpoints the stored flag has no effect.
  if (f.stored && store) store();
  if (!f.retry_after.empty()) res.set_header("Retry-After", f.retry_after);
  const std::string text = f.status == 429 ? "Rate limit exceeded." : "The service is currently unavailable.";
  // The body follows the endpoint's own error format. 429 selects the rate-limit wording; any
  // other status gets the unavailable wording but keeps its own number, so 500 is sent as 500.
  if (endpoint == kToken) {
    answer(res, f.status, {{"error", f.status == 429 ? "slow_down" : "temporarily_unavailable"}});
  } else if (endpoint == kQuery) {
    answer(res, f.status, notionError(f.status, f.status == 429 ? "rate_limited" : "service_unavailable", text));
  } else {
    answer(res, f.status, googleError(f.status, text, f.status == 429 ? "rateLimitExceeded" : "backendError",
                                      f.status == 429 ? "RESOURCE_EXHAUSTED" : "UNAVAILABLE"));
  }
  return true;
}

// All routes are registered before the listener starts, and the handlers capture this, so the
// object must stay in place while the server runs.
FakeServices::FakeServices() {
  server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    // The server runs handlers on its own threads; the lock makes each request one step as seen by
    // the others and by the test.
    std::lock_guard<std::mutex> lock(mu);
    token_requests.push_back(req.body);
    if (fault(kToken, res)) return;
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
      return answer(res, 400, {{"error", "invalid_request"}});
    }
    if (req.get_param_value("client_id") != client_id ||
        req.get_param_value("client_secret") != client_secret) {
      return answer(res, 401, {{"error", "invalid_client"},
                               {"error_description", "The OAuth client was not found."}});
    }
    std::string grant = req.get_param_value("grant_type");
    // The number is taken before the grant is looked at, and a code exchange uses it for both
    // tokens: access token 1 comes with refresh token 1. A token becomes usable only once it is
    // inserted in the valid set below.
    std::string access = "ya29.fake-access-" + std::to_string(++issued);
    if (grant == "authorization_code") {
      if (req.get_param_value("code") != code ||
          req.get_param_value("redirect_uri") != "http://localhost:3000/redirectUrl") {
        return answer(res, 400, {{"error", "invalid_grant"}, {"error_description", "Malformed auth code."}});
      }
      std::string refresh = "1//fake-refresh-" + std::to_string(issued);
      valid_access.insert(access);
      valid_refresh.insert(refresh);
      return answerOK(res, raw_token_answer, {{"access_token", access},
                               {"expires_in", expires_in},
                               {"refresh_token", refresh},
                               {"scope", "https://www.googleapis.com/auth/calendar.events"},
                               {"token_type", "Bearer"}});
    }
    // A refresh adds a new access token and leaves older ones valid. The answer carries no
    // refresh_token, so the client has to keep the one it has.
    if (grant == "refresh_token") {
      if (!valid_refresh.count(req.get_param_value("refresh_token"))) {
        return answer(res, 400, {{"error", "invalid_grant"},
                                 {"error_description", "Token has been expired or revoked."}});
      }
      valid_access.insert(access);
      return answerOK(res, raw_token_answer, {{"access_token", access},
                               {"expires_in", expires_in},
                               {"scope", "https://www.googleapis.com/auth/calendar.events"},
                               {"token_type", "Bearer"}});
    }
    return answer(res, 400, {{"error", "unsupported_grant_type"}});
  });

  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    // The prefix test must precede substr(7), which drops the seven characters of "Bearer " and
    // would throw on a shorter header.
    if (refuse_access || auth.rfind("Bearer ", 0) != 0 || !valid_access.count(auth.substr(7))) {
      answer(res, 401, googleError(401, "Invalid Credentials", "authError", "UNAUTHENTICATED"));
      return false;
    }
    return true;
  };
  const std::string events_path = "/calendar/v3/calendars/primary/events";
  server_.Get(events_path, [this, authorized](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    // Without a '?' find gives npos, and npos + 1 wraps to 0, so the whole target is recorded.
    list_queries.push_back(req.target.substr(req.target.find('?') + 1));
    if (fault(kList, res)) return;
    if (!authorized(req, res)) return;
    for (const char* p : {"timeMin", "singleEvents", "showDeleted", "orderBy"}) {
      if (!req.has_param(p)) return answer(res, 400, googleError(400, "Missing parameter", "required", "INVALID_ARGUMENT"));
    }
    size_t start = 0;
    if (req.has_param("pageToken")) {
      auto at = pageStart(req.get_param_value("pageToken"), 'p');
      // A start equal to the size is accepted and yields an empty last page.
      if (!at || *at > events.size()) {
        return answer(res, 400, googleError(400, "Invalid pageToken", "invalid", "INVALID_ARGUMENT"));
      }
      start = *at;
    }
    // With five events and a page size of 2, the pages start at 0, 2 and 4 and name "p2", "p4" and
    // then no token. With repeat_page_token the first two both name "p2", so a client that follows
    // tokens blindly never reaches the end.
    size_t size = calendar_page_size == 0 ? events.size() : calendar_page_size;
    size_t end = std::min(events.size(), start + size);
    json page = {{"kind", "calendar#events"}, {"items", json::array()}};
    for (size_t i = start; i < end; i++) page["items"].push_back(events[i]);
    if (end < events.size()) page["nextPageToken"] = "p" + std::to_string(repeat_page_token ? size : end);
    if (list_drip_ms == 0) return answerOK(res, raw_list_answer, page);
    std::string body = raw_list_answer.empty() ? page.dump() : raw_list_answer;
    // Rounded up so that ten pieces always cover the body: 95 bytes go out as nine pieces of 10
    // and one of 5.
    size_t piece = (body.size() + 9) / 10;
    // The provider runs after this handler has returned and released mu, so it gets copies of the
    // delay and the body instead of reading the fields.
    int drip = list_drip_ms;
    // With its charset the type is one the server does not compress: its
    // compressor would hold the pieces back.
    res.set_chunked_content_provider("application/json; charset=UTF-8", [body, piece, drip](size_t offset, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(drip));
      // Reached after one more pause: the end of the body is announced a full delay after the last
      // piece.
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
    });
  });
  server_.Post(events_path, [this, authorized](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    // Counted before any check, so refused inserts are included.
    inserts++;
    if (!authorized(req, res)) return;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // test must catch before the body is indexed. A missing "date" reads as null and isDate
    // refuses it.
    json event = json::parse(req.body, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("start") ||
        !event.contains("end") || !isDate(event["start"]["date"]) || !isDate(event["end"]["date"])) {
      return answer(res, 400, googleError(400, "Bad Request", "badRequest", "INVALID_ARGUMENT"));
    }
    // Shared by the normal path and by a fault marked stored. After such a fault the client sees
    // an error though the event is in the list, so a retry adds a second one: "evt1", then "evt2".
    auto store = [&] {
      event["id"] = "evt" + std::to_string(events.size() + 1);
      event["status"] = "confirmed";
      events.push_back(event);
    };
    // Asked only after authorization and validation, so a stored fault can add only a well-formed
    // event, and a refused insert leaves the queued fault for a later one.
    if (fault(kInsert, res, store)) return;
    store();
    answer(res, 200, event);
  });

  // The id is matched in the raw target: the decoded path may hold any "/".
  server_.Post(R"(/v1/databases/(.*)/query)", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    notion_paths.push_back(req.target);
    notion_bodies.push_back(req.body);
    if (fault(kQuery, res)) return;
    if (req.get_header_value("Authorization") != "Bearer " + notion_token) {
      return answer(res, 401, notionError(401, "unauthorized", "API token is invalid."));
    }
    json body = json::parse(req.body, nullptr, false);
    static const RE2 midnight(R"(\d{4}-\d{2}-\d{2}T00:00:00(Z|[+-]\d{2}:\d{2}))");
    // The sizes are compared exactly so that an unexpected extra key is refused as well as a
    // missing one. The date must be midnight with a zone: "2024-05-01T00:00:00+08:00" passes,
    // while one with no zone or with fractional seconds does not.
    bool valid = req.get_header_value("Notion-Version") == "2022-06-28" &&
                 req.get_header_value("Content-Type") == "application/json" &&
                 !body.is_discarded() && body.is_object() &&
                 body.size() == (body.contains("start_cursor") ? 2u : 1u) &&
                 body.contains("filter") && body["filter"].size() == 2 &&
                 body["filter"]["property"] == "截止日期" && body["filter"]["date"].size() == 1 &&
                 body["filter"]["date"]["on_or_after"].is_string() &&
                 RE2::FullMatch(body["filter"]["date"]["on_or_after"].get<std::string>(), midnight);
    if (!valid) return answer(res, 400, notionError(400, "validation_error", "body failed validation."));
    // Cuts the query string, then the fixed start and end of the path: "/v1/databases/db-1/query"
    // leaves "db-1". Nothing is decoded, so an id sent with percent escapes is compared with
    // database in its escaped form.
    std::string id = req.target.substr(0, req.target.find('?'));
    id = id.substr(std::string("/v1/databases/").size());
    id = id.substr(0, id.size() - std::string("/query").size());
    if (id.empty()) return answer(res, 400, notionError(400, "invalid_request_url", "Invalid request URL."));
    if (id != database) {
      return answer(res, 404, notionError(404, "object_not_found",
                                          "Could not find database with ID: " + id + "."));
    }
    size_t start = 0;
    if (body.contains("start_cursor")) {
      auto at = body["start_cursor"].is_string()
                    ? pageStart(body["start_cursor"].get<std::string>(), 'c')
                    : std::nullopt;
      if (!at || *at > tasks.size()) {
        return answer(res, 400, notionError(400, "validation_error", "body.start_cursor should be a valid cursor."));
      }
      start = *at;
    }
    // With 250 tasks and pages of 100, the answers name "c100", "c200" and then null with has_more
    // false. With repeat_cursor the first two both name "c100".
    size_t end = std::min(tasks.size(), start + notion_page_size);
    json results = json::array();
    for (size_t i = start; i < end; i++) results.push_back(tasks[i]);
    bool more = end < tasks.size();
    answerOK(res, raw_query_answer,
             {{"object", "list"},
              {"results", results},
              {"next_cursor", more ? json("c" + std::to_string(repeat_cursor ? notion_page_size : end)) : json(nullptr)},
              {"has_more", more}});
  });

  // Binding here, before the thread exists, makes base() usable as soon as the constructor
  // returns, and lets a failure throw while there is no thread to join.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake services: cannot listen");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeServices::~FakeServices() {
  // listen_after_bind returns only once the server is stopped, so the join has to come second;
  // destroying a thread that is still joinable would end the process.
  server_.stop();
  thread_.join();
}

std::string FakeServices::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The kind becomes the single outer key. Only the auth and token addresses lead to this listener,
// and the credentials are those set at the time of the call.
std::string FakeServices::ClientSecretJSON(const std::string& kind) const {
  json client = {{"client_id", client_id},
                 {"project_id", "kr-test"},
                 {"auth_uri", base() + "/auth"},
                 {"token_uri", base() + "/token"},
                 {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
                 {"client_secret", client_secret},
                 {"redirect_uris", json::array({"http://localhost:3000/redirectUrl"})}};
  return json{{kind, client}}.dump(2);
}

// The values are copied when called, so a test that changes notion_token or database must do so
// first. The Notion base has no path because the route itself starts at /v1.
std::map<std::string, std::optional<std::string>> FakeServices::Env() const {
  return {{"KR_CALENDAR_API_URL", base() + "/calendar/v3"},
          {"KR_NOTION_API_URL", base()},
          {"NOTION_TOKEN", notion_token},
          {"NOTION_CALENDAR_ID", database}};
}

// The id is what follows the last '-' of url, so "Name-abc123" gives "abc123"; with no '-' the
// whole url becomes the id.
nlohmann::json FakeServices::Task(const std::string& url, const std::string& name,
                                  const std::string& deadline) {
  return {{"object", "page"},
          {"id", url.substr(url.rfind('-') + 1)},
          {"url", url},
          {"archived", false},
          {"properties",
           {{"截止日期",
             {{"id", "%3DhZ%3F"},
              {"type", "date"},
              {"date", {{"start", deadline}, {"end", nullptr}, {"time_zone", nullptr}}}}},
            {"任务",
             {{"id", "title"},
              {"type", "title"},
              {"title", json::array({{{"type", "text"},
                                      {"text", {{"content", name}, {"link", nullptr}}},
                                      {"plain_text", name},
                                      {"href", nullptr}}})}}}}}};
}

SilentServer::SilentServer() {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Keeps programs the tests start from inheriting the listener, which would hold the port open
  // after this object closes it.
  if (listen_ >= 0) ::fcntl(listen_, F_SETFD, FD_CLOEXEC);
  // The port stays zero, so the system picks a free one at bind; getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe(wake_) != 0) {
    throw std::runtime_error("silent server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake pipe is looked at before the listener, so shutdown wins even when connections are
      // waiting.
      if (fds[1].revents != 0) return;
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      // Kept open on purpose: closing it would show the client an end of stream instead of
      // silence.
      conns_.push_back(c);
    }
  });
}

SilentServer::~SilentServer() {
  // One byte makes the pipe readable and ends the poll, which has no timeout and would otherwise
  // block the join forever.
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  thread_.join();
  // No lock is needed, as the only other thread that touches conns_ has been joined.
  for (int c : conns_) ::close(c);
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Counts connections the thread has taken. A client's connect can succeed from the backlog
// slightly earlier, so a test may have to wait for the number to rise; it never falls.
int SilentServer::accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(conns_.size());
}

}  // namespace e2e
