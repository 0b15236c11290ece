#include "platform/update_prompt.hpp"

#include <algorithm>

#include "base/json_read.hpp"

namespace nelvo::platform {
namespace {
constexpr const char* kBadOwner = "更新提示无效";

// The payload's string member, or nothing.
std::optional<std::string> text_member(const std::optional<Json>& payload, const char* key) {
  return payload ? base::json_read::string_member(*payload, key) : std::nullopt;
}
}  // namespace

std::vector<std::string> visible_window_labels(shell::Shell& shell) {
  std::vector<std::string> out;
  for (const auto& label : shell.window_labels()) {
    if (auto w = shell.window(label); w && w->is_visible()) out.push_back(label);
  }
  return out;
}

base::Result<Json> update_prompt_claim(UpdatePromptState& state, const std::vector<std::string>& visible,
                                       const std::string& label, const std::optional<Json>& payload) {
  auto owner = text_member(payload, "owner");
  if (!owner || owner->empty() || owner->size() > 128) return base::err(kBadOwner);
  auto version = text_member(payload, "version");
  if (!version || version->empty() || version->size() > 64) return base::err("更新版本无效");
  const bool manual = base::json_read::bool_member(*payload, "manual") == true;
  auto is_visible = [&](const std::string& l) { return std::find(visible.begin(), visible.end(), l) != visible.end(); };
  if (!is_visible(label)) return false;

  std::lock_guard lock(state.lock);
  if (!manual && state.dismissed.count(*version)) return false;
  if (state.holder) {
    const auto& h = *state.holder;
    if (h.label == label && h.owner == *owner && h.version == *version) return true;
    if (is_visible(h.label)) return false;
  }
  state.holder = UpdatePromptState::Holder{label, *owner, *version};
  return true;
}

base::Result<Json> update_prompt_give_up(UpdatePromptState& state, const std::string& label,
                                         const std::optional<Json>& payload, bool dismiss) {
  auto owner = text_member(payload, "owner");
  if (!owner) return base::err(kBadOwner);
  std::lock_guard lock(state.lock);
  if (state.holder && state.holder->label == label && state.holder->owner == *owner) {
    if (dismiss) state.dismissed.insert(state.holder->version);
    state.holder.reset();
  }
  return Json(nullptr);
}

}  // namespace nelvo::platform
