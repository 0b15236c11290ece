#pragma once
// An application in-process: a headless shell whose invoke handler is the real
// dispatcher, the shared state with recording services, and calls as a page makes them.
#include <memory>

#include "lib/commands.hpp"
#include "lib/fake_services.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state.hpp"
#include "sys/fake/fake_mic_consent.hpp"

namespace nelvo::testing {

struct AppFixture {
  shell::headless::HeadlessShell shell;
  lib::RecordingServices services;
  sys::fake::FakeMicConsent mic;
  sys::fake::FakeSettingsOpener settings;
  state::Managed managed;

  AppFixture() {
    shell.set_invoke_handler([this](shell::InvokeRequest req, shell::Reply reply) {
      lib::dispatch(shell, managed, std::move(req), std::move(reply));
    });
  }

  state::Services service_refs() { return {services, services, services, services, services, mic, settings}; }

  // Registers a fresh AppState and returns it.
  state::AppState& manage() {
    managed.manage(std::make_shared<state::AppState>(service_refs()));
    return managed.get();
  }

  void set_gate(state::Gate g) {
    auto& s = managed.get();
    std::lock_guard lock(s.gate_lock);
    s.gate = g;
  }

  base::Result<nlohmann::json> invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                                      std::string label = "bar") {
    return shell.invoke(label, command, std::move(args));
  }
};

}  // namespace nelvo::testing
