#pragma once
// The connection commands in-process: the configuration fixture with a real
// keys.json beside config.toml in a temp account folder, and ways to make
// either file's next write fail.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

#include "base/fs.hpp"
#include "keystore.hpp"
#include "platform/session.hpp"
#include "support/config_fixture.hpp"
#include "support/hosted_service.hpp"
#include "sys/data_protection.hpp"
#include "sys/fake/fake_data_protection.hpp"

namespace nelvo::testing {

struct ConnectionsFixture : ConfigFixture {
  ConnectionsFixture() { s.keystore.store = keystore::load_from(dir / "keys.json"); }

  static nlohmann::json profile(const std::string& id, const std::string& base_url, const std::string& api_mode = "chat",
                                const std::string& model = "m") {
    return {{"id", id}, {"name", "Name " + id}, {"base_url", base_url}, {"api_mode", api_mode}, {"model", model}};
  }

  base::Result<nlohmann::json> upsert(nlohmann::json p) { return app.invoke("connection_upsert", {{"profile", p}}); }
  base::Result<nlohmann::json> save(nlohmann::json p) { return app.invoke("connection_save", {{"profile", p}}); }
  base::Result<nlohmann::json> save(nlohmann::json p, nlohmann::json key) {
    return app.invoke("connection_save", {{"profile", p}, {"key", key}});
  }

  void store_key(const std::string& entry, const std::string& key) {
    std::lock_guard lock(s.keystore.mutex);
    if (!keystore::set(s.keystore.store, entry, key)) throw std::runtime_error("cannot store key");
  }
  std::map<std::string, std::string> keys() {
    std::lock_guard lock(s.keystore.mutex);
    return s.keystore.store.entries;
  }
  std::string keys_file() { return base::read_file(dir / "keys.json").value_or(""); }

  // A folder where the file's temporary copy goes: its next write fails, as root too.
  void block(const std::string& file) { std::filesystem::create_directory(dir / (file + ".tmp")); }
  void unblock(const std::string& file) { std::filesystem::remove_all(dir / (file + ".tmp")); }

  // The next config.toml save first makes keys.json.tmp a folder, then fails:
  // the account folder lies below it, so deep that config.toml.tmp's path
  // passes PATH_MAX. A key write before the save succeeds, one after fails.
  void break_config_after_keys() {
    std::filesystem::path deep = dir / "keys.json.tmp";
    while (deep.string().size() < 4080) deep /= std::string(std::min<size_t>(200, 4080 - deep.string().size()), 'd');
    s.account_dir = deep;
  }
  void mend_config() {
    s.account_dir = dir.path();
    std::filesystem::remove_all(dir / "keys.json.tmp");
  }

  // Names of the configuration and key-store events, in emission order.
  std::vector<std::string> change_events() {
    std::vector<std::string> names;
    for (const auto& e : app.shell.events()) {
      if (e.event == "config:changed" || e.event == "keystore:changed") names.push_back(e.event);
    }
    return names;
  }
};

// The same with a hosted account configured against the loopback hosted
// service: signed in unless the token is empty.
struct HostedConnections : ConnectionsFixture {
  explicit HostedConnections(std::string token = "tok") {
    platform::replace_session(hosted_session(std::move(token), "", service.base(), "model-a"));
  }
  ~HostedConnections() {
    service.release_hangs();
    platform::replace_session({});
  }
  HostedService service;
};

}  // namespace nelvo::testing
