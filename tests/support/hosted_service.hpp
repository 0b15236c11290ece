#pragma once
// A hosted account service on 127.0.0.1 speaking the REST API under "/v1".
// Every request is recorded; any route's reply can be replaced; the failure
// routes under "/v1/fail/" answer 204 with a body, 200 empty, a 302, or never.
#include <nlohmann/json.hpp>

#include "base/result.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace nelvo::testing {

struct ServiceReply {
  ServiceReply(int status_ = 200, std::string body_ = "", std::string content_type_ = "application/json",
               std::vector<std::pair<std::string, std::string>> headers_ = {})
      : status(status_), body(std::move(body_)), content_type(std::move(content_type_)), headers(std::move(headers_)) {}
  int status;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;  // answers only after release_hangs()
  static ServiceReply hanging() {
    ServiceReply r;
    r.hang = true;
    return r;
  }
  static ServiceReply json(int status, const nlohmann::json& value) { return {status, value.dump()}; }
};

struct HostedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();  // when it arrived
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HostedService {
 public:
  // The account id the login and /me routes answer with (mixed case on purpose).
  static constexpr const char* kAccountId = "0123456789abcdef0123456789ABCDEF";
  static constexpr const char* kToken = "tok-1";

  HostedService();
  ~HostedService();
  HostedService(const HostedService&) = delete;
  HostedService& operator=(const HostedService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const { return base_; }
  // Replaces the reply of `method` `path` (path below and including "/v1").
  void set(const std::string& method, const std::string& path, ServiceReply reply);
  // The route answers these in turn, one per request; the last one stays.
  void set_sequence(const std::string& method, const std::string& path, std::vector<ServiceReply> replies);
  std::vector<HostedRequest> requests() const;
  std::vector<HostedRequest> requests_to(const std::string& method, const std::string& path) const;
  void clear_requests();
  // Lets the "/v1/fail/hang" handlers (and hanging replies) return.
  void release_hangs();
  // Waits until `count` requests have arrived.
  bool wait_requests(size_t count, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string base_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, ServiceReply> replies_;  // "METHOD /v1/path"
  std::map<std::string, std::vector<ServiceReply>> sequences_;
  std::vector<HostedRequest> requests_;
};

// Stores the hosted session a sign-in against `service` leaves (model
// "model-a"), for the program to resume.
base::Result<void> store_signed_in_session(const HostedService& service);

}  // namespace nelvo::testing
