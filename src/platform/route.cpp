#include "platform/route.hpp"

#include <algorithm>

namespace nelvo::platform {

std::string hosted_route_model(const Session& session) {
  if (auto it = session.answer_models.find("written"); it != session.answer_models.end() && !it->second.empty()) {
    return it->second;
  }
  return session.model.empty() ? "written" : session.model;
}

bool compatible_only_rule(const std::string& active_profile_id, const std::vector<std::string>& profile_ids,
                          const std::vector<std::string>& order, const std::vector<std::string>& disabled) {
  if (std::find(profile_ids.begin(), profile_ids.end(), active_profile_id) == profile_ids.end()) return false;
  for (const auto& id : order) {
    if (std::find(disabled.begin(), disabled.end(), id) != disabled.end()) continue;
    return id == "compatible";
  }
  return false;
}

}  // namespace nelvo::platform
