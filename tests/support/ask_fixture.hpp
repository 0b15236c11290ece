#pragma once
// An application whose ask service is the real one: a data directory, the gate
// open, a signed-in session without a server address (so the configured
// providers answer), and an OpenAI-compatible chat server on 127.0.0.1 as the
// only configured provider.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ask/tool_host.hpp"
#include "lib/app_services.hpp"
#include "platform/session.hpp"
#include "support/app_fixture.hpp"
#include "support/http_server.hpp"

namespace nelvo::testing {

using namespace std::chrono_literals;

// A Chat Completions stream of the given text pieces and token counts.
inline std::string chat_stream(const std::vector<std::string>& pieces, int input = 7, int output = 3) {
  std::string body;
  for (const auto& p : pieces) {
    body += "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", p}}}}}}}.dump() + "\n\n";
  }
  body += "data: " +
          nlohmann::json{{"choices", nlohmann::json::array()},
                         {"usage", {{"prompt_tokens", input}, {"completion_tokens", output}}}}
              .dump() +
          "\n\ndata: [DONE]\n\n";
  return body;
}

// A stream that asks for one tool call.
inline std::string tool_call_stream(const std::string& id, const std::string& name, const std::string& arguments) {
  nlohmann::json call = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}};
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}.dump() +
         "\n\ndata: [DONE]\n\n";
}

// A 1x1 JPEG's first bytes are enough for the checks the pipeline makes.
inline const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";

// Tools as a test wants them: grants in memory, every call recorded.
class FakeToolHost : public ask::ToolHost {
 public:
  void sync(const base::CancellationToken&) override { ++syncs; }
  std::vector<ask::ToolSpec> specs() override { return tools; }
  bool granted(const std::string& name) override {
    std::lock_guard lock(m);
    return std::find(grants.begin(), grants.end(), name) != grants.end();
  }
  void grant(const std::string& name) override {
    std::lock_guard lock(m);
    grants.push_back(name);
  }
  ask::ToolOutput run(const std::string& name, const nlohmann::json& arguments,
                      const base::CancellationToken&) override {
    std::lock_guard lock(m);
    calls.push_back(name + " " + arguments.dump());
    return {"result of " + name, std::nullopt, false};
  }

  std::vector<ask::ToolSpec> tools{{"read_clipboard", "read_clipboard", "Reads the clipboard", nlohmann::json::object()}};
  std::mutex m;
  std::vector<std::string> grants;
  std::vector<std::string> calls;
  int syncs = 0;
};

struct AskApp {
  AppFixture app;
  lib::AppAskService ask{app.shell, app.managed};
  LoopbackServer llm;

  AskApp() {
    app.ask_service = &ask;
    auto& s = app.manage_with_data();
    app.set_gate(state::Gate::Main);
    platform::replace_session(hosted_session("tok"));
    app.configure([&](config::Config& c) {
      c.providers.order = {"compatible"};
      c.providers.models["compatible"] = "m1";
      c.compat.base_url = llm.base_url() + "/v1";
      c.compat.api_mode = "chat";
    });
    s.provider_bases.ollama = llm.base_url();
  }
  ~AskApp() {
    llm.release();
    (void)state().ask_runtime->wait_idle(20s);
    platform::replace_session({});
  }

  state::AppState& state() { return app.managed.get(); }
  void answer_with(Reply reply) { llm.route("POST", "/v1/chat/completions", std::move(reply)); }
  base::Result<nlohmann::json> send(nlohmann::json args) { return app.invoke("ask_send", std::move(args)); }
  // Only a bound for a hung ask: five screenshots of several MB each take
  // over 30 s on a loaded machine under the sanitizers.
  bool settle() { return state().ask_runtime->wait_idle(90s); }

  // The ask events in order, as "event state" for states and the name otherwise.
  std::vector<std::string> ask_events() {
    std::vector<std::string> out;
    for (const auto& e : app.shell.events()) {
      if (!e.event.starts_with("ask:")) continue;
      out.push_back(e.event == "ask:state" ? e.event + " " + e.payload.value("state", "") : e.event);
    }
    return out;
  }
  // Payloads keep their field order.
  std::vector<shell::Json> payloads(std::string_view event) {
    std::vector<shell::Json> out;
    for (const auto& e : app.shell.events_named(event)) out.push_back(e.payload);
    return out;
  }
  // Request bodies the chat server received.
  std::vector<nlohmann::json> chat_requests() {
    std::vector<nlohmann::json> out;
    for (const auto& r : llm.requests()) {
      if (r.path == "/v1/chat/completions") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  int64_t count(const std::string& sql) { return app.int_of(sql).value_or(-1); }
};

}  // namespace nelvo::testing
