#include "listen/events.hpp"

namespace nelvo::listen {
namespace {

template <class T>
shell::Json or_null(const std::optional<T>& v) {
  return v ? shell::Json(*v) : shell::Json(nullptr);
}

std::string text_of(const shell::Json& j) { return j.dump(-1, ' ', false, shell::Json::error_handler_t::replace); }

void send(const AppHandle& app, const char* event, const shell::Json& payload) {
  if (app.shell) (void)app.shell->emit_json_text_to("bar", event, text_of(payload));
}

}  // namespace

const char* speaker_label(uint8_t source) { return source == kSystemAudio ? "them" : "me"; }

shell::Json turn_to_json(const ListenTurn& t) {
  shell::Json j;
  j["audio_start_ms"] = or_null(t.audio_start_ms);
  j["speaker"] = speaker_label(t.source);
  j["speaker_idx"] = or_null(t.speaker_idx);
  j["text"] = t.text;
  j["ts"] = t.ts;
  j["session_id"] = t.session_id;
  j["final"] = t.final;
  return j;
}

shell::Json summary_to_json(const ListenSummary& s) {
  shell::Json j;
  j["session_id"] = s.session_id;
  j["tldr"] = s.tldr;
  j["bullets"] = s.bullets;
  j["follow_ups"] = s.follow_ups;
  j["topic"] = or_null(s.topic);
  return j;
}

void emit_listen_state(const AppHandle& app, const ListenStatus& copy) {
  send(app, "listen:state", listen_state_payload(copy));
  if (app.refresh_tray_menu) app.refresh_tray_menu();
}

void emit_event(const AppHandle& app, ListenEvent event) {
  struct Visitor {
    const AppHandle& app;
    void operator()(const ListenTurn& t) const { send(app, "listen:turn", turn_to_json(t)); }
    void operator()(const ListenSummary& s) const { send(app, "listen:summary", summary_to_json(s)); }
    void operator()(ListenAnswer& a) const {
      if (app.shell) (void)emit_listen_answer(*app.shell, std::move(a));
    }
    void operator()(const ListenAnswerJson& a) const {
      if (app.shell) (void)emit_listen_answer_text(*app.shell, a.text);
    }
    void operator()(const StatusError& e) const {
      send(app, "listen:error", shell::Json{{"message", e.message}, {"needs_setup", e.needs_setup}});
      if (app.status) emit_listen_state(app, status_snapshot(*app.status));
    }
  };
  std::visit(Visitor{app}, event);
}

EventSink make_event_sink(AppHandle app) {
  return [app = std::move(app)](ListenEvent event) { emit_event(app, std::move(event)); };
}

}  // namespace nelvo::listen
