#pragma once
// The provider chain of one question: the hosted account's one route while a
// server address is stored (none while its token is empty), else the usable
// configured providers in their order.
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "llm/factory.hpp"
#include "llm/route.hpp"

namespace nelvo::llm {

// The caller holds the configuration lock and, taken after it, the key-store
// lock for the call. `path` is the child-program search path when one was
// computed already.
std::vector<ProviderRoute> provider_chain(const config::Config& config, const TextMap& keystore,
                                          const std::optional<std::string>& path, const PublicBases& bases = {});

// Whether the route is the hosted account's.
bool is_hosted_route(const ProviderRoute& route);

}  // namespace nelvo::llm
