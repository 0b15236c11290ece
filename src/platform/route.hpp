#pragma once
// Which chat routes a question takes. With a hosted server address the hosted
// account is the only provider (no route while signed out); without one the
// configured providers are walked in order, restricted to the user's own
// compatible connection while the compatible-only rule holds.
#include <functional>
#include <string>
#include <vector>

#include "platform/session.hpp"

namespace nelvo::platform {

// What the hosted chat provider of the hosted route is built from.
struct HostedRouteInputs {
  Session session;           // a copy, not refreshed later
  std::string instructions;  // the screenshot prompt
  std::string transcript;    // empty
  std::string workflow;      // "written"
};

inline constexpr const char* kHostedRouteProvider = "compatible";

// The "written" answer model when set, else the session's model, else "written".
std::string hosted_route_model(const Session& session);

// True when the active profile id names a profile and the first provider of
// `order` that is not disabled is exactly "compatible".
bool compatible_only_rule(const std::string& active_profile_id, const std::vector<std::string>& profile_ids,
                          const std::vector<std::string>& order, const std::vector<std::string>& disabled);

// The chain for the current session. `hosted` builds the hosted route from its
// model and inputs; `configured` walks the configured providers (the route
// builder, given the rule computed by the caller).
template <class Route>
std::vector<Route> resolve_provider_chain(const std::string& screenshot_prompt,
                                          const std::function<Route(std::string model, HostedRouteInputs)>& hosted,
                                          const std::function<std::vector<Route>()>& configured) {
  Session session = current_session();
  if (session.base_url.empty()) return configured();
  if (session.token.empty()) return {};
  std::string model = hosted_route_model(session);
  std::vector<Route> chain;
  chain.push_back(hosted(std::move(model), HostedRouteInputs{std::move(session), screenshot_prompt, "", "written"}));
  return chain;
}

}  // namespace nelvo::platform
