#pragma once
// The models the service offers, answered from its own list and refreshed
// from the upstreams in the background, so no request ever waits on an
// upstream; and the rules that pick the model of one answer.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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
  // Every upstream's models in upstream order: an id that several upstreams
  // offer comes once for each of them.
  std::shared_ptr<const Offered> offers() const;
  const UpstreamSettings& upstream(size_t index) const { return upstreams_[index]; }
  size_t upstream_count() const { return upstreams_.size(); }

 private:
  void publish();  // with m_ held
  const std::vector<UpstreamSettings> upstreams_;
  const Options options_;
  mutable std::mutex m_;
  std::vector<Listing> listings_;
  std::shared_ptr<const Offered> offered_;
  std::optional<std::chrono::steady_clock::time_point> listed_;
  std::shared_ptr<const Offered> offers_;
  OllamaCapabilities capabilities_;  // only the refresh uses it
  base::Task<void> task_;
  bool running_ = false;
};

struct Choice {
  OfferedModel model;
  // The images go nowhere: no offered model reads them.
  bool without_images = false;
  // The user's own model (or one beside it that reads the images): the
  // answer is its upstream's to give.
  bool picked = false;
};

// The model of one answer from `offered` (Catalog::offers()). `model` is the
// request's model (the workflow's own name: the service picks) and
// `selected` the user's answer model; a model no longer offered gets the
// automatic choice: the first model of the first upstream in `upstreams`
// (indices, most wanted first; empty: every upstream in its order), or the
// first there that reads images for a turn with images. A turn with images
// whose model cannot read them goes to one that can, preferring its own
// upstream. Nothing when no upstream in `upstreams` offers any.
std::optional<Choice> choose_model(const Offered& offered, std::string_view workflow, std::string_view model,
                                   const std::optional<std::string>& selected, bool has_images,
                                   const std::vector<size_t>& upstreams = {});

}  // namespace nelvo::account
