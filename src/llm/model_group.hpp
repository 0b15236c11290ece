#pragma once
// One heading with the model ids offered under it; every model listing answers
// with an ordered list of these.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nelvo::llm {

struct ModelGroup {
  std::string label;  // empty for a provider's single unnamed group
  std::vector<std::string> models;
  bool operator==(const ModelGroup&) const = default;
};

// {"label": ..., "models": [...]}, in that key order.
inline nlohmann::ordered_json to_json(const ModelGroup& group) {
  nlohmann::ordered_json out;
  out["label"] = group.label;
  out["models"] = group.models;
  return out;
}

inline nlohmann::ordered_json to_json(const std::vector<ModelGroup>& groups) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& g : groups) out.push_back(to_json(g));
  return out;
}

}  // namespace nelvo::llm
