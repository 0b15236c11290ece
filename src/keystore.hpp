#pragma once
// The account's API keys, `keys.json` in the account directory. The record in
// memory is the truth; every change rewrites the whole file (mode 0600) before
// the record changes. Pages only ever see masks.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sys/folders.hpp"

namespace nelvo::keystore {

struct Keystore {
  std::filesystem::path path;
  std::map<std::string, std::string> entries;  // entry id -> key
};

// The store as the application state shares it. The mutex is taken after the
// configuration lock, never before (lock order: state.hpp), and is
// held across a change's file write and its "keystore:changed" emit so that
// changes never interleave and events leave in the order of the changes.
struct Shared {
  std::mutex mutex;
  Keystore store;
};

// Never fails: a missing file gives an empty store; an unreadable one an empty
// store and a warning; an unparsable one is moved aside to "<name>.corrupt".
Keystore load_from(std::filesystem::path path);
// `keys.json` in the current account directory.
Keystore load(const sys::KnownFolders& folders);

base::Result<void> save(const Keystore& store);
// Each change is saved first and reaches the record only when the file was
// replaced; on failure record and file stay as they were.
base::Result<void> set(Keystore& store, const std::string& id, const std::string& key);
base::Result<void> remove(Keystore& store, const std::string& id);
base::Result<void> set_or_remove(Keystore& store, const std::string& id, const std::optional<std::string>& key);

std::optional<std::string> lookup(const Keystore& store, std::string_view id);

// "…" and the last four characters, or "…" alone for four characters or fewer.
std::string mask(std::string_view key);
std::vector<std::pair<std::string, std::string>> masked_entries(const Keystore& store);
// {"keys": [[id, mask], ...]} sorted by id.
nlohmann::json status_json(const Keystore& store);

}  // namespace nelvo::keystore
