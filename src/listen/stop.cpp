#include "listen/stop.hpp"

namespace nelvo::listen {
namespace {

// Closes the runtime: no answer starts in it from now on.
void close_runtime(ListenRuntime& rt) {
  std::optional<ListenAnswer> cancelled;
  {
    std::unique_lock transcript(*rt.transcript_lock);
    rt.ended->store(true);
    {
      std::lock_guard lock(rt.accurate->m);
      accurate::reset_state(rt.accurate->state);
    }
    std::unique_lock answer(rt.answer->m);
    cancelled = answer::cancel_answer(rt.answer->record, rt.session_id);
    transcript.unlock();
  }
  if (cancelled && rt.events) rt.events(std::move(*cancelled));
  (void)end_session_row(*rt.db, rt.session_id, rt.session_token);
}

}  // namespace

void stop(ListenSlot& slot, bool finalize) {
  if (finalize) {
    std::shared_ptr<ListenRuntime> runtime;
    {
      std::lock_guard lock(slot.runtime_lock);
      runtime = slot.runtime;
    }
    if (runtime) close_runtime(*runtime);
  }
  std::optional<RunningListenSession> session;
  {
    std::lock_guard lock(slot.session_lock);
    session = std::exchange(slot.session, std::nullopt);
  }
  if (!session) {
    write_idle(*slot.status);
    return;
  }
  session->stop->store(true);
  // No lock is held here: the workers take the transcript and assembler locks until they see the flag.
  for (auto& worker : session->workers) worker.join();
  ListenRuntime& rt = *session->runtime;
  std::lock_guard transcript(*rt.transcript_lock);
  {
    std::lock_guard lock(session->assembler->m);
    for (const auto& turn : drain_pending_segments(session->assembler->assembler)) persist_turn(rt, turn);
  }
  if (finalize) (void)end_session_row(*rt.db, rt.session_id, rt.session_token);
  write_idle(*slot.status);
}

}  // namespace nelvo::listen
