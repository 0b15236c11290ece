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

}  // namespace nelvo::dictation
