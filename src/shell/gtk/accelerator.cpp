#include "shell/gtk/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace nelvo::shell::gtk {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

unsigned modifier_of(const std::string& token) {
  static const std::pair<const char*, unsigned> kMods[] = {
      {"ctrl", kCtrl},   {"control", kCtrl}, {"cmdorctrl", kCtrl}, {"commandorcontrol", kCtrl}, {"shift", kShift},
      {"alt", kAlt},     {"option", kAlt},   {"super", kSuper},    {"cmd", kSuper},             {"command", kSuper},
      {"win", kSuper},   {"windows", kSuper}, {"meta", kSuper},
  };
  for (auto [name, mod] : kMods) {
    if (token == name) return mod;
  }
  return 0;
}

std::string keysym_of(std::string_view token) {
  static const std::pair<const char*, const char*> kKeys[] = {
      {"space", "space"},         {"enter", "Return"},         {"return", "Return"},       {"tab", "Tab"},
      {"escape", "Escape"},       {"esc", "Escape"},           {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},       {"home", "Home"},            {"end", "End"},             {"pageup", "Prior"},
      {"pagedown", "Next"},       {"up", "Up"},                {"down", "Down"},           {"left", "Left"},
      {"right", "Right"},         {"slash", "slash"},          {"/", "slash"},             {"comma", "comma"},
      {",", "comma"},             {"period", "period"},        {".", "period"},            {"minus", "minus"},
      {"-", "minus"},             {"equal", "equal"},          {"=", "equal"},             {"plus", "plus"}, {"+", "plus"},
      {"semicolon", "semicolon"}, {";", "semicolon"},          {"quote", "apostrophe"},    {"'", "apostrophe"},
      {"backquote", "grave"},     {"`", "grave"},              {"bracketleft", "bracketleft"}, {"[", "bracketleft"},
      {"bracketright", "bracketright"}, {"]", "bracketright"}, {"backslash", "backslash"}, {"\\", "backslash"},
      {"printscreen", "Print"},
  };
  std::string key = lower(token);
  for (auto [name, sym] : kKeys) {
    if (key == name) return sym;
  }
  // Web key codes: "KeyA", "Digit1".
  if (key.size() == 4 && key.starts_with("key") && std::isalpha(static_cast<unsigned char>(key[3]))) return key.substr(3);
  if (key.size() == 6 && key.starts_with("digit") && std::isdigit(static_cast<unsigned char>(key[5]))) return key.substr(5);
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return key;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return {};
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return {};
}

}  // namespace

base::Result<Accelerator> parse_accelerator(std::string_view text) {
  auto invalid = [&](std::string_view why) { return base::err("invalid accelerator \"" + std::string(text) + "\": " + std::string(why)); };
  std::vector<std::string_view> tokens;
  size_t start = 0;
  // A trailing "+" key ("Ctrl++") is the plus key.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || (text[i] == '+' && i > start)) {
      tokens.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  Accelerator acc;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].empty()) return invalid("empty part");
    bool last = i + 1 == tokens.size();
    if (unsigned mod = modifier_of(lower(tokens[i])); mod && !last) {
      acc.modifiers |= mod;
      continue;
    }
    if (!last) return invalid("\"" + std::string(tokens[i]) + "\" is not a modifier");
    acc.keysym = keysym_of(tokens[i]);
    if (acc.keysym.empty()) return invalid("unknown key \"" + std::string(tokens[i]) + "\"");
  }
  if (acc.keysym.empty()) return invalid("no key");
  return acc;
}

}  // namespace nelvo::shell::gtk
