#pragma once
// Requests that must not run twice carry an Idempotency-Key. Per account and
// route, a key keeps its outcome only once the work succeeded (a 2xx answer),
// and a repeat then gets that answer again; a repeat while the first attempt
// still runs waits for it and gets its answer; a key whose attempt failed runs
// again; the same key with another body is refused with 409. Outcomes are
// kept for a day; a read (GET) has nothing to repeat and keeps none.
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "account/http_server.hpp"
#include "account/store.hpp"
#include "base/runtime.hpp"

namespace nelvo::account {

inline constexpr const char* kKeyReused = "该请求标识已用于其他内容，请重试";

// The request's Idempotency-Key: none without the header or on a request
// other than POST; a refusal (400) for an empty key, one over 255 bytes or
// one with other than visible ASCII.
std::expected<std::optional<std::string>, HttpResponse> idempotency_key(const HttpRequest& request);

class Idempotency {
 public:
  explicit Idempotency(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // How long a kept outcome is given again.
  static constexpr int64_t kKeepSeconds = 24 * 60 * 60;

  // Without a key `work` simply runs. `token` ends a wait for another attempt.
  HttpResponse run(const std::string& account_id, const std::string& route, const std::optional<std::string>& key,
                   std::string_view body, const std::function<HttpResponse()>& work,
                   const base::CancellationToken& token = base::never_cancelled());

 private:
  struct Attempt {
    std::string body_hash;
    std::optional<HttpResponse> outcome;
  };
  using Id = std::tuple<std::string, std::string, std::string>;
  // Whether this caller removes the old outcomes now.
  bool take_prune_turn(int64_t now);
  std::shared_ptr<Store> store_;
  std::mutex m_;
  std::condition_variable done_;
  std::map<Id, std::shared_ptr<Attempt>> running_;
  int64_t next_prune_ = 0;  // Unix seconds; with m_ held
};

}  // namespace nelvo::account
