#pragma once
// The application's side of what product modules ask of the running program:
// the account operations' host, the model listings' view of the shared state,
// the ask service and the handles of one ask run, and the start-up probe of
// the coding agents.
#include <memory>

#include "commands/providers.hpp"
#include "ask/send.hpp"
#include "ask/service.hpp"
#include "ask/tool_host.hpp"
#include "platform/host.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace nelvo::lib {

// The account operations over the shared state, the configuration and the shell.
class AppPlatformHost final : public platform::Host {
 public:
  AppPlatformHost(shell::Shell& shell, state::AppState& s) : shell_(shell), s_(s) {}

  const sys::KnownFolders& folders() override { return s_.services.folders; }
  sys::DataProtection& protection() override { return s_.services.protection; }
  shell::Shell& shell() override { return shell_; }
  std::mutex& operation_lock() override { return s_.platform_operation_lock; }
  std::expected<void, platform::ConfigFailure> write_account_config(const std::filesystem::path& file,
                                                                    const std::string& base_url,
                                                                    const std::string& model) override;
  std::expected<void, platform::LiveConfigError> apply_live_preset(
      const std::string& base_url, const std::string& model,
      const std::function<base::Result<void>()>& before_swap) override;
  void refresh_voice_status() override;
  void mark_account_ready() override;
  void clear_account_ready() override;
  void reconcile_after_logout() override;
  void stop_listening() override;
  void restart() override;

 private:
  shell::Shell& shell_;
  state::AppState& s_;
};

// The handles one ask run takes from the shared record.
ask::AskContext ask_context(state::AppState& s);

// The ask service over the ask runtime of the registered state, fetched at
// each call (the service exists before setup registers the state).
class AppAskService final : public ask::AskService {
 public:
  AppAskService(shell::Shell& shell, state::Managed& managed) : shell_(shell), managed_(managed) {}

  std::vector<ask::AskRunInfo> take_runs() override;
  void clear_refused_send() override;
  void cancel_session_run(int64_t session_id) override;
  bool send(ask::AskSendRequest request) override;

 private:
  shell::Shell& shell_;
  state::Managed& managed_;
};

// The tools an ask run offers and calls: the registry, the MCP servers and
// the grants of `s` (the record owns this host and outlives it).
class AppToolHost final : public ask::ToolHost {
 public:
  explicit AppToolHost(state::AppState& s) : s_(s) {}

  void sync(const base::CancellationToken& token) override;
  std::vector<ask::ToolSpec> specs() override;
  bool granted(const std::string& name) override;
  void grant(const std::string& name) override;
  ask::ToolOutput run(const std::string& name, const nlohmann::json& arguments,
                      const base::CancellationToken& token) override;

 private:
  state::AppState& s_;
};

// What the model listings read: the configuration and key store of `s`, which
// the context keeps alive for the refresh tasks that hold it.
std::shared_ptr<const commands::providers::ListingContext> listing_context(std::shared_ptr<state::AppState> s);

// Starts the coding-agent probe as a detached task: it announces "agents:status"
// and starts a catalogue refresh for each installed agent.
void spawn_agents_probe(shell::Shell& shell, std::shared_ptr<state::AppState> s);

}  // namespace nelvo::lib
