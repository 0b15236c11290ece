#pragma once
// The models the service offers, answered from its own list and refreshed
// from the upstreams in the background, so no request ever waits on an
// upstream; and the rules that pick the model of one answer.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/upstream.hpp"
#include "base/runtime.hpp"

namespace nelvo::account {

struct OfferedModel {
  std::string id;
  size_t upstream = 0;  // its index in the upstream list
  bool vision = false;  // reads images
};

using Offered = std::vector<OfferedModel>;

class Catalog {
 public:
  struct Options {
    llm::ListingLimits limits{std::chrono::seconds(2), std::chrono::seconds(5)};
    std::chrono::seconds refresh{60};
    // Sooner while nothing is offered: a local Ollama started after the service.
    std::chrono::seconds retry{10};
  };
  Catalog(std::vector<UpstreamSettings> upstreams, Options options);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Refreshes in the background until stop().
  void start();
  void stop();
  // One pass over every upstream (what the background runs).
  void refresh(const base::CancellationToken& token);

  // When the last pass over the upstreams ended; nothing before the first.
  std::optional<std::chrono::steady_clock::time_point> last_listed() const;
  // What is offered now, in upstream order, each id once.
  std::shared_ptr<const Offered> models() const;
  const UpstreamSettings& upstream(size_t index) const { return upstreams_[index]; }
  // A model that refused images at run time is offered as text-only from now on.
  void mark_text_only(const std::string& id);

 private:
  void publish();  // with m_ held
  const std::vector<UpstreamSettings> upstreams_;
  const Options options_;
  mutable std::mutex m_;
  std::vector<Listing> listings_;
  std::set<std::string> text_only_;
  std::shared_ptr<const Offered> offered_;
  std::optional<std::chrono::steady_clock::time_point> listed_;
  OllamaCapabilities capabilities_;  // only the refresh uses it
  base::Task<void> task_;
  bool running_ = false;
};

struct Choice {
  OfferedModel model;
  // The images go nowhere: no offered model reads them.
  bool without_images = false;
};

// The model of one answer. `model` is the request's model (the workflow's
// own name: the service picks) and `selected` the user's answer model; a
// model no longer offered gets the automatic choice (the first offered, or
// the first that reads images for a turn with images). A turn with images
// whose model cannot read them goes to one that can, preferring its own
// upstream. Nothing when nothing is offered.
std::optional<Choice> choose_model(const Offered& offered, std::string_view workflow, std::string_view model,
                                   const std::optional<std::string>& selected, bool has_images);

}  // namespace nelvo::account
