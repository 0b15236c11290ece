#include "dictation/mod.hpp"

#include "base/text.hpp"
#include "listen/summary.hpp"

namespace nelvo::dictation {

std::string DictationText::draft_locked() const {
  std::string out = committed;
  if (pending) {
    if (!out.empty()) out += ' ';
    out += *pending;
  }
  return out;
}

nlohmann::ordered_json to_json(const StatusError& error) {
  nlohmann::ordered_json j;
  j["message"] = error.message;
  j["needs_setup"] = error.needs_setup;
  return j;
}

nlohmann::ordered_json to_json(const DictationStatus& status) {
  nlohmann::ordered_json j;
  j["state"] = status.state;
  j["provider"] = status.provider ? nlohmann::ordered_json(*status.provider) : nlohmann::ordered_json(nullptr);
  j["error"] = status.error ? to_json(*status.error) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const DictationResult& result) {
  nlohmann::ordered_json j;
  j["text"] = result.text;
  j["final"] = result.final;
  return j;
}

DictationStatus status_snapshot(SharedStatus& status) {
  std::lock_guard lock(status.m);
  return status.value;
}

void emit_state(shell::Shell& shell, const DictationStatus& status) {
  (void)shell.emit_json_text_to("bar", "dictation:state",
                                to_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void on_segment(DictationText& text, const event_sink& sink, stt::TranscriptSegment segment) {
  std::optional<std::string> draft;
  {
    std::lock_guard lock(text.m);
    if (segment.source == 0) {
      std::string trimmed = base::text::trim(segment.text);
      if (!trimmed.empty()) {
        if (segment.is_final) {
          text.pending.reset();
          if (!text.committed.empty()) text.committed += ' ';
          text.committed += trimmed;
          draft = text.committed;
        } else {
          text.pending = std::move(trimmed);
          draft = text.draft_locked();
        }
      }
    }
  }
  if (draft && sink) sink(Draft{{std::move(*draft), false}});
}

stt::SegmentCallback segment_callback(std::shared_ptr<DictationText> text, event_sink sink) {
  return [text = std::move(text), sink = std::move(sink)](stt::TranscriptSegment segment) {
    on_segment(*text, sink, std::move(segment));
  };
}

void on_error(const ErrorCallbackState& state, std::string message) {
  state.stop->store(true);
  std::string clipped = listen::clip_message(message);
  {
    std::lock_guard lock(state.status->m);
    if (state.generation->load() != state.start_generation) return;
    state.status->value.state = "error";
    state.status->value.error = StatusError{clipped, false};
  }
  if (state.sink) state.sink(Error{{std::move(clipped), false}});
}

stt::ErrorCallback make_error_callback(std::shared_ptr<SharedStatus> status, std::shared_ptr<std::atomic<bool>> stop,
                                       std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t start_generation,
                                       event_sink sink) {
  ErrorCallbackState state{std::move(stop), std::move(status), std::move(generation), std::move(sink),
                           start_generation};
  return [state = std::move(state)](std::string message) { on_error(state, std::move(message)); };
}

void emit_event(shell::Shell& shell, SharedStatus& status, const DictationEvent& event) {
  auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  if (const auto* draft = std::get_if<Draft>(&event)) {
    (void)shell.emit_json_text_to("bar", "dictation:draft", dump(to_json(draft->result)));
    return;
  }
  (void)shell.emit_json_text_to("bar", "dictation:error", dump(to_json(std::get<Error>(event).error)));
  emit_state(shell, status_snapshot(status));
}

event_sink make_event_sink(shell::Shell& shell, std::shared_ptr<SharedStatus> status) {
  return [&shell, status = std::move(status)](DictationEvent event) { emit_event(shell, *status, event); };
}

namespace {

// Idle means nothing records: the dictation that was announced is told to stop.
void write_idle(SharedStatus& status) {
  std::lock_guard lock(status.m);
  status.value = DictationStatus{};
  if (auto running = std::exchange(status.running_stop, nullptr)) running->store(true);
}

// A worker that ended by an exception counts as ended.
void end_worker(DictationSession& session) {
  session.stop->store(true);
  if (session.worker.joinable()) (void)session.worker.join();
}

void keep_ending(DictationSlot& slot, base::Thread thread) {
  std::lock_guard lock(slot.ending_lock);
  std::erase_if(slot.ending, [](base::Thread& t) {
    if (!t.finished()) return false;
    (void)t.join();
    return true;
  });
  slot.ending.push_back(std::move(thread));
}

// Under the session lock: the session moves to an ending thread (or, when
// none can start, is ended here).
void end_detached(DictationSlot& slot) {
  std::optional<DictationSession> session = std::exchange(slot.session, std::nullopt);
  write_idle(*slot.status);
  if (!session) return;
  session->stop->store(true);
  auto owned = std::make_shared<DictationSession>(std::move(*session));
  auto ender = base::Thread::spawn([owned] { end_worker(*owned); }, base::kWorkerStack, "dictation-end");
  if (ender) {
    keep_ending(slot, std::move(*ender));
  } else {
    end_worker(*owned);
  }
}

}  // namespace

void DictationSlot::join_ending() {
  for (;;) {
    std::vector<base::Thread> threads;
    {
      std::lock_guard lock(ending_lock);
      threads = std::exchange(ending, {});
    }
    if (threads.empty()) return;
    for (auto& t : threads) (void)t.join();
  }
}

DictationSlot::~DictationSlot() { join_ending(); }

DictationResult stop(DictationSlot& slot) {
  slot.generation->fetch_add(1);
  // Ending threads are joined without the session lock: one may be waiting for it.
  slot.join_ending();
  DictationResult result{"", true};
  {
    std::lock_guard session_lock(slot.session_lock);
    std::optional<DictationSession> session = std::exchange(slot.session, std::nullopt);
    if (session) {
      end_worker(*session);
      std::lock_guard lock(session->text->m);
      result.text = session->text->draft_locked();
      session->text->committed.clear();
      session->text->pending.reset();
    }
    write_idle(*slot.status);
  }
  slot.join_ending();
  return result;
}

void stop_detached(DictationSlot& slot) {
  const uint64_t generation = slot.generation->fetch_add(1) + 1;
  std::unique_lock session_lock(slot.session_lock, std::try_to_lock);
  if (session_lock.owns_lock()) {
    end_detached(slot);
    return;
  }
  // Another stop holds the lock, perhaps for seconds while its worker ends:
  // the status goes idle now, its worker told to stop, and the session is
  // taken and waited for by a thread that waits for the lock.
  write_idle(*slot.status);
  auto ender = base::Thread::spawn(
      [&slot, generation] {
        std::optional<DictationSession> session;
        {
          std::lock_guard lock(slot.session_lock);
          // A later start or stop has taken over the slot: what is there now is its.
          if (slot.generation->load() != generation) return;
          session = std::exchange(slot.session, std::nullopt);
          write_idle(*slot.status);
        }
        if (session) end_worker(*session);
      },
      base::kWorkerStack, "dictation-end");
  // Without a thread the session, its worker already told to stop, stays for the next stop.
  if (ender) keep_ending(slot, std::move(*ender));
}

std::string fail_start(DictationSlot& slot, uint64_t start_generation, const std::string& provider,
                       std::string_view message, bool needs_setup, const event_sink& sink) {
  std::string clipped = listen::clip_message(message);
  {
    std::lock_guard lock(slot.status->m);
    if (slot.generation->load() != start_generation) return clipped;
    slot.status->value = DictationStatus{"error", provider, StatusError{clipped, needs_setup}};
  }
  if (sink) sink(Error{{clipped, needs_setup}});
  return clipped;
}

base::Result<void> commit_start(DictationSlot& slot, uint64_t start_generation, const std::string& provider,
                                DictationSession session) {
  std::unique_lock session_lock(slot.session_lock);
  auto current = [&](const DictationSession& s) {
    return slot.generation->load() == start_generation && !s.stop->load();
  };
  if (!current(session)) {
    session.stop->store(true);
    session_lock.unlock();
    end_worker(session);
    return base::err(kInterrupted);
  }
  slot.session = std::move(session);
  std::unique_lock status_lock(slot.status->m);
  if (current(*slot.session)) {
    slot.status->value = DictationStatus{"listening", provider, std::nullopt};
    slot.status->running_stop = slot.session->stop;
    return {};
  }
  DictationSession taken = std::move(*slot.session);
  slot.session.reset();
  taken.stop->store(true);
  status_lock.unlock();
  session_lock.unlock();
  end_worker(taken);
  return base::err(kInterrupted);
}

}  // namespace nelvo::dictation
