#pragma once
// How the shell answers page requests, asset-protocol requests and page calls
// of its own operations. Pure functions over the context, so tests need no window.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/context.hpp"

namespace nelvo::shell {

// Percent-decoding; a broken escape is kept as written.
std::string percent_decode(std::string_view text);

struct PageReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string path;  // the asset that answered
};

// `target` is the request's path with optional query and fragment ("/index.html?view=bar").
PageReply serve_page(const AssetSource& assets, std::string_view target);

// Content type by file name, then by content for PNG and font files.
std::string page_content_type(std::string_view path, std::string_view body);

// The local files pages may load through the asset protocol. Paths are
// compared exactly: letter case counts, as it does on Linux file systems.
class AssetScope {
 public:
  // Patterns: "$HOME" is `home`, `*` matches within one folder name, `**` any depth.
  AssetScope(std::vector<std::string> allow, std::vector<std::string> deny, const std::filesystem::path& home);
  // Allows everything below `dir` (canonicalised now, so links in it are
  // resolved). The folder is an exact path, not a pattern: a `*` in its name
  // is a plain character. Fails when `dir` is relative or cannot be resolved.
  base::Result<void> allow_directory(const std::filesystem::path& dir);
  // True when the canonical form of `path` is allowed and not denied.
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  std::vector<std::string> allowed_dirs_;  // canonical, ending in "/"
};

// Matches a scope pattern against a path, letter case included.
bool path_pattern_matches(std::string_view pattern, std::string_view path);

// What to answer for one asset-protocol request; the bytes are read by the caller.
struct FileReply {
  int status = 200;  // 200, 206, 403, 404 or 416
  std::string content_type;
  std::filesystem::path file;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t total = 0;
  std::string content_range;  // for 206 and 416
  std::string body;           // error text for 403/404/416
};

// Longest stretch an open-ended range request gets at once.
inline constexpr uint64_t kMaxRangeChunk = 8ull * 1024 * 1024;

// `target` is the request path (percent-encoded absolute file path), `range` the
// Range header when sent.
FileReply plan_asset_file(const AssetScope& scope, std::string_view target, std::optional<std::string_view> range);

// Reads the bytes a 200/206 plan names.
base::Result<std::string> read_planned(const FileReply& plan);

// Page calls of the shell's own operations: nothing unless granted to this window.
// The refusal text is "Command <name> not allowed by ACL".
base::Result<void> check_access(const PagePermissions& permissions, std::string_view operation,
                                std::string_view window_label, bool own_page);

// URL-opener scope: "Not allowed to open url <url>" outside it.
base::Result<void> check_open_url(const UrlScope& scope, std::string_view url);

}  // namespace nelvo::shell
