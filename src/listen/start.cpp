#include "listen/start.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "listen/stop.hpp"
#include "llm/kinds.hpp"
#include "storage/records.hpp"
#include "storage/sessions.hpp"

namespace nelvo::listen {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "nelvo_lib::listen";
constexpr const char* kNoSystemAudio = "无法捕获系统音频，请检查播放设备与音频权限";
constexpr const char* kStartFailed = "语音识别启动失败，请检查ASR设置与网络";

// The error status of a start that did not get to listening.
void write_start_error(SharedStatus& status, const std::string& provider, const std::string& message,
                       bool needs_setup) {
  std::lock_guard lock(status.m);
  ListenStatus s;
  s.state = "error";
  s.provider = provider;
  s.error = StatusError{message, needs_setup};
  status.value = std::move(s);
}

// The held runtime when it can go on: not ended, its row still there with its token.
std::shared_ptr<ListenRuntime> takeover(ListenSlot& slot, storage::Database& db) {
  std::lock_guard lock(slot.runtime_lock);
  auto held = slot.runtime;
  if (!held || held->ended->load()) return nullptr;
  auto row = storage::load_session_incarnation(db, held->session_id);
  if (!row || !*row || (*row)->session_token != held->session_token) return nullptr;
  return held;
}

// An UPDATE of one column of this incarnation's row; a row that is gone or
// was re-issued is an error.
base::Result<void> set_column(storage::Database& db, const char* sql, const std::string& value, int64_t id,
                              const std::string& token) {
  auto conn = db.lock();
  if (auto r = conn->run(sql, value, id, token); !r) return r;
  if (conn->changes() == 0) return base::err("the session was deleted or replaced");
  return {};
}

std::optional<int64_t> read_started_at(storage::Database& db, int64_t id) {
  auto conn = db.lock();
  auto stmt = conn->prepare("SELECT started_at FROM sessions WHERE id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->get<std::optional<int64_t>>(0);
  return value ? *value : std::nullopt;
}

struct Recording {
  audio::recorder::Recorder recorder;
  fs::path path;
};

// recording_T.wav, else recording_T_<id>.wav; nothing when both exist or on failure.
std::optional<Recording> create_recording(const fs::path& account_dir, int64_t stamp, int64_t session_id) {
  fs::path dir = fs::absolute(account_dir) / "audios";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    LOG_WARN(kTarget, "listen: audios dir unavailable: {}", ec.message());
    return std::nullopt;
  }
  for (const std::string& name : {fmt::format("recording_{}.wav", stamp),
                                  fmt::format("recording_{}_{}.wav", stamp, session_id)}) {
    auto created = audio::recorder::create_if_absent(dir / name);
    if (!created) {
      LOG_WARN(kTarget, "listen: session recorder create failed: {}", created.error());
      return std::nullopt;
    }
    if (*created) return Recording{std::move(**created), dir / name};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SpeechSetup::check(const std::string& provider, const std::optional<std::string>& key,
                                              const std::string& model) const {
  return stt::provider_setup_error(provider, key, model, whisper_cli, sherpa_root, models);
}

std::optional<std::string> speech_key(const keystore::Keystore& keystore, const std::string& provider) {
  if (provider != "volcengine" && provider != "deepgram") return std::nullopt;
  return llm::provider_key(keystore.entries, provider);
}

std::optional<std::string> listen_setup_error(const config::Config& config, const std::optional<std::string>& key,
                                              const SpeechSetup& setup) {
  const std::string& provider = config.models.stt_provider;
  if (config.recording.listen_accurate) {
    if (provider != "volcengine") return kAccurateNeedsVolcengine;
    return setup.check(provider, key, kAccurateModel);
  }
  return setup.check(provider, key, config.models.stt_model);
}

std::string stt_label(const config::Config& config) {
  if (config.recording.listen_accurate) return "volcengine volc.bigasr.auc_turbo（手动准确）";
  std::string model = base::text::trim(config.models.stt_model);
  if (model.empty()) return config.models.stt_provider;
  return config.models.stt_provider + " " + model;
}

base::Result<void> start_session(StartInputs& in) {
  ListenSlot& slot = in.slot;
  storage::Database& db = *in.db;
  stop(slot, false);

  const std::string provider = in.config.models.stt_provider;
  const std::string model = in.config.models.stt_model;
  const std::optional<std::string> key = speech_key(in.keystore, provider);
  if (auto message = listen_setup_error(in.config, key, in.setup)) {
    write_start_error(*slot.status, provider, *message, true);
    if (in.events) in.events(StatusError{*message, true});
    return base::err(*message);
  }

  std::shared_ptr<ListenRuntime> previous = takeover(slot, db);
  int64_t session_id = 0;
  if (previous) {
    session_id = previous->session_id;
  } else {
    if (auto r = storage::session_end_open(db); !r) {
      LOG_WARN(kTarget, "listen: session_end_open before start failed: {}", r.error());
    }
    auto id = storage::session_get_or_create_active(db, "listen");
    if (!id) return std::unexpected(id.error());
    session_id = *id;
    std::lock_guard lock(slot.answer->m);
    reset_answer(slot.answer->record, session_id);
  }

  auto row = storage::load_session_incarnation(db, session_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return base::err("语音会话已被删除");
  const std::string token = (*row)->session_token;

  if (auto r = set_column(db, "UPDATE sessions SET stt = ?1 WHERE id = ?2 AND session_token = ?3",
                          stt_label(in.config), session_id, token);
      !r) {
    LOG_WARN(kTarget, "listen: session_set_stt failed: {}", r.error());
  }

  auto rows = storage::session_transcripts(db, session_id, std::nullopt);
  if (!rows) return std::unexpected(rows.error());
  const uint64_t turn_count = rows->size();

  const std::optional<int64_t> started_at = read_started_at(db, session_id);
  auto recording = create_recording(in.account_dir, started_at.value_or(static_cast<int64_t>(unix_seconds_or_zero())),
                                    session_id);
  if (recording) {
    if (auto r = set_column(db, "UPDATE sessions SET audio_file = ?1 WHERE id = ?2 AND session_token = ?3",
                            recording->path.string(), session_id, token);
        !r) {
      LOG_WARN(kTarget, "listen: session_set_audio_file failed: {}", r.error());
    }
  }
  std::optional<std::string> audio_file;
  if (auto stored = storage::session_audio_file(db, session_id)) {
    audio_file = *stored;
  } else {
    LOG_WARN(kTarget, "listen: session_audio_file failed: {}", stored.error());
  }

  auto runtime = std::make_shared<ListenRuntime>();
  runtime->config = config::clone_config(in.config);
  runtime->session_token = token;
  runtime->keystore = in.keystore;
  runtime->db = in.db;
  runtime->status = slot.status;
  runtime->events = in.events;
  runtime->path_cell = in.path_cell;
  runtime->persisted_turns.store(turn_count);
  runtime->answer = slot.answer;
  if (recording) runtime->recorder->recorder.emplace(std::move(recording->recorder));
  runtime->session_id = session_id;
  runtime->settings_source = in.settings_source;
  if (previous) {
    runtime->ended = previous->ended;
    runtime->transcript_lock = previous->transcript_lock;
    runtime->accurate = previous->accurate;
    runtime->answered_mark = previous->answered_mark;
  } else {
    runtime->accurate = accurate::new_state();
    runtime->answered_mark->store(turn_count);
  }
  {
    std::lock_guard lock(slot.runtime_lock);
    slot.runtime = runtime;
  }

  std::vector<base::Thread> workers;
  Flag paused = new_flag();
  auto assembler = std::make_shared<SharedAssembler>();
  StartContext ctx{in.config, workers,    runtime,        paused, provider, key, model, in.setup.whisper_cli,
                   assembler, std::make_shared<EchoHistory>(), runtime->stop, in.backend};
  bool mic = false;
  if (in.mic_allowed) {
    if (auto started = start_source(ctx, kMicrophone, in.backend.microphone()); started) {
      mic = true;
    } else {
      LOG_WARN(kTarget, "listen microphone unavailable");
    }
  }
  if (auto started = start_source(ctx, kSystemAudio, in.backend.system_audio()); !started) {
    LOG_WARN(kTarget, "listen system audio unavailable: {}", started.error().text);
    runtime->stop->store(true);
    for (auto& worker : workers) worker.join();
    (void)end_session_row(db, session_id, token);
    // A speech provider that cannot run is not a capture problem: its own text is shown.
    std::string message = started.error().provider ? clip_message(started.error().text) : kNoSystemAudio;
    write_start_error(*slot.status, provider, message, false);
    if (in.events) in.events(StatusError{message, false});
    return base::err(message);
  }

  {
    std::lock_guard lock(slot.session_lock);
    slot.session = RunningListenSession{std::move(workers), runtime->stop, paused, assembler, runtime, session_id};
  }
  std::lock_guard lock(slot.status->m);
  if (runtime->stop->load()) return base::err(kStartFailed);
  ListenStatus& s = slot.status->value;
  s.state = "listening";
  s.provider = provider;
  s.session_id = session_id;
  s.started_at = started_at;
  s.audio_file = audio_file;
  s.turns = turn_count;
  s.mic = mic;
  s.error.reset();
  return {};
}

}  // namespace nelvo::listen
