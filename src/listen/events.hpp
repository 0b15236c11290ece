#pragma once
// Everything a listen session shows in the bar leaves as one ListenEvent
// through the runtime's event sink, which publishes it to the window "bar".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "listen/answer.hpp"
#include "listen/status.hpp"
#include "shell/shell.hpp"

namespace nelvo::listen {

inline constexpr uint8_t kMicrophone = 0;
inline constexpr uint8_t kSystemAudio = 1;

// "me" for the microphone, "them" for system audio.
const char* speaker_label(uint8_t source);

struct ListenTurn {
  std::optional<uint64_t> audio_start_ms;
  uint8_t source = kMicrophone;
  std::optional<uint32_t> speaker_idx;
  std::string text;
  int64_t ts = 0;
  int64_t session_id = 0;
  bool final = false;
};

// Nothing produces summaries; the variant lets a producer publish one.
struct ListenSummary {
  int64_t session_id = 0;
  std::string tldr;
  std::vector<std::string> bullets;
  std::vector<std::string> follow_ups;
  std::optional<std::string> topic;
};

// An answer goes out as the record, or as its JSON text when its publisher wrote that already.
using ListenEvent = std::variant<ListenTurn, ListenSummary, ListenAnswer, ListenAnswerJson, StatusError>;

// What the listen code reaches of the application: the shell for the events,
// the listen status republished after an error, and the tray refresh (which
// only posts to the main thread).
struct AppHandle {
  shell::Shell* shell = nullptr;
  std::shared_ptr<SharedStatus> status;
  std::function<void()> refresh_tray_menu;
};

using EventSink = std::function<void(ListenEvent)>;

shell::Json turn_to_json(const ListenTurn& turn);
shell::Json summary_to_json(const ListenSummary& summary);

// "listen:state" with the status copy to "bar" (a failed send is ignored), then the tray refresh.
void emit_listen_state(const AppHandle& app, const ListenStatus& copy);
// Publishes one event; an Error is followed by the current status. Failed sends are ignored.
void emit_event(const AppHandle& app, ListenEvent event);
EventSink make_event_sink(AppHandle app);

}  // namespace nelvo::listen
