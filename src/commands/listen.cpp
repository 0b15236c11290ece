#include "commands/listen.hpp"

#include "audio/mic.hpp"
#include "audio/system.hpp"
#include "base/runtime.hpp"
#include "commands/permissions.hpp"
#include "listen/pause.hpp"
#include "listen/start.hpp"
#include "listen/stop.hpp"
#include "platform/request.hpp"
#include "platform/session.hpp"
#include "sherpa_models/catalog.hpp"
#include "sherpa_models/manager.hpp"
#include "sys/audio.hpp"

namespace nelvo::commands::listen {
namespace lt = nelvo::listen;

namespace {

constexpr const char* kUnavailable = "Listen is unavailable until setup is complete";
constexpr const char* kSpeechDisabled = "服务端尚未启用语音识别，请联系管理员完成语音配置。";
constexpr const char* kSpeechUnknown = "无法确认语音服务状态，请稍后重试。";

bool main_gate(state::AppState& s) { return s.read_gate() == state::Gate::Main; }

// The hosted speech check: nothing when speech may be used, else the refusal.
std::optional<std::string> hosted_speech_refusal() {
  if (platform::current_session().base_url.empty()) return std::nullopt;
  auto reply = platform::session_request("GET", "/catalog");
  if (!reply) return reply.error();
  if (!reply->is_object()) return kSpeechUnknown;
  auto it = reply->find("speech_enabled");
  if (it == reply->end() || !it->is_boolean()) return kSpeechUnknown;
  if (!it->get<bool>()) return kSpeechDisabled;
  return std::nullopt;
}

ListenStatus publish_current(shell::Shell& shell, state::AppState& s) {
  ListenStatus copy = lt::status_snapshot(*s.listen->status);
  emit_listen_state(shell, s, copy);
  return copy;
}

// Raises the generation, then stops: the stop commands, a cancelled start.
void bump_and_stop(lt::ListenSlot& slot, bool finalize) {
  slot.generation.fetch_add(1);
  lt::stop(slot, finalize);
}

}  // namespace

lt::SettingsSource settings_source(std::weak_ptr<state::AppState> weak) {
  return [weak] {
    lt::SettingsSnapshot snapshot;
    if (auto s = weak.lock()) {
      snapshot.config = s->read_config([](const config::Config& c) { return config::clone_config(c); });
      std::lock_guard lock(s->keystore.mutex);
      snapshot.keystore = s->keystore.store;
    }
    return snapshot;
  };
}

lt::AppHandle app_handle(shell::Shell& shell, state::AppState& s) {
  return {&shell, s.listen->status, [&windows = s.services.windows] { windows.refresh_tray_menu(); }};
}

lt::Backend backend(state::AppState& s, bool speaker_labels) {
  lt::Backend b = s.listen_backend;
  if (!b.microphone) b.microphone = [] { return audio::mic::new_source(sys::system_audio()); };
  if (!b.system_audio) b.system_audio = [] { return audio::system::new_source(sys::system_audio()); };
  if (!b.create_provider) {
    stt::ProviderContext context;
    context.endpoints = s.speech_endpoints;
    context.models = s.speech_models;
    context.account_dir = s.account_dir;
    b.create_provider = [context, speaker_labels](const std::string& provider,
                                                  const std::optional<std::string>& key, const std::string& model,
                                                  uint8_t source,
                                                  const std::optional<std::filesystem::path>& whisper_cli) {
      // Signed in, speech goes to the account's service: the choice is made here, from the session.
      stt::ProviderContext routed = context;
      routed.hosted_base = platform::current_session().base_url;
      return stt::create_provider(provider, key, model, source, whisper_cli, speaker_labels, routed);
    };
  }
  return b;
}

lt::SpeechSetup speech_setup(state::AppState& s) {
  std::filesystem::path root =
      s.sherpa_models ? s.sherpa_models->root : sherpa_models::catalog::models_dir(s.account_dir);
  return {s.whisper_cli, std::move(root), s.speech_models};
}

void emit_listen_state(shell::Shell& shell, state::AppState& s, const ListenStatus& copy) {
  lt::emit_listen_state(app_handle(shell, s), copy);
}

void refresh_voice_status(shell::Shell& shell, state::AppState& s) {
  lt::ReadinessInputs in;
  in.config = s.read_config([](const config::Config& c) { return config::clone_config(c); });
  {
    std::lock_guard lock(s.keystore.mutex);
    in.keystore = s.keystore.store;
  }
  in.setup = speech_setup(s);
  in.sherpa = s.sherpa_models.get();
  in.mic = &s.services.mic;
  in.listen_status = s.listen->status;
  in.dictation_status = s.dictation->status;
  in.publish_listen = [&](const ListenStatus& copy) { emit_listen_state(shell, s, copy); };
  in.publish_dictation = [&](const dictation::DictationStatus& copy) { dictation::emit_state(shell, copy); };
  lt::refresh_voice_status(in);
}

shell::Json listen_status(shell::Shell& shell, state::AppState& s) {
  refresh_voice_status(shell, s);
  return lt::listen_status_to_json(lt::status_snapshot(*s.listen->status));
}

base::Result<shell::Json> listen_start(shell::Shell& shell, std::shared_ptr<state::AppState> shared) {
  state::AppState& s = *shared;
  lt::ListenSlot& slot = *s.listen;
  auto current = [&] { return lt::listen_status_to_json(lt::status_snapshot(*slot.status)); };
  if (!main_gate(s)) return base::err(kUnavailable);
  const uint64_t ticket = slot.generation.load();
  auto overtaken = [&] { return slot.generation.load() != ticket; };

  std::optional<std::string> refused = hosted_speech_refusal();
  if (overtaken()) return current();
  if (refused) return base::err(*refused);

  std::lock_guard voice(s.voice_lock);
  if (overtaken()) return current();
  if (!main_gate(s)) return base::err(kUnavailable);
  if (dictation::status_snapshot(*s.dictation->status).state == "listening") {
    return base::err("Stop dictation before listening");
  }
  auto probe = base::spawn_blocking([&mic = s.services.mic] { return permissions::probe_microphone_access(mic); })
                   .join();
  const bool mic_allowed = probe && *probe;
  if (overtaken()) return current();

  const lt::Backend sources = backend(s);
  keystore::Keystore keys;
  {
    std::lock_guard lock(s.keystore.mutex);
    keys = s.keystore.store;
  }
  lt::StartInputs in{slot,
                     s.db,
                     std::move(keys),
                     s.read_config([](const config::Config& c) { return config::clone_config(c); }),
                     mic_allowed,
                     &s.shell_env,
                     lt::make_event_sink(app_handle(shell, s)),
                     settings_source(shared),
                     sources,
                     speech_setup(s),
                     s.account_dir};
  // The start's own failure travels as a value, so that a failed task stays apart from it.
  auto task = base::spawn_blocking([&]() -> std::optional<std::string> {
                if (overtaken()) return std::nullopt;
                auto started = lt::start_session(in);
                if (!started) return started.error();
                return std::nullopt;
              }).join();
  if (!task) return base::err("Could not start listening");
  if (overtaken()) {
    auto cancel = base::spawn_blocking([&slot] { bump_and_stop(slot, false); }).join();
    if (!cancel) return base::err("Could not cancel listening");
    return lt::listen_status_to_json(publish_current(shell, s));
  }
  if (*task) return base::err(**task);
  if (!main_gate(s)) {
    bump_and_stop(slot, true);
    publish_current(shell, s);
    return base::err("请先登录后再开启语音");
  }
  return lt::listen_status_to_json(publish_current(shell, s));
}

base::Result<void> listen_stop(shell::Shell& shell, state::AppState& s) {
  std::lock_guard voice(s.voice_lock);
  auto task = base::spawn_blocking([&slot = *s.listen] { bump_and_stop(slot, true); }).join();
  if (!task) return base::err("Could not stop listening");
  publish_current(shell, s);
  return {};
}

base::Result<void> listen_reset(shell::Shell& shell, state::AppState& s) {
  std::lock_guard voice(s.voice_lock);
  auto task = base::spawn_blocking([&slot = *s.listen] {
                bump_and_stop(slot, true);
                std::shared_ptr<lt::ListenRuntime> released;
                {
                  std::lock_guard lock(slot.runtime_lock);
                  released = std::exchange(slot.runtime, nullptr);
                }
                std::lock_guard lock(slot.answer->m);
                lt::reset_answer_detached(slot.answer->record);
              }).join();
  if (!task) return base::err("无法重置语音会话");
  publish_current(shell, s);
  (void)lt::emit_listen_answer(shell, lt::answer_snapshot(*s.listen->answer));
  return {};
}

void listen_pause(shell::Shell& shell, state::AppState& s) {
  if (auto copy = lt::pause(*s.listen)) emit_listen_state(shell, s, *copy);
}

void listen_resume(shell::Shell& shell, state::AppState& s) {
  if (auto copy = lt::resume(*s.listen)) emit_listen_state(shell, s, *copy);
}

base::Result<void> listen_microphone_stop(shell::Shell& shell, state::AppState& s) {
  std::lock_guard voice(s.voice_lock);
  auto task = base::spawn_blocking([&slot = *s.listen] { bump_and_stop(slot, false); }).join();
  if (!task) return base::err("无法关闭语音");
  publish_current(shell, s);
  return {};
}

}  // namespace nelvo::commands::listen
