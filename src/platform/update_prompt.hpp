#pragma once
// Which window may show the update prompt: at most one visible holder, and a
// version dismissed during this run is not offered again automatically.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host.hpp"

namespace nelvo::platform {

struct UpdatePromptState {
  struct Holder {
    std::string label;
    std::string owner;
    std::string version;
  };
  std::mutex lock;
  std::optional<Holder> holder;
  std::set<std::string> dismissed;
};

// Labels of the shell's windows that report themselves visible.
std::vector<std::string> visible_window_labels(shell::Shell& shell);

// true when the caller now holds the prompt for the payload's version.
base::Result<Json> update_prompt_claim(UpdatePromptState& state, const std::vector<std::string>& visible,
                                       const std::string& label, const std::optional<Json>& payload);
// Gives the prompt up (remembering its version when `dismiss`); null.
base::Result<Json> update_prompt_give_up(UpdatePromptState& state, const std::string& label,
                                         const std::optional<Json>& payload, bool dismiss);

}  // namespace nelvo::platform
