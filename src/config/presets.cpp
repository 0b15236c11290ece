#include "config/presets.hpp"

namespace nelvo::config {

const std::vector<Preset>& builtin_presets() {
  static const std::vector<Preset> presets = {
      {"b:concise", "Concise", "Answer briefly \u2014 a short paragraph or a tight list."},
      {"b:explain", "Explain", "Explain for a newcomer \u2014 define terms, avoid jargon."},
      {"b:advocate", "Devil's advocate", "Challenge this: strongest counterarguments first, then a verdict."},
      {"b:translate", "Translate", "Translate the following into {lang}:\n\n{input}"},
      {"b:reply", "Reply", "Draft a reply to this message \u2014 match its tone:\n\n{input}"},
      {"b:summarize", "Summarize", "Summarize the following in 3\u20135 bullets:\n\n{input}"},
  };
  return presets;
}

bool is_builtin_preset_id(std::string_view id) {
  for (const auto& p : builtin_presets()) {
    if (p.id == id) return true;
  }
  return false;
}

std::vector<Preset> all_presets(const std::vector<Preset>& custom) {
  std::vector<Preset> all = builtin_presets();
  all.insert(all.end(), custom.begin(), custom.end());
  return all;
}

std::optional<Preset> find_preset(std::string_view id, const std::vector<Preset>& custom) {
  for (const auto& p : builtin_presets()) {
    if (p.id == id) return p;
  }
  for (const auto& p : custom) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

}  // namespace nelvo::config
