#pragma once
// An application in-process: a headless shell whose invoke handler is the real
// dispatcher, the shared state with recording services, and calls as a page makes them.
#include <memory>
#include <stdexcept>

#include "lib/commands.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state.hpp"
#include "platform/session.hpp"
#include "session_lifecycle.hpp"
#include "storage/database.hpp"
#include "support/child.hpp"
#include "support/recording_services.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/fake/fake_folders.hpp"
#include "sys/fake/fake_mic_consent.hpp"

namespace nelvo::testing {

inline shell::WindowSpec window_spec(std::string label, bool visible = true) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.visible = visible;
  return spec;
}

inline platform::Session hosted_session(std::string token, std::string account_key = "",
                                              std::string base_url = "", std::string model = "") {
  platform::Session s;
  s.token = std::move(token);
  s.account_key = std::move(account_key);
  s.base_url = std::move(base_url);
  s.model = std::move(model);
  return s;
}

struct AppFixture {
  shell::headless::HeadlessShell shell;
  RecordingServices services;
  sys::fake::FakeMicConsent mic;
  sys::fake::FakeSettingsOpener settings;
  sys::fake::FakeFolders folders;
  sys::fake::FakeDataProtection protection{"alice"};
  state::Managed managed;

  AppFixture() {
    shell.set_invoke_handler([this](shell::InvokeRequest req, shell::Reply reply) {
      lib::dispatch(shell, managed, std::move(req), std::move(reply));
    });
  }

  // The ask service the state gets: the recording one unless a test gives the real one.
  ask::AskService* ask_service = nullptr;

  state::Services service_refs() {
    return {services, services, services, ask_service ? *ask_service : services, mic, settings, folders, protection};
  }
  platform::SessionBackend session_backend() { return {folders, protection}; }

  // Changes the live configuration record under its lock.
  template <class F>
  void configure(F&& change) {
    auto& s = managed.get();
    std::lock_guard lock(s.config->mutex);
    change(s.config->record);
  }

  // Registers a fresh AppState and returns it.
  state::AppState& manage() {
    managed.manage(std::make_shared<state::AppState>(service_refs()));
    return managed.get();
  }

  // The same with a real database in a fresh data directory.
  state::AppState& manage_with_data() {
    data = std::make_unique<TempDir>();
    env = std::make_unique<ScopedEnv>("ORLENDO_DATA_DIR", data->path());
    auto& s = manage();
    auto db = storage::open_at(data->path());
    if (!db) throw std::runtime_error(db.error());
    s.db = *db;
    s.account_dir = data->path();
    s.session_lifecycle = std::make_shared<session_lifecycle::SessionLifecycle>();
    return s;
  }

  void exec(const std::string& sql) {
    auto r = managed.get().db->lock()->exec(sql);
    if (!r) throw std::runtime_error(r.error());
  }
  std::optional<int64_t> int_of(const std::string& sql) {
    auto conn = managed.get().db->lock();
    auto stmt = conn->prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
    return stmt->get<std::optional<int64_t>>(0).value_or(std::nullopt);
  }

  std::unique_ptr<TempDir> data;
  std::unique_ptr<ScopedEnv> env;

  void set_gate(state::Gate g) {
    managed.get().gate.write([g](state::Gate& gate) { gate = g; });
  }

  base::Result<nlohmann::json> invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                                      std::string label = "bar") {
    return shell.invoke(label, command, std::move(args));
  }
};

}  // namespace nelvo::testing
