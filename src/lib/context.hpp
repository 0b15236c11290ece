#pragma once
// The application context: the program's identity, its embedded pages, the
// default window icon and the page grants, assembled once at start-up.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "shell/context.hpp"

namespace nelvo::lib::context {

inline constexpr std::string_view kProductName = "Orlendo";
inline constexpr std::string_view kVersion = NELVO_VERSION;  // the project version
inline constexpr std::string_view kIdentifier = "com.orlendo.desktop";

// One page file as the build embeds it: a Brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view brotli;
};

// What the asset embedder generates; `assets` is sorted by path.
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;
  // The streams lie in the program's own read-only file mapping: the pages of
  // one are let go once it is read, as a file read would leave them.
  bool file_mapped = false;
};

// The record generated from web/dist (linked into the program and the real-window tests).
const EmbeddedAssets& embedded_assets();

// The asset table over an embedded record; every lookup decompresses anew.
std::shared_ptr<const shell::AssetSource> make_asset_table(const EmbeddedAssets& record);

// The page grants and the catalogue they are resolved from.
shell::PagePermissions page_permissions();

// Assembles the whole context; the default icon comes from "/orlendo-icon.png".
shell::Context build_context(const EmbeddedAssets& record);

}  // namespace nelvo::lib::context
