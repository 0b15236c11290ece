#include "support/hosted_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "platform/account.hpp"
#include "platform/session.hpp"
#include "sys/data_protection.hpp"
#include "sys/folders.hpp"

namespace nelvo::testing {
namespace {
using Json = nlohmann::json;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Json default_catalogue() {
  return {{"data", Json::array({{{"id", "model-a"}, {"name", "Model A"}}, {{"id", "model-b"}, {"name", "Model B"}}})},
          {"answer_models",
           {{"written", Json::array({{{"id", "model-a"}}, {{"id", "model-w"}}})},
            {"interview", Json::array({{{"id", "model-i"}}})}}},
          {"speech_enabled", true},
          {"speech", {{"block_seconds", 30}, {"credits", 2}}}};
}
}  // namespace

HostedService::HostedService() : server_(std::make_unique<httplib::Server>()) {
  const Json user = {{"id", kAccountId}, {"email", "a@example.com"}};
  set("POST", "/v1/auth/login", ServiceReply::json(200, {{"access_token", kToken}, {"user", user}}));
  set("POST", "/v1/auth/register", ServiceReply::json(201, {{"id", kAccountId}}));
  set("POST", "/v1/auth/password-reset-requests", {204, ""});
  set("POST", "/v1/auth/password-resets", ServiceReply::json(200, {{"ok", true}}));
  set("POST", "/v1/auth/logout", {204, ""});
  set("GET", "/v1/me", ServiceReply::json(200, user));
  set("GET", "/v1/models", ServiceReply::json(200, default_catalogue()));
  set("GET", "/v1/catalog", ServiceReply::json(200, {{"speech_enabled", true}}));
  set("GET", "/v1/wallet", ServiceReply::json(200, {{"balance", 1200}, {"available", 1200}, {"held", 0}}));
  set("GET", "/v1/wallet/ledger", ServiceReply::json(200, {{"data", Json::array()}, {"items", Json::array()}}));
  set("POST", "/v1/wallet/redemptions", ServiceReply::json(200, {{"credited", 100}, {"already_redeemed", false}, {"credits", 100}}));
  const Json package = {{"id", "p1"}, {"version", 1}, {"name", "Starter"}, {"amount_minor", 990}, {"credits", 1000}};
  set("GET", "/v1/recharge-packages", ServiceReply::json(200, {{"data", Json::array({package})}, {"items", Json::array({package})}}));
  set("POST", "/v1/recharge-orders", ServiceReply::json(201, {{"id", "00112233445566778899aabbccddeeff"},
                                                                {"credit_state", "pending"},
                                                                {"payment_state", "open"},
                                                                {"code_url", "weixin://wxpay/bizpayurl?pr=stand-in"}}));
  set("GET", "/v1/updates/windows", {204, ""});
  set("GET", "/v1/fail/204-with-body", {204, "{\"ignored\":true}"});
  set("GET", "/v1/fail/empty-200", {200, ""});
  set("GET", "/v1/fail/redirect", {302, "{\"message\":\"moved\"}", "application/json", {{"Location", "/v1/me"}}});

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    HostedRequest rec{req.method, req.path, req.target, req.body, {}};
    for (const auto& [name, value] : req.headers) rec.headers.emplace(lower(name), value);
    std::unique_lock lock(m_);
    requests_.push_back(rec);
    cv_.notify_all();
    auto hangs = [&] {
      auto it = replies_.find(req.method + " " + req.path);
      return req.path == "/v1/fail/hang" || (it != replies_.end() && it->second.hang);
    };
    if (hangs()) {
      cv_.wait(lock, [&] { return released_; });
      if (hangs()) {
        res.status = 200;
        res.set_content("{}", "application/json");
        return;
      }
    }
    ServiceReply reply{404, "{\"message\":\"not found\"}"};
    auto it = replies_.find(req.method + " " + req.path);
    if (auto seq = sequences_.find(req.method + " " + req.path); seq != sequences_.end() && !seq->second.empty()) {
      reply = seq->second.front();
      if (seq->second.size() > 1) seq->second.erase(seq->second.begin());
    } else if (it == replies_.end() && req.method == "GET" && req.path.rfind("/v1/recharge-orders/", 0) == 0) {
      reply = ServiceReply::json(
          200, {{"id", req.path.substr(20)}, {"credit_state", "credited"}, {"payment_state", "paid"}, {"code_url", ""}});
    } else if (it != replies_.end()) {
      reply = it->second;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  server_->Patch(".*", handle);
  int port = server_->bind_to_any_port("127.0.0.1");
  base_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost and the join would hang.
  while (!server_->is_running()) std::this_thread::yield();
}

HostedService::~HostedService() {
  release_hangs();
  server_->stop();
  thread_.join();
}

void HostedService::set(const std::string& method, const std::string& path, ServiceReply reply) {
  std::lock_guard lock(m_);
  replies_[method + " " + path] = std::move(reply);
}

void HostedService::set_sequence(const std::string& method, const std::string& path, std::vector<ServiceReply> replies) {
  std::lock_guard lock(m_);
  sequences_[method + " " + path] = std::move(replies);
}

std::vector<HostedRequest> HostedService::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<HostedRequest> HostedService::requests_to(const std::string& method, const std::string& path) const {
  std::vector<HostedRequest> out;
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void HostedService::clear_requests() {
  std::lock_guard lock(m_);
  requests_.clear();
}

bool HostedService::wait_requests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HostedService::release_hangs() {
  {
    std::lock_guard lock(m_);
    released_ = true;
  }
  cv_.notify_all();
}

base::Result<void> store_signed_in_session(const HostedService& service) {
  platform::Session session;
  session.base_url = service.base();
  session.token = HostedService::kToken;
  session.model = "model-a";
  auto key = platform::derive_account_key(service.base(), HostedService::kAccountId);
  if (!key) return std::unexpected(key.error());
  session.account_key = *key;
  return platform::store_session({sys::system_folders(), sys::system_data_protection()}, session);
}

}  // namespace nelvo::testing
