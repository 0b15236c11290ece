#include "listen/status.hpp"

namespace nelvo::listen {
namespace {

template <class T>
shell::Json or_null(const std::optional<T>& v) {
  return v ? shell::Json(*v) : shell::Json(nullptr);
}

shell::Json error_json(const std::optional<StatusError>& error) {
  if (!error) return nullptr;
  shell::Json j;
  j["message"] = error->message;
  j["needs_setup"] = error->needs_setup;
  return j;
}

shell::Json status_json(const ListenStatus& s, bool with_turns) {
  shell::Json j;
  j["state"] = s.state;
  j["provider"] = or_null(s.provider);
  j["session_id"] = or_null(s.session_id);
  j["audio_file"] = or_null(s.audio_file);
  if (with_turns) j["turns"] = s.turns;
  j["mic"] = s.mic;
  j["error"] = error_json(s.error);
  j["started_at"] = or_null(s.started_at);
  j["paused_secs"] = s.paused_secs;
  j["paused_since"] = or_null(s.paused_since);
  return j;
}

}  // namespace

ListenStatus status_snapshot(SharedStatus& status) {
  std::lock_guard lock(status.m);
  return status.value;
}

void write_idle(SharedStatus& status) {
  std::lock_guard lock(status.m);
  status.value = ListenStatus{};
}

shell::Json listen_status_to_json(const ListenStatus& status) { return status_json(status, true); }
shell::Json listen_state_payload(const ListenStatus& status) { return status_json(status, false); }

}  // namespace nelvo::listen
