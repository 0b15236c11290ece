#include "tools/mcp/servers.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "config/normalize.hpp"
#include "llm/agents/lookup.hpp"

namespace nelvo::tools::mcp {
namespace {

constexpr const char* kTarget = "nelvo_lib::tools::mcp";

struct Started {
  std::shared_ptr<Client> client;
  std::string error;
  std::vector<Tool> tools;
};

const config::McpServerPref* find_pref(const std::vector<config::McpServerPref>& servers, const std::string& name) {
  auto it = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.name == name; });
  return it == servers.end() ? nullptr : &*it;
}

}  // namespace

const char* state_name(State state) {
  switch (state) {
    case State::Stopped: return "stopped";
    case State::Starting: return "starting";
    case State::Running: return "running";
    case State::Failed: return "failed";
  }
  return "stopped";
}

nlohmann::ordered_json to_json(const StatusRow& row) {
  return {{"name", row.name},
          {"state", state_name(row.state)},
          {"error", row.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(row.error)},
          {"tools", row.tools}};
}

base::Result<sys::ProcessSpec> spawn_spec(const config::McpServerPref& server, const std::string& path,
                                          const std::optional<std::filesystem::path>& home) {
  std::string child_path = path;
  if (auto own = server.env.find("PATH"); own != server.env.end()) child_path = own->second;
  auto program = llm::agents::resolve_program("", server.command, child_path);
  if (!program) {
    return base::err("mcp server " + server.name + ": the program " + config::quoted(server.command) +
                     " was not found");
  }
  sys::ProcessSpec spec;
  spec.program = *program;
  spec.args = server.args;
  spec.env["PATH"] = path;
  for (const auto& [name, value] : server.env) spec.env[name] = value;
  spec.cwd = home.value_or("/");
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = sys::Stdio::Pipe;
  return spec;
}

void stop_clients(std::vector<std::shared_ptr<Client>> clients) {
  if (clients.size() == 1) clients.front()->stop();
  if (clients.size() <= 1) return;
  std::vector<base::Task<void>> stops;
  for (auto& c : clients) stops.push_back(base::spawn_blocking([c] { c->stop(); }));
  for (auto& t : stops) (void)t.join();
}

ServerMap::~ServerMap() { stop_all(true); }

std::string ServerMap::failure_text(const Client& client) {
  std::string text = client.failure().value_or("");
  // Shown on the page, never logged: the server's own words may hold anything.
  if (auto tail = client.stderr_tail(); !tail.empty()) text += "\n" + tail;
  return text;
}

void ServerMap::notice_failure(Entry& entry, std::vector<std::shared_ptr<Client>>& ended) {
  if (entry.state != State::Running || !entry.client || !entry.client->failure()) return;
  entry.state = State::Failed;
  entry.error = failure_text(*entry.client);
  entry.tools.clear();
  ended.push_back(std::move(entry.client));
}

void ServerMap::sync_servers(const std::vector<config::McpServerPref>& servers, const std::string& path,
                             const std::optional<std::filesystem::path>& home, const base::CancellationToken& token) {
  if (!token.can_cancel()) {
    std::lock_guard serial(sync_m_);
    sync_now(servers, path, home);
    return;
  }
  auto [done_tx, done_rx] = base::channel<bool>(1);
  base::spawn([self = shared_from_this(), servers, path, home, done_tx]() mutable {
    {
      std::lock_guard serial(self->sync_m_);
      self->sync_now(servers, path, home);
    }
    done_tx.try_send(true);
  });
  (void)done_rx.recv(token);
}

void ServerMap::sync_now(const std::vector<config::McpServerPref>& servers, const std::string& path,
                         const std::optional<std::filesystem::path>& home) {
  std::vector<std::shared_ptr<Client>> to_stop;
  std::vector<config::McpServerPref> to_start;
  std::vector<std::pair<std::string, std::shared_ptr<Client>>> to_relist;
  base::CancellationToken token;
  {
    std::unique_lock lock(m_);
    if (closed_) return;
    token = starts_;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto* pref = find_pref(servers, it->first);
      if (pref && *pref == it->second.pref) {
        ++it;
        continue;
      }
      if (it->second.client) to_stop.push_back(std::move(it->second.client));
      it = entries_.erase(it);
    }
    for (size_t i = 0; i < servers.size(); ++i) {
      auto [it, inserted] = entries_.try_emplace(servers[i].name);
      Entry& e = it->second;
      e.position = i;
      if (inserted) {
        e.pref = servers[i];
        to_start.push_back(servers[i]);
        continue;
      }
      notice_failure(e, to_stop);
      if (e.state == State::Running && e.client->take_tools_changed()) to_relist.emplace_back(e.pref.name, e.client);
    }
  }
  stop_clients(std::move(to_stop));

  std::vector<base::Task<Started>> starts;
  for (const auto& pref : to_start) {
    starts.push_back(base::spawn_blocking([this, pref, path, home, token]() -> Started {
      auto spec = spawn_spec(pref, path, home);
      if (!spec) return {nullptr, spec.error(), {}};
      auto client = Client::start(pref.name, *spec, limits_, token);
      if (client->failure()) return {nullptr, failure_text(*client), {}};
      auto tools = client->list_tools(limits_.start, token);
      if (!tools) {
        std::string why = client->failure() ? failure_text(*client) : tools.error();
        client->stop();
        return {nullptr, why, {}};
      }
      return {client, "", std::move(*tools)};
    }));
  }
  std::vector<std::pair<std::string, base::Result<std::vector<Tool>>>> relisted;
  for (auto& [name, client] : to_relist) relisted.emplace_back(name, client->list_tools(limits_.call, token));

  std::vector<Started> results;
  for (auto& task : starts) {
    auto joined = task.join();
    results.push_back(joined ? std::move(*joined) : Started{nullptr, joined.error(), {}});
  }

  std::vector<std::shared_ptr<Client>> orphans;
  std::unique_lock lock(m_);
  // A stop_all meanwhile (the program leaves, or a reload) emptied the map:
  // nobody wants what this sync started.
  const bool current = !token.is_cancelled();
  for (size_t i = 0; i < results.size(); ++i) {
    Started& started = results[i];
    auto it = entries_.find(to_start[i].name);
    if (!current || it == entries_.end() || it->second.pref != to_start[i]) {
      if (started.client) orphans.push_back(std::move(started.client));
      continue;
    }
    Entry& e = it->second;
    if (started.client) {
      e.state = State::Running;
      e.client = std::move(started.client);
      e.tools = std::move(started.tools);
      LOG_INFO(kTarget, "mcp server {} is running with {} tools", e.pref.name, e.tools.size());
    } else {
      e.state = State::Failed;
      e.error = std::move(started.error);
      LOG_WARN(kTarget, "mcp server {} failed to start", e.pref.name);
    }
  }
  for (auto& [name, tools] : relisted) {
    auto it = entries_.find(name);
    if (!current || it == entries_.end() || it->second.state != State::Running) continue;
    if (tools) {
      it->second.tools = std::move(*tools);
    } else if (it->second.client->failure()) {
      notice_failure(it->second, orphans);
    }
  }
  lock.unlock();
  stop_clients(std::move(orphans));
}

void ServerMap::stop_all(bool closing) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::unique_lock lock(m_);
    // Starts and relists under way give up; the syncs after a reload get a
    // fresh token, none after the last stop.
    starts_.cancel();
    if (closing) {
      closed_ = true;
    } else {
      starts_ = base::CancellationToken();
    }
    for (auto& [name, e] : entries_) {
      if (e.client) clients.push_back(std::move(e.client));
    }
    entries_.clear();
  }
  stop_clients(std::move(clients));
  // A sync under way ends soon after its cancellation and stops what it had
  // started, each stop taking up to twice the stop limit (the end of input,
  // then SIGTERM); the program waits for that before it leaves, within bounds.
  if (closing) {
    std::unique_lock serial(sync_m_, 2 * limits_.stop + std::chrono::milliseconds(500));
  }
}

std::vector<StatusRow> ServerMap::status_rows(const std::vector<config::McpServerPref>& servers) const {
  std::shared_lock lock(m_);
  std::vector<StatusRow> rows;
  for (const auto& pref : servers) {
    StatusRow row{pref.name, State::Stopped, "", {}};
    if (auto it = entries_.find(pref.name); it != entries_.end()) {
      const Entry& e = it->second;
      row.state = e.state;
      row.error = e.error;
      if (e.state == State::Running && e.client && e.client->failure()) {
        row.state = State::Failed;
        row.error = failure_text(*e.client);
      } else {
        for (const auto& t : e.tools) row.tools.push_back(t.name);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<LiveTool> ServerMap::live_tools() const {
  std::shared_lock lock(m_);
  std::vector<const Entry*> running;
  for (const auto& [name, e] : entries_) {
    if (e.state == State::Running && e.client && !e.client->failure()) running.push_back(&e);
  }
  std::sort(running.begin(), running.end(), [](const Entry* a, const Entry* b) { return a->position < b->position; });
  std::vector<LiveTool> out;
  for (const Entry* e : running) {
    for (const auto& t : e->tools) out.push_back({e->pref.name, t});
  }
  return out;
}

ToolOutcome ServerMap::call_tool(const std::string& server, const std::string& tool, const Json& arguments,
                                 const base::CancellationToken& token) const {
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(m_);
    if (auto it = entries_.find(server); it != entries_.end() && it->second.state == State::Running) {
      client = it->second.client;
    }
  }
  if (!client) return ToolOutcome::error("mcp server " + server + " is not running");
  return client->call_tool(tool, arguments, token);
}

}  // namespace nelvo::tools::mcp
