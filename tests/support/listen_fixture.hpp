#pragma once
// One scripted listening session: an application in-process (headless shell,
// real dispatcher, SQLite file in a temp data directory) whose listening runs
// on scripted sources and providers, with the gate open and Deepgram set up.
#include <algorithm>
#include <string>
#include <vector>

#include "listen/status.hpp"
#include "platform/session.hpp"
#include "support/app_fixture.hpp"
#include "support/voice_fakes.hpp"

namespace nelvo::testing {

struct ListenFixture {
  AppFixture app;
  VoiceFakes fakes;
  state::AppState* s = nullptr;

  ListenFixture() {
    platform::replace_session({});
    s = &app.manage_with_data();
    s->listen_backend = fakes.backend();
    app.set_gate(state::Gate::Main);
    app.mic.access = sys::MicAccess::Authorized;
    app.configure([](config::Config& c) {
      c.models.stt_provider = "deepgram";
      c.models.stt_model = "nova-2";
    });
    s->keystore.store.entries["deepgram"] = "dg-key";
  }
  ~ListenFixture() {
    (void)app.invoke("listen_reset");
    platform::replace_session({});
  }

  // The reply as the page gets it, keys in their order.
  base::Result<shell::Json> invoke(const std::string& command) {
    return app.shell.invoke("bar", command, shell::Json::object());
  }
  listen::ListenStatus status() { return listen::status_snapshot(*s->listen->status); }

  // Starts listening; a refusal throws.
  shell::Json start() {
    auto r = invoke("listen_start");
    if (!r) throw std::runtime_error("listen_start: " + r.error());
    return *r;
  }

  // The bar's listen and dictation events, in order, as "name" or "name:detail".
  std::vector<shell::headless::EmittedEvent> events(std::string_view prefix = "listen:") {
    std::vector<shell::headless::EmittedEvent> out;
    for (auto& e : app.shell.events())
      if (e.event.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  std::vector<std::string> event_names(std::string_view prefix = "listen:") {
    std::vector<std::string> out;
    for (auto& e : events(prefix)) out.push_back(e.event);
    return out;
  }
  std::vector<shell::headless::EmittedEvent> named(std::string_view name) { return app.shell.events_named(name); }
  void clear_events() { app.shell.clear_events(); }

  int64_t count(const std::string& sql) { return app.int_of(sql).value_or(-1); }
  std::optional<std::string> text_of(const std::string& sql) {
    auto conn = s->db->lock();
    auto stmt = conn->prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
    return stmt->get<std::optional<std::string>>(0).value_or(std::nullopt);
  }
};

}  // namespace nelvo::testing
