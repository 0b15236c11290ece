#pragma once
// The model providers behind the service's answers, built with the program's
// own provider layer from the service's settings alone (never the program's
// signed-in session), and what each one offers.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/settings.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "llm/mod.hpp"
#include "llm/model_list.hpp"

namespace nelvo::account {

// The chat provider of one upstream for one model.
base::Result<std::shared_ptr<const llm::ChatProvider>> upstream_provider(const UpstreamSettings& upstream,
                                                                         const std::string& model);

// Which upstream an answer asks first: one that failed an answer lately (it
// could not be reached, or was busy or broken) goes last for a while, so
// later answers do not wait on it first.
class UpstreamOrder {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UpstreamOrder(std::chrono::seconds penalty = std::chrono::seconds(60)) : penalty_(penalty) {}
  void failed(size_t upstream, Clock::time_point now = Clock::now());
  // 0 .. count-1: those without a recent failure in their order, then the
  // failed ones, the longest ago first.
  std::vector<size_t> order(size_t count, Clock::time_point now = Clock::now()) const;

 private:
  const std::chrono::seconds penalty_;
  mutable std::mutex m_;
  std::map<size_t, Clock::time_point> failed_at_;
};

// Whether an answer that failed this way before any text may go to the next
// upstream: it never reached the model (no connection, a connect timeout) or
// the upstream was busy or broken (429, 5xx). Any other refusal was of the
// request itself.
bool worth_another_upstream(const llm::LlmError& error);

// Whether a model reads images, known from its name alone.
bool known_vision_model(std::string_view id);

struct Listing {
  std::vector<std::string> ids;  // in the upstream's order
  std::set<std::string> vision;  // the ids that read images
};

// What Ollama said each model can do, kept between listings: "name@digest" ->
// its capabilities (empty: it did not say).
using OllamaCapabilities = std::map<std::string, std::vector<std::string>>;

// What an upstream offers without asking it: its configured models, else the
// built-in models of a hosted kind; nothing for a local Ollama or an
// OpenAI-compatible endpoint, which are listed.
Listing configured_listing(const UpstreamSettings& upstream);

// Asks the upstream: a local Ollama lists its models and what each can do, an
// OpenAI-compatible endpoint lists its models; the others are as configured.
// Nothing when the upstream does not answer within the limits.
std::optional<Listing> list_upstream(const UpstreamSettings& upstream, const llm::ListingLimits& limits,
                                     OllamaCapabilities& known, const base::CancellationToken& token);

}  // namespace nelvo::account
