#include "ask/runtime.hpp"

#include <algorithm>

namespace nelvo::ask {
namespace {

bool live(const std::string& state) { return state == "loading" || state == "streaming"; }

uint64_t run_of(const Json& payload) {
  auto it = payload.find("run");
  if (it == payload.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
}

const std::string* string_at(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_of(const Json& payload, const char* key) {
  const std::string* text = string_at(payload, key);
  return text ? *text : std::string();
}

}  // namespace

bool AskRuntime::busy(std::optional<int64_t> session_id) {
  std::lock_guard lock(runs_m_);
  auto it = runs_.find(session_id);
  return it != runs_.end() && live(it->second.state);
}

bool AskRuntime::register_run(AskRun run) {
  std::lock_guard lock(runs_m_);
  auto it = runs_.find(run.session_id);
  if (it != runs_.end() && live(it->second.state)) return false;
  runs_.insert_or_assign(run.session_id, std::move(run));
  return true;
}

std::vector<AskRun> AskRuntime::take_runs() {
  std::lock_guard lock(runs_m_);
  std::vector<AskRun> out;
  for (auto& [id, run] : runs_) out.push_back(std::move(run));
  runs_.clear();
  return out;
}

std::optional<AskRun> AskRuntime::remove_run(int64_t session_id) {
  std::lock_guard lock(runs_m_);
  auto it = runs_.find(session_id);
  if (it == runs_.end()) return std::nullopt;
  AskRun run = std::move(it->second);
  runs_.erase(it);
  run.token.cancel();
  return run;
}

void AskRuntime::drop_idle_runs(std::optional<int64_t> open_session) {
  std::vector<uint64_t> waiting;
  {
    std::lock_guard lock(pending_m_);
    for (const auto& p : pending_) waiting.push_back(p.run);
  }
  std::lock_guard lock(runs_m_);
  std::erase_if(runs_, [&](const auto& entry) {
    const AskRun& run = entry.second;
    return entry.first != open_session && !live(run.state) &&
           std::find(waiting.begin(), waiting.end(), run.run) == waiting.end();
  });
}

void AskRuntime::set_refused(Json payload) {
  std::lock_guard lock(refused_m_);
  refused_ = std::move(payload);
}

void AskRuntime::clear_refused() {
  std::lock_guard lock(refused_m_);
  refused_.reset();
}

std::optional<Json> AskRuntime::refused() {
  std::lock_guard lock(refused_m_);
  return refused_;
}

void AskRuntime::add_pending(PendingToolCall call) {
  std::lock_guard lock(pending_m_);
  pending_.push_back(std::move(call));
}

void AskRuntime::drop_pending(uint64_t run, const std::string& call_id) {
  std::lock_guard lock(pending_m_);
  std::erase_if(pending_, [&](const PendingToolCall& p) { return p.run == run && p.call_id == call_id; });
}

bool AskRuntime::respond(uint64_t run, const std::string& call_id, const std::string& decision) {
  std::optional<PendingToolCall> found;
  {
    std::lock_guard lock(pending_m_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const PendingToolCall& p) { return p.run == run && p.call_id == call_id; });
    if (it == pending_.end()) return false;
    found = std::move(*it);
    pending_.erase(it);
  }
  (void)found->answer.try_send(decision);
  return true;
}

Json AskRuntime::snapshot() {
  Json pending_by_run = Json::object();
  {
    std::lock_guard lock(pending_m_);
    for (const auto& p : pending_) {
      pending_by_run[std::to_string(p.run)].push_back(
          Json{{"call_id", p.call_id}, {"tool", p.tool}, {"summary", p.summary}});
    }
  }
  Json out = Json::array();
  {
    std::lock_guard lock(runs_m_);
    for (const auto& [id, run] : runs_) {
      auto tools = pending_by_run.find(std::to_string(run.run));
      out.push_back(Json{{"session_id", id ? Json(*id) : Json(nullptr)},
                         {"run", run.run},
                         {"state", run.state},
                         {"question", run.question},
                         {"response", run.response},
                         {"error", run.error ? *run.error : Json(nullptr)},
                         {"attachments", run.attachments},
                         {"pending_tools", tools != pending_by_run.end() ? *tools : Json::array()}});
    }
  }
  if (auto refused_send = refused()) {
    out.push_back(Json{{"session_id", nullptr},
                       {"run", run_of(*refused_send)},
                       {"state", "idle"},
                       {"question", ""},
                       {"response", ""},
                       {"error", *refused_send},
                       {"attachments", Json::array()},
                       {"pending_tools", Json::array()}});
  }
  return out;
}

AskRun* AskRuntime::find_run(uint64_t number) {
  auto it = std::find_if(runs_.begin(), runs_.end(), [&](const auto& entry) { return entry.second.run == number; });
  return it == runs_.end() ? nullptr : &it->second;
}

void AskRuntime::apply(AskRun* found, std::string_view event, const Json& payload) {
  // Chunks come first: they are nearly every event, and the page waits on them.
  if (event == "ask:chunk") {
    if (found) {
      if (const std::string* text = string_at(payload, "text")) found->response += *text;
    }
    return;
  }
  if (event == "ask:state" && text_of(payload, "state") == "loading") clear_refused();
  if (!found) return;
  AskRun& run = *found;
  if (event == "ask:state") {
    const std::string state = text_of(payload, "state");
    if (state == "loading") {
      run.state = "loading";
      run.error.reset();
      if (auto a = payload.find("attachments"); a != payload.end()) run.attachments = *a;
      if (auto a = payload.find("attempt"); a != payload.end() && a->is_number() && a->get<double>() > 0) {
        run.response.clear();
      }
    } else if (state == "streaming") {
      run.state = "streaming";
    } else {
      run.state = "idle";
    }
  } else if (event == "ask:done") {
    run.response = text_of(payload, "full");
  } else if (event == "ask:error") {
    auto setup = payload.find("needs_setup");
    run.error = Json{{"message", text_of(payload, "message")},
                     {"needs_setup", setup != payload.end() && setup->is_boolean() && setup->get<bool>()}};
  }
}

void AskRuntime::emit(shell::Shell& shell, std::string_view event, const Json& payload, bool live_only) {
  std::unique_lock lock(runs_m_);
  if (shut_) return;
  AskRun* run = find_run(run_of(payload));
  if (live_only && (!run || run->token.is_cancelled())) return;
  apply(run, event, payload);
  if (!live_only) lock.unlock();
  (void)shell.emit_to("bar", event, payload);
}

void AskRuntime::emit_other(shell::Shell& shell, const std::function<void(shell::Shell&)>& send) {
  std::lock_guard lock(runs_m_);
  if (!shut_) send(shell);
}

bool AskRuntime::shut_down(std::chrono::milliseconds limit) {
  bool again = false;
  {
    std::lock_guard lock(runs_m_);
    again = std::exchange(shut_, true);
  }
  if (again) return wait_idle(std::chrono::milliseconds(0));
  stop_.cancel();
  return wait_idle(limit);
}

AskRuntime::Work::~Work() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->work_m_);
    --owner_->work_;
  }
  owner_->work_cv_.notify_all();
}

AskRuntime::Work AskRuntime::start_work(std::shared_ptr<AskRuntime> runtime) {
  {
    std::lock_guard lock(runtime->work_m_);
    ++runtime->work_;
  }
  return Work(std::move(runtime));
}

bool AskRuntime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(work_m_);
  return work_cv_.wait_for(lock, timeout, [&] { return work_ == 0; });
}

void emit_run_event(shell::Shell& shell, AskRuntime& runtime, std::string_view event, const Json& payload) {
  runtime.emit(shell, event, payload, false);
}

void cancel_session_run(AskRuntime& runtime, shell::Shell& shell, int64_t session_id) {
  auto run = runtime.remove_run(session_id);
  if (!run || !live(run->state)) return;
  (void)shell.emit_to("bar", "ask:state", Json{{"state", "idle"}, {"run", run->run}, {"session_id", session_id}});
}

}  // namespace nelvo::ask
