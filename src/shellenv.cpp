#include "shellenv.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace nelvo::shellenv {
namespace {

// Components of a path, ignoring repeated and trailing separators.
std::vector<std::string> components(std::string_view entry, bool windows) {
  std::vector<std::string> out;
  std::string cur;
  bool leading_root = !entry.empty() && (entry.front() == '/' || (windows && entry.front() == '\\'));
  for (char c : entry) {
    if (c == '/' || (windows && c == '\\')) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  if (leading_root) out.insert(out.begin(), "/");
  return out;
}

}  // namespace

std::vector<std::string> split_windows_path(std::string_view value) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

std::string join_windows_path(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(';');
    if (entries[i].find(';') != std::string::npos) {
      out += '"' + entries[i] + '"';
    } else {
      out += entries[i];
    }
  }
  return out;
}

std::vector<std::string> split_unix_path(std::string_view value) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t colon = value.find(':', pos);
    out.emplace_back(value.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return out;
}

std::string join_unix_path(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(':');
    out += entries[i];
  }
  return out;
}

std::vector<std::string> dedupe_entries(const std::vector<std::string>& entries, bool windows) {
  std::vector<std::string> kept;
  std::vector<std::vector<std::string>> seen;
  for (const auto& e : entries) {
    if (e.empty()) continue;
    auto comps = components(e, windows);
    bool repeated = false;
    for (const auto& s : seen) {
      if (s == comps) {
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    seen.push_back(std::move(comps));
    kept.push_back(e);
  }
  return kept;
}

std::string clean_windows_path(std::string_view value) {
  return base::text::decode_lossy(join_windows_path(dedupe_entries(split_windows_path(value), true)));
}

std::string clean_unix_path(std::string_view value) {
  return base::text::decode_lossy(join_unix_path(dedupe_entries(split_unix_path(value), false)));
}

const std::string& resolved_path(ShellEnvironment& env) {
  return env.path.get_or_init([] {
    const char* value = std::getenv("PATH");
    return clean_unix_path(value ? value : "");
  });
}

std::optional<std::string> resolved_path_if_ready(const ShellEnvironment& env) {
  if (const std::string* p = env.path.get()) return *p;
  return std::nullopt;
}

}  // namespace nelvo::shellenv
