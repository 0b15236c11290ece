#include "listen/pause.hpp"

namespace nelvo::listen {
namespace {

int64_t now_seconds() { return static_cast<int64_t>(unix_seconds_or_zero()); }

bool capturing(const ListenSlot& slot) { return slot.session && !slot.session->stop->load(); }

}  // namespace

std::optional<ListenStatus> pause(ListenSlot& slot) {
  std::lock_guard session_lock(slot.session_lock);
  if (!capturing(slot)) return std::nullopt;
  RunningListenSession& session = *slot.session;
  if (session.paused->exchange(true)) return status_snapshot(*slot.status);
  ListenRuntime& rt = *session.runtime;
  std::lock_guard transcript(*rt.transcript_lock);
  store_open_turns(rt, *session.assembler);
  std::lock_guard lock(slot.status->m);
  slot.status->value.state = "paused";
  slot.status->value.paused_since = now_seconds();
  return slot.status->value;
}

std::optional<ListenStatus> resume(ListenSlot& slot) {
  std::lock_guard session_lock(slot.session_lock);
  if (!capturing(slot)) return std::nullopt;
  bool was_paused = slot.session->paused->exchange(false);
  std::lock_guard lock(slot.status->m);
  ListenStatus& status = slot.status->value;
  if (was_paused) {
    if (auto since = std::exchange(status.paused_since, std::nullopt)) status.paused_secs += now_seconds() - *since;
    status.state = "listening";
  }
  return status;
}

}  // namespace nelvo::listen
