#include "shell/serve.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::shell {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";
namespace fs = std::filesystem;

std::string_view without_query(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `*` matches any run of characters (slashes included).
bool star_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool glob_path(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    for (size_t i = 0; i <= path.size(); ++i) {
      if (glob_path(rest, path.substr(i))) return true;
    }
    return false;
  }
  if (pattern[0] == '*') {
    std::string_view rest = pattern.substr(1);
    for (size_t i = 0; i <= path.size(); ++i) {
      if (glob_path(rest, path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  return !path.empty() && pattern[0] == path[0] && glob_path(pattern.substr(1), path.substr(1));
}

fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

std::string file_content_type(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".wav", "audio/wav"},   {".mp3", "audio/mpeg"},  {".ogg", "audio/ogg"},   {".webm", "audio/webm"},
      {".m4a", "audio/mp4"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},   {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".json", "application/json"},
      {".txt", "text/plain"},  {".md", "text/markdown"}, {".pdf", "application/pdf"},
  };
  std::string ext = base::text::ascii_lower(file.extension().string());
  for (auto [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

struct Range {
  uint64_t first;
  std::optional<uint64_t> last;
  bool suffix;
};

std::optional<uint64_t> parse_number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "bytes=a-b", "bytes=a-", "bytes=-n"; only the first range of a list is served.
std::optional<Range> parse_range(std::string_view header) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  spec = spec.substr(0, spec.find(','));
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    auto n = parse_number(b);
    if (!n) return std::nullopt;
    return Range{*n, std::nullopt, true};
  }
  auto first = parse_number(a);
  if (!first) return std::nullopt;
  if (b.empty()) return Range{*first, std::nullopt, false};
  auto last = parse_number(b);
  if (!last || *last < *first) return std::nullopt;
  return Range{*first, last, false};
}

}  // namespace

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string page_content_type(std::string_view path, std::string_view body) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  return "application/octet-stream";
}

PageReply serve_page(const AssetSource& assets, std::string_view target) {
  std::string path = percent_decode(without_query(target));
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    if (auto body = assets.get(candidates[i])) {
      PageReply reply;
      reply.content_type = page_content_type(candidates[i], *body);
      reply.body = std::move(*body);
      reply.path = candidates[i];
      return reply;
    }
    if (i + 1 < std::size(candidates)) {
      LOG_DEBUG(kTarget, "asset {} not found; fallback to {}", candidates[i], candidates[i + 1]);
    }
  }
  return PageReply{404, "text/plain", "asset not found: /" + path, ""};
}

bool path_pattern_matches(std::string_view pattern, std::string_view path) { return glob_path(pattern, path); }

AssetScope::AssetScope(std::vector<std::string> allow, std::vector<std::string> deny, const fs::path& home) {
  std::string home_text = canonical_form(home).string();
  auto expand = [&](std::string pattern) {
    if (pattern.starts_with("$HOME")) pattern = home_text + pattern.substr(5);
    return pattern;
  };
  for (auto& p : allow) allow_.push_back(expand(std::move(p)));
  for (auto& p : deny) deny_.push_back(expand(std::move(p)));
}

base::Result<void> AssetScope::allow_directory(const fs::path& dir) {
  if (!dir.is_absolute()) return base::err("asset scope: " + dir.string() + " is not an absolute path");
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(dir, ec);
  if (ec) return base::err("asset scope: " + dir.string() + ": " + ec.message());
  std::string text = canonical.string();
  if (!text.ends_with('/')) text += '/';
  std::lock_guard lock(m_);
  allowed_dirs_.push_back(std::move(text));
  return {};
}

bool AssetScope::allows(const fs::path& path) const {
  std::string canonical = canonical_form(path).string();
  std::lock_guard lock(m_);
  auto match = [&](const std::string& p) { return path_pattern_matches(p, canonical); };
  auto below = [&](const std::string& dir) { return canonical.size() > dir.size() && canonical.starts_with(dir); };
  bool allowed = std::any_of(allow_.begin(), allow_.end(), match) ||
                 std::any_of(allowed_dirs_.begin(), allowed_dirs_.end(), below);
  return allowed && std::none_of(deny_.begin(), deny_.end(), match);
}

FileReply plan_asset_file(const AssetScope& scope, std::string_view target, std::optional<std::string_view> range) {
  FileReply reply;
  std::string decoded = percent_decode(without_query(target));
  fs::path requested(decoded);
  if (!requested.is_absolute() || !scope.allows(requested)) {
    LOG_WARN(kTarget, "asset protocol not configured to allow the path: {}", decoded);
    reply.status = 403;
    reply.body = "forbidden";
    return reply;
  }
  std::error_code ec;
  fs::path file = fs::canonical(requested, ec);
  if (ec || !fs::is_regular_file(file, ec)) {
    reply.status = 404;
    reply.body = "not found";
    return reply;
  }
  reply.file = file;
  reply.total = fs::file_size(file, ec);
  if (ec) {
    reply.status = 404;
    reply.body = "not found";
    return reply;
  }
  reply.content_type = file_content_type(file);
  reply.length = reply.total;
  auto r = range ? parse_range(*range) : std::nullopt;
  if (!r) return reply;

  uint64_t first = r->first, last = 0;
  if (r->suffix) {
    if (r->first == 0 || reply.total == 0) {
      first = reply.total;  // unsatisfiable below
    } else {
      first = reply.total - std::min(r->first, reply.total);
    }
    last = reply.total ? reply.total - 1 : 0;
  } else {
    last = r->last ? std::min(*r->last, reply.total ? reply.total - 1 : 0)
                   : std::min(reply.total ? reply.total - 1 : 0, first + kMaxRangeChunk - 1);
  }
  if (first >= reply.total) {
    reply.status = 416;
    reply.content_range = "bytes */" + std::to_string(reply.total);
    reply.body = "range not satisfiable";
    reply.length = 0;
    return reply;
  }
  reply.status = 206;
  reply.offset = first;
  reply.length = last - first + 1;
  reply.content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(reply.total);
  return reply;
}

base::Result<std::string> read_planned(const FileReply& plan) {
  std::ifstream in(plan.file, std::ios::binary);
  if (!in) return base::err("cannot open " + plan.file.string());
  in.seekg(static_cast<std::streamoff>(plan.offset));
  std::string bytes(plan.length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(plan.length));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() != plan.length) return base::err("short read of " + plan.file.string());
  return bytes;
}

base::Result<void> check_access(const PagePermissions& permissions, std::string_view operation,
                                std::string_view window_label, bool own_page) {
  auto refused = [&] { return base::err("Command " + std::string(operation) + " not allowed by ACL"); };
  auto it = permissions.grants.find(operation);
  if (it == permissions.grants.end()) return refused();
  for (const auto& grant : it->second) {
    if (grant.local_only && !own_page) continue;
    for (const auto& pattern : grant.window_patterns) {
      if (star_matches(pattern, window_label)) return {};
    }
  }
  return refused();
}

base::Result<void> check_open_url(const UrlScope& scope, std::string_view url) {
  auto match = [&](const std::string& p) { return star_matches(p, url); };
  if (std::any_of(scope.allow.begin(), scope.allow.end(), match) &&
      std::none_of(scope.deny.begin(), scope.deny.end(), match)) {
    return {};
  }
  return base::err("Not allowed to open url " + std::string(url));
}

}  // namespace nelvo::shell
