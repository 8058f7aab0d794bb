#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Google's token endpoint, the Calendar events list and insert, and
// Notion's database query on one 127.0.0.1 listener, speaking the real
// formats and refusing what the real services refuse.
//
// Paths: /token, /calendar/v3/calendars/primary/events, /v1/databases/{id}/query.
class FakeServices {
 public:
  // The endpoints, as the fakes' knobs and records name them.
  enum Endpoint { kToken, kList, kInsert, kQuery };

  // A failure answered instead of the next request to an endpoint, in the
  // service's own error format.
  struct Fault {
    int status = 503;
    std::string retry_after;  // the Retry-After header; "": none
    bool stored = false;      // an insert: stored before failing to say so
  };

  FakeServices();
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"

  // A client-secret file of the given kind whose endpoints are this fake.
  std::string ClientSecretJSON(const std::string& kind = "web") const;

  // Environment for kr sc against this fake.
  std::map<std::string, std::optional<std::string>> Env() const;

  // A task page as Notion sends it.
  static nlohmann::json Task(const std::string& url, const std::string& name,
                             const std::string& deadline);

  // What the fakes accept and answer; guarded by mu.
  std::mutex mu;
  std::string client_id = "fake-client-id.apps.example.com";
  std::string client_secret = "fake-client-secret-s3cr3t";
  std::string code = "fake-auth-code-4/0Ab";        // accepted at the code exchange
  std::set<std::string> valid_access;              // bearer tokens the Calendar takes
  std::set<std::string> valid_refresh;             // refresh tokens the token endpoint takes
  int issued = 0;                                  // access tokens handed out so far
  std::string notion_token = "secret_fake_notion";
  std::string database = "db-1";
  std::vector<nlohmann::json> tasks;               // the database's matching pages
  std::vector<nlohmann::json> events;              // the calendar, as inserted
  nlohmann::json expires_in = 3599;                // of every token answer

  // Paging: so many events or tasks to a page (0: all on one); with
  // repeat_* every page names the second page as the next one.
  size_t calendar_page_size = 0;
  bool repeat_page_token = false;
  size_t notion_page_size = 100;
  bool repeat_cursor = false;

  // Sent instead of a 200 answer when not empty: documents the fake could
  // not build as JSON values, such as very deep nesting.
  std::string raw_token_answer, raw_list_answer, raw_query_answer;
  // The list answer goes out in ten pieces, so far apart.
  int list_drip_ms = 0;
  // Failures for the next requests to each endpoint, in order.
  std::map<Endpoint, std::deque<Fault>> faults;
  // Every access token is refused, valid or not.
  bool refuse_access = false;

  // What the fakes saw.
  std::vector<std::string> token_requests;         // form bodies, in order
  std::vector<std::string> list_queries;           // query strings of list requests
  int inserts = 0;                                 // insert requests
  std::vector<std::string> notion_bodies;          // query bodies
  std::vector<std::string> notion_paths;           // request paths
  // Every request, in the order they came.
  struct Seen {
    Endpoint endpoint;
    std::chrono::steady_clock::time_point at;
    bool faulted;  // answered with a Fault
  };
  std::vector<Seen> requests;

 private:
  // Records a request to endpoint; true when a fault was answered instead.
  // REQUIRES: mu held.
  bool fault(Endpoint endpoint, httplib::Response& res, const std::function<void()>& store = {});

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that accepts every connection and never
// sends a byte: a service that has stopped answering.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  int accepted();  // connections taken so far

 private:
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace e2e
