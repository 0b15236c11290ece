#include "llm/route.hpp"

#include <algorithm>

#include "llm/agents/lookup.hpp"
#include "llm/agents/provider.hpp"

namespace nelvo::llm {
namespace {

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::optional<ProviderRoute> agent_route(const RouteInputs& in, const std::string& id, ProviderKind kind,
                                         std::string model) {
  const agents::AgentCliSpec& spec = *agents::spec_for_kind(static_cast<uint8_t>(kind));
  AgentEntry entry = agents::agent_entry(in.agents, id);
  auto program = agents::resolve_program(entry.command, spec.program, in.path_override);
  if (!program) return std::nullopt;
  std::string workdir = agents::agent_workdir(in.agents, id);
  auto effort = in.efforts.find(id);
  agents::AgentProgram agent{*program,
                             model,
                             effort == in.efforts.end() ? std::string() : effort->second,
                             std::move(entry),
                             std::move(workdir),
                             in.path_override,
                             &spec};
  return ProviderRoute{id, std::move(model), std::make_shared<agents::AgentCliProvider>(std::move(agent))};
}

std::optional<ProviderRoute> http_route(const RouteInputs& in, const std::string& id, ProviderKind kind,
                                        std::string model) {
  if (model.empty()) return std::nullopt;
  std::optional<std::string> key;
  if (kind == ProviderKind::Compatible) {
    if (in.compat.base_url.empty()) return std::nullopt;
    key = provider_key(in.keystore, active_connection_key_id(in.compat));
  } else {
    // Keys live under the canonical id, whatever the case written in the order.
    key = provider_key(in.keystore, provider_id(kind));
    if (!key && kind != ProviderKind::Ollama) return std::nullopt;
  }
  auto provider = http_provider_factory(in.compat, kind, key, model, in.bases);
  if (!provider) return std::nullopt;
  return ProviderRoute{id, std::move(model), std::shared_ptr<ChatProvider>(std::move(*provider))};
}

}  // namespace

bool compatible_only(const RouteInputs& inputs) {
  if (!active_profile(inputs.compat)) return false;
  for (const auto& id : inputs.order) {
    if (!listed(inputs.disabled, id)) return id == "compatible";
  }
  return false;
}

std::optional<ProviderRoute> next_provider_route(RouteStep& step) {
  const RouteInputs& in = step.inputs;
  while (step.cursor < in.order.size()) {
    const std::string& id = in.order[step.cursor++];
    if (listed(in.disabled, id)) continue;
    if (step.only_compatible && id != "compatible") continue;
    const ProviderKind kind = parse_provider_kind(id);
    if (kind == ProviderKind::Invalid) continue;
    std::string model = provider_model(in.models, id);
    auto route = is_agent_kind(kind) ? agent_route(in, id, kind, std::move(model))
                                     : http_route(in, id, kind, std::move(model));
    if (route) return route;
  }
  return std::nullopt;
}

std::vector<ProviderRoute> provider_routes(const RouteInputs& inputs) {
  RouteStep step(inputs);
  std::vector<ProviderRoute> routes;
  while (auto route = next_provider_route(step)) routes.push_back(std::move(*route));
  return routes;
}

}  // namespace nelvo::llm
