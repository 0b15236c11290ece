#pragma once
// The OpenAI-compatible model listing: GET {base}/models, the "id" of each
// "data" entry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "llm/model_list.hpp"

namespace nelvo::llm::compat {

// The ids in reply order; empty on any failure (no key needed: an absent or
// empty key sends no Authorization header).
std::vector<std::string> list_model_ids(std::string_view base_url, std::optional<std::string> key,
                                        const ListingLimits& limits = {},
                                        const base::CancellationToken& token = base::never_cancelled());

}  // namespace nelvo::llm::compat
