#pragma once
// What the shell needs before it can show a window: the program's identity,
// the embedded page assets, the asset-protocol scope and the page grants.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::shell {

// Embedded page assets, keyed by exact path ("/index.html").
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual void setup() {}
  // The decompressed bytes, or nothing when absent or undecodable.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  virtual std::vector<std::string> paths() const = 0;
  // Script hashes for a content-security policy (none is configured).
  virtual std::vector<std::string> csp_hashes(std::string_view page) const = 0;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom
};

struct ShellConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;      // only development builds load pages from it
  std::string page_folder;  // build-time source of the asset table
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;       // allowed path patterns, "$HOME" expanded by the shell
  std::vector<std::string> asset_scope_deny;  // denied path patterns
  std::vector<std::string> deep_link_schemes;
};

struct PackageDescription {
  std::string name;
  std::string version;
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One area of the shell's own operations and the set it grants by default.
struct PermissionArea {
  std::string name;
  std::vector<std::string> operations;
  std::vector<std::string> default_set;
};

struct OperationGrant {
  bool local_only = true;                    // only the program's own pages
  std::vector<std::string> window_patterns;  // "*" matches every label
};

using PageGrantTable = std::map<std::string, std::vector<OperationGrant>, std::less<>>;

// URL patterns where `*` matches any rest of the address; letter case matters.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PagePermissions {
  std::vector<PermissionArea> catalogue;
  PageGrantTable grants;
  UrlScope opener_scope;
};

struct Context {
  ShellConfiguration configuration;
  std::shared_ptr<const AssetSource> assets;
  std::optional<Icon> default_icon;
  PackageDescription package;
  PagePermissions permissions;
};

}  // namespace nelvo::shell
