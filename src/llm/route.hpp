#pragma once
// The route step: the configured provider order becomes the chain of usable
// chat routes. Ids that cannot be used are left out silently.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/factory.hpp"
#include "llm/kinds.hpp"
#include "llm/mod.hpp"
#include "llm/settings.hpp"

namespace nelvo::llm {

struct ProviderRoute {
  std::string provider_id;  // exactly as written in the order
  std::string model;        // may be empty for coding agents only
  std::shared_ptr<ChatProvider> provider;
};

// What one resolution reads. The caller holds the configuration and key-store
// locks for the whole walk, so none of it changes underneath.
struct RouteInputs {
  const std::vector<std::string>& order;     // providers.order
  const std::vector<std::string>& disabled;  // providers.disabled
  const TextMap& models;                     // providers.models
  const TextMap& efforts;                    // providers.efforts
  const CompatPrefs& compat;
  const AgentPrefs& agents;
  const TextMap& keystore;
  std::optional<std::string> path_override;
  PublicBases bases = {};
};

// Set when an active connection profile exists and the first enabled id of
// the order is exactly "compatible": the chain then holds that route alone.
bool compatible_only(const RouteInputs& inputs);

struct RouteStep {
  explicit RouteStep(const RouteInputs& in) : inputs(in), only_compatible(compatible_only(in)) {}
  const RouteInputs& inputs;
  bool only_compatible;
  size_t cursor = 0;
};

// The next usable route, advancing past every id it looks at; nothing when
// the order is exhausted.
std::optional<ProviderRoute> next_provider_route(RouteStep& step);

// The whole chain, in order.
std::vector<ProviderRoute> provider_routes(const RouteInputs& inputs);

}  // namespace nelvo::llm
