#include "llm/chain.hpp"

#include "llm/assistant.hpp"
#include "platform/route.hpp"

namespace nelvo::llm {

std::vector<ProviderRoute> provider_chain(const config::Config& config, const TextMap& keystore,
                                          const std::optional<std::string>& path, const PublicBases& bases) {
  return platform::resolve_provider_chain<ProviderRoute>(
      config.prompts.screenshot,
      [](std::string model, platform::HostedRouteInputs in) {
        return ProviderRoute{platform::kHostedRouteProvider, std::move(model),
                             std::make_shared<assistant::HostedChatProvider>(
                                 std::move(in.session), std::move(in.instructions), std::move(in.transcript),
                                 std::move(in.workflow))};
      },
      [&] {
        const auto& p = config.providers;
        return provider_routes(RouteInputs{p.order, p.disabled, p.models, p.efforts, config.compat, config.agents,
                                           keystore, path, bases});
      });
}

bool is_hosted_route(const ProviderRoute& route) {
  return dynamic_cast<const assistant::HostedChatProvider*>(route.provider.get()) != nullptr;
}

}  // namespace nelvo::llm
