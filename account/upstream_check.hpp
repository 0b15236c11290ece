#pragma once
// Whether an upstream answers, and with its key: asked when a key is given
// in the settings section (before it is kept) and when the section shows
// each upstream's state. Separate from the catalogue's listing, which keeps
// no reasons: this one keeps the upstream's own short message.
#include <string>
#include <vector>

#include "account/settings.hpp"
#include "base/runtime.hpp"
#include "llm/model_list.hpp"

namespace nelvo::account {

struct UpstreamCheck {
  bool ok = false;
  std::vector<std::string> models;  // what it listed, when it has a list
  std::string message;              // why not: the upstream's own words where it gave some
};

// The provider's model list (OpenRouter's, which anyone may read, stands in
// for nothing: its key's own record is asked), or, for a compatible address
// without a list, a one-token answer from its first model.
UpstreamCheck check_upstream(const UpstreamSettings& upstream, const llm::ListingLimits& limits,
                             const base::CancellationToken& token);

// The message of an error body ({"error": {"message": ...}}, {"error": "..."},
// {"message": ...}), else "HTTP <status>"; at most 300 characters.
std::string upstream_message(int status, std::string_view body);

}  // namespace nelvo::account
