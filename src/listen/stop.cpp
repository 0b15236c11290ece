#include "listen/stop.hpp"

#include "listen/summary.hpp"

namespace nelvo::listen {
namespace {

void close_runtime(ListenRuntime& rt) {
  close_answers(rt);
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
  store_open_turns(rt, *session->assembler);
  if (finalize) (void)end_session_row(*rt.db, rt.session_id, rt.session_token);
  write_idle(*slot.status);
}

}  // namespace nelvo::listen
