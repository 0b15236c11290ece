#include "keystore.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "paths.hpp"

namespace nelvo::keystore {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "nelvo_lib::keystore";
constexpr std::string_view kEllipsis = "\u2026";

// The JSON reader's message without its "last read" excerpt, which would echo
// the file's text (keys) into the log.
std::string parse_error_text(const std::string& what) {
  auto cut = what.find("; last read:");
  return cut == std::string::npos ? what : what.substr(0, cut);
}

base::Result<std::map<std::string, std::string>> parse(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::err(parse_error_text(e.what()));
  }
  if (!doc.is_object()) return base::err(std::string("expected a JSON object, found ") + doc.type_name());
  std::map<std::string, std::string> entries;
  for (const auto& [id, value] : doc.items()) {
    if (!value.is_string()) return base::err("value of \"" + id + "\" is not a string");
    entries[id] = value.get<std::string>();
  }
  return entries;
}

std::string serialize(const std::map<std::string, std::string>& entries) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, key] : entries) doc[id] = key;
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  // A folder of that name opens as an empty stream; it is unreadable, not empty.
  if (fs::is_directory(path, ec)) return base::err(std::make_error_code(std::errc::is_a_directory).message());
  return base::read_file(path);
}

base::Result<void> save_entries(Keystore& store, std::map<std::string, std::string> entries) {
  Keystore next{store.path, std::move(entries)};
  if (auto r = save(next); !r) return r;
  store.entries = std::move(next.entries);
  return {};
}

}  // namespace

Keystore load_from(fs::path path) {
  Keystore store{std::move(path), {}};
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(store.path, ec))) return store;
  auto text = read_text(store.path);
  if (!text) {
    LOG_WARN(kTarget, "keystore: cannot read {}: {}; starting empty", store.path.string(), text.error());
    return store;
  }
  auto entries = parse(*text);
  if (!entries) {
    LOG_WARN(kTarget, "keystore: {} unreadable ({}); starting empty", store.path.string(), entries.error());
    fs::path aside = store.path;
    aside += ".corrupt";
    fs::rename(store.path, aside, ec);  // best effort: the program goes on either way
    return store;
  }
  store.entries = std::move(*entries);
  return store;
}

Keystore load(const sys::KnownFolders& folders) { return load_from(paths::current_account_dir(folders) / "keys.json"); }

base::Result<void> save(const Keystore& store) {
  std::error_code ec;
  fs::create_directories(store.path.parent_path(), ec);
  if (ec) return base::err(ec.message());
  return base::write_atomic(store.path, serialize(store.entries), 0600);
}

base::Result<void> set(Keystore& store, const std::string& id, const std::string& key) {
  auto entries = store.entries;
  entries[id] = key;
  return save_entries(store, std::move(entries));
}

base::Result<void> remove(Keystore& store, const std::string& id) {
  auto entries = store.entries;
  entries.erase(id);
  return save_entries(store, std::move(entries));
}

base::Result<void> set_or_remove(Keystore& store, const std::string& id, const std::optional<std::string>& key) {
  return key ? set(store, id, *key) : remove(store, id);
}

std::optional<std::string> lookup(const Keystore& store, std::string_view id) {
  auto it = store.entries.find(std::string(id));
  if (it == store.entries.end()) return std::nullopt;
  return it->second;
}

std::string mask(std::string_view key) {
  std::string valid = base::text::decode_lossy(key);
  size_t count = base::text::code_point_count(valid);
  if (count <= 4) return std::string(kEllipsis);
  return std::string(kEllipsis) + base::text::code_point_slice(valid, count - 4);
}

std::vector<std::pair<std::string, std::string>> masked_entries(const Keystore& store) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, key] : store.entries) out.emplace_back(id, mask(key));  // std::map: sorted by id
  return out;
}

nlohmann::json status_json(const Keystore& store) {
  nlohmann::json keys = nlohmann::json::array();
  for (auto& [id, masked] : masked_entries(store)) keys.push_back(nlohmann::json::array({id, masked}));
  return nlohmann::json{{"keys", std::move(keys)}};
}

}  // namespace nelvo::keystore
