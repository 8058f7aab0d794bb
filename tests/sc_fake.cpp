#include "tests/sc_fake.h"

#include <re2/re2.h>

#include <stdexcept>

namespace e2e {

namespace {

using nlohmann::json;

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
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

bool isDate(const json& v) {
  static const RE2 date(R"(\d{4}-\d{2}-\d{2})");
  return v.is_string() && RE2::FullMatch(v.get<std::string>(), date);
}

}  // namespace

FakeServices::FakeServices() {
  server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    token_requests.push_back(req.body);
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
      return answer(res, 400, {{"error", "invalid_request"}});
    }
    if (req.get_param_value("client_id") != client_id ||
        req.get_param_value("client_secret") != client_secret) {
      return answer(res, 401, {{"error", "invalid_client"},
                               {"error_description", "The OAuth client was not found."}});
    }
    std::string grant = req.get_param_value("grant_type");
    std::string access = "ya29.fake-access-" + std::to_string(++issued);
    if (grant == "authorization_code") {
      if (req.get_param_value("code") != code ||
          req.get_param_value("redirect_uri") != "http://localhost:3000/redirectUrl") {
        return answer(res, 400, {{"error", "invalid_grant"}, {"error_description", "Malformed auth code."}});
      }
      std::string refresh = "1//fake-refresh-" + std::to_string(issued);
      valid_access.insert(access);
      valid_refresh.insert(refresh);
      return answer(res, 200, {{"access_token", access},
                               {"expires_in", 3599},
                               {"refresh_token", refresh},
                               {"scope", "https://www.googleapis.com/auth/calendar.events"},
                               {"token_type", "Bearer"}});
    }
    if (grant == "refresh_token") {
      if (!valid_refresh.count(req.get_param_value("refresh_token"))) {
        return answer(res, 400, {{"error", "invalid_grant"},
                                 {"error_description", "Token has been expired or revoked."}});
      }
      valid_access.insert(access);
      return answer(res, 200, {{"access_token", access},
                               {"expires_in", 3599},
                               {"scope", "https://www.googleapis.com/auth/calendar.events"},
                               {"token_type", "Bearer"}});
    }
    return answer(res, 400, {{"error", "unsupported_grant_type"}});
  });

  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || !valid_access.count(auth.substr(7))) {
      answer(res, 401, googleError(401, "Invalid Credentials", "authError", "UNAUTHENTICATED"));
      return false;
    }
    return true;
  };
  const std::string events_path = "/calendar/v3/calendars/primary/events";
  server_.Get(events_path, [this, authorized](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    list_queries.push_back(req.target.substr(req.target.find('?') + 1));
    if (!authorized(req, res)) return;
    for (const char* p : {"timeMin", "singleEvents", "showDeleted", "orderBy"}) {
      if (!req.has_param(p)) return answer(res, 400, googleError(400, "Missing parameter", "required", "INVALID_ARGUMENT"));
    }
    json items = json::array();
    for (const auto& e : events) items.push_back(e);
    answer(res, 200, {{"kind", "calendar#events"}, {"items", items}});
  });
  server_.Post(events_path, [this, authorized](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    if (!authorized(req, res)) return;
    json event = json::parse(req.body, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("start") ||
        !event.contains("end") || !isDate(event["start"]["date"]) || !isDate(event["end"]["date"])) {
      return answer(res, 400, googleError(400, "Bad Request", "badRequest", "INVALID_ARGUMENT"));
    }
    event["id"] = "evt" + std::to_string(events.size() + 1);
    event["status"] = "confirmed";
    events.push_back(event);
    answer(res, 200, event);
  });

  // The id is matched in the raw target: the decoded path may hold any "/".
  server_.Post(R"(/v1/databases/(.*)/query)", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    notion_paths.push_back(req.target);
    notion_bodies.push_back(req.body);
    if (req.get_header_value("Authorization") != "Bearer " + notion_token) {
      return answer(res, 401, notionError(401, "unauthorized", "API token is invalid."));
    }
    json body = json::parse(req.body, nullptr, false);
    static const RE2 midnight(R"(\d{4}-\d{2}-\d{2}T00:00:00(Z|[+-]\d{2}:\d{2}))");
    bool valid = req.get_header_value("Notion-Version") == "2022-06-28" &&
                 req.get_header_value("Content-Type") == "application/json" &&
                 !body.is_discarded() && body.is_object() && body.size() == 1 &&
                 body.contains("filter") && body["filter"].size() == 2 &&
                 body["filter"]["property"] == "截止日期" && body["filter"]["date"].size() == 1 &&
                 body["filter"]["date"]["on_or_after"].is_string() &&
                 RE2::FullMatch(body["filter"]["date"]["on_or_after"].get<std::string>(), midnight);
    if (!valid) return answer(res, 400, notionError(400, "validation_error", "body failed validation."));
    std::string id = req.target.substr(0, req.target.find('?'));
    id = id.substr(std::string("/v1/databases/").size());
    id = id.substr(0, id.size() - std::string("/query").size());
    if (id.empty()) return answer(res, 400, notionError(400, "invalid_request_url", "Invalid request URL."));
    if (id != database) {
      return answer(res, 404, notionError(404, "object_not_found",
                                          "Could not find database with ID: " + id + "."));
    }
    json results = json::array();
    for (const auto& t : tasks) results.push_back(t);
    answer(res, 200, {{"object", "list"},
                      {"results", results},
                      {"next_cursor", has_more ? json("cursor-2") : json(nullptr)},
                      {"has_more", has_more}});
  });

  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake services: cannot listen");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeServices::~FakeServices() {
  server_.stop();
  thread_.join();
}

std::string FakeServices::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

std::map<std::string, std::optional<std::string>> FakeServices::Env() const {
  return {{"KR_CALENDAR_API_URL", base() + "/calendar/v3"},
          {"KR_NOTION_API_URL", base()},
          {"NOTION_TOKEN", notion_token},
          {"NOTION_CALENDAR_ID", database}};
}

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

}  // namespace e2e
