#include "commands/listen_answer.hpp"

#include "ask/attachments.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "commands/listen.hpp"
#include "listen/accurate.hpp"
#include "listen/mod.hpp"
#include "storage/records.hpp"
#include "storage/sessions.hpp"

namespace nelvo::commands::listen {
namespace lt = nelvo::listen;
namespace la = nelvo::listen::answer;
namespace acc = nelvo::listen::accurate;

namespace {

constexpr const char* kGate = "请先完成模型设置";
constexpr const char* kNotListening = "请先开启语音";
constexpr const char* kInProgress = "正在识别或回答，请等待完成或先停止。";
constexpr const char* kPlaceholder = "录音识别中";
constexpr const char* kFlashProvider = "volcengine";
constexpr const char* kFlashModel = "volc.bigasr.auc_turbo";

struct Listening {
  std::shared_ptr<lt::ListenRuntime> runtime;
  std::shared_ptr<lt::SharedAssembler> assembler;
};

base::Result<void> answer_from_transcript(const Listening& on) {
  lt::ListenRuntime& rt = *on.runtime;
  std::lock_guard transcript(*rt.transcript_lock);
  auto rows = storage::session_transcripts(*rt.db, rt.session_id, std::nullopt);
  if (!rows) return base::err("无法读取转写，请重试");
  std::string question;
  for (size_t i = rt.answered_mark->load(); i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    if (row.speaker != "them") continue;
    if (!question.empty()) question += '\n';
    question += row.content;
  }
  std::lock_guard assembler(on.assembler->m);
  lt::TranscriptAssembler& a = on.assembler->assembler;
  if (!a.system.answered) {
    if (auto preview = lt::buffer_preview(a, lt::kSystemAudio)) {
      if (!question.empty()) question += '\n';
      question += *preview;
    }
  }
  question = base::text::trim(question);
  if (question.empty()) return base::err("尚未识别到新的语音问题");
  if (auto r = la::request_answer(rt, question, {}); !r) return r;
  lt::mark_buffers_answered(a);
  rt.answered_mark->store(rows->size());
  return {};
}

// An attempt that did not get going hands its recordings back for the next one.
void return_snapshot(lt::ListenRuntime& rt, uint64_t generation, acc::Recordings snapshot) {
  std::lock_guard lock(rt.accurate->m);
  acc::give_back(rt.accurate->state, generation, std::move(snapshot));
}

base::Result<void> answer_from_recordings(state::AppState& s, const Listening& on) {
  lt::ListenRuntime& rt = *on.runtime;
  std::lock_guard transcript(*rt.transcript_lock);
  {
    std::lock_guard lock(rt.answer->m);
    if (rt.answer->record.running) return base::err(kInProgress);
  }
  auto route = acc::flash_route(la::current_settings(rt).keystore.entries, s.speech_endpoints.volcengine_flash);
  if (!route) return base::err("语音服务暂不可用，请稍后重试。");

  acc::Recordings snapshot;
  uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    std::lock_guard lock(rt.accurate->m);
    acc::AccurateState& st = rt.accurate->state;
    if (st.running) return base::err("正在识别，请等待完成或先停止。");
    if (st.retry) {
      snapshot = std::move(*st.retry);
      st.retry.reset();
    } else {
      if (st.recordings[0].over_cap || st.recordings[1].over_cap) return base::err(acc::kCapMessage);
      if (st.recordings[0].samples.empty() && st.recordings[1].samples.empty()) {
        return base::err("尚未录到音频，请稍后提问。");
      }
      snapshot = std::exchange(st.recordings, acc::new_source_recordings());
    }
    st.generation += 1;
    generation = st.generation;
    acc::RunningRecognition running;
    cancel = running.cancel;
    running.generation = generation;
    st.running = std::move(running);
  }
  lt::SettingsSnapshot settings = la::current_settings(rt);

  std::optional<uint64_t> run;
  std::string refusal;
  lt::ListenAnswer copy;
  {
    std::lock_guard lock(rt.answer->m);
    lt::AnswerRecord& r = rt.answer->record;
    if (rt.ended->load() || rt.stop->load()) {
      refusal = "语音会话已关闭";
    } else if (r.running) {
      refusal = "正在识别或回答，请等待完成或先停止";
    } else if (!(run = la::accept_question(r, rt.session_id, kPlaceholder))) {
      refusal = la::kSessionEnded;
    } else {
      r.settings = std::move(settings);
      r.answer.state = "recognizing";
      r.answer.provider = kFlashProvider;
      r.answer.model = kFlashModel;
      copy = r.answer;
    }
  }
  if (!run) {
    return_snapshot(rt, generation, std::move(snapshot));
    return base::err(refusal);
  }
  if (rt.events) rt.events(std::move(copy));

  acc::RecognitionJob job{snapshot, std::move(*route), cancel, on.runtime, generation, *run};
  auto started = la::start_detached([job = std::move(job)]() mutable { acc::recognition_thread_main(std::move(job)); });
  if (!started) {
    return_snapshot(rt, generation, std::move(snapshot));
    acc::fail_answer(rt, *run, std::string(acc::kCannotStart) + acc::kKeptNote);
  }
  return {};
}

}  // namespace

base::Result<void> listen_answer_now(state::AppState& s) {
  if (s.read_gate() != state::Gate::Main) return base::err(kGate);
  Listening on;
  {
    std::lock_guard lock(s.listen->session_lock);
    if (!s.listen->session) return base::err(kNotListening);
    on = {s.listen->session->runtime, s.listen->session->assembler};
  }
  if (on.runtime->ended->load()) return base::err(la::kSessionEnded);
  if (on.runtime->config.recording.listen_accurate) return answer_from_recordings(s, on);
  return answer_from_transcript(on);
}

void listen_answer_stop(state::AppState& s) {
  std::shared_ptr<lt::ListenRuntime> rt;
  {
    std::lock_guard lock(s.listen->runtime_lock);
    rt = s.listen->runtime;
  }
  if (!rt) return;
  std::optional<lt::ListenAnswer> cancelled;
  {
    std::unique_lock transcript(*rt->transcript_lock);
    {
      std::lock_guard lock(rt->accurate->m);
      acc::reset_state(rt->accurate->state);
    }
    std::unique_lock answer(rt->answer->m);
    cancelled = la::cancel_answer(rt->answer->record, rt->session_id);
    transcript.unlock();
  }
  if (cancelled && rt->events) rt->events(std::move(*cancelled));
}

shell::Json listen_answer_status(state::AppState& s) {
  return lt::listen_answer_to_json(lt::answer_snapshot(*s.listen->answer));
}

base::Result<std::vector<lt::Screenshot>> prepare_screenshots(const std::vector<ask::AskAttachmentInput>& attachments) {
  if (attachments.size() > kMaxScreenshots) return base::err("最多发送5张截图");
  std::vector<lt::Screenshot> out;
  for (const auto& a : attachments) {
    auto decoded = ask::decode_attachment(a.name, a.jpeg_base64);
    if (!decoded) return base::err("截图格式或大小无效，请重新选择");
    out.push_back({std::move(decoded->name), std::vector<uint8_t>(decoded->jpeg.begin(), decoded->jpeg.end())});
  }
  return out;
}

namespace {

// The held runtime while a typed question may land in it: not ended and its
// row still there with its token.
std::shared_ptr<lt::ListenRuntime> usable_runtime(lt::ListenSlot& slot) {
  std::lock_guard lock(slot.runtime_lock);
  auto rt = slot.runtime;
  if (!rt || rt->ended->load()) return nullptr;
  auto row = storage::load_session_incarnation(*rt->db, rt->session_id);
  if (!row || !*row || (*row)->session_token != rt->session_token) return nullptr;
  return rt;
}

}  // namespace

base::Result<shell::Json> listen_answer_send(shell::Shell& shell, std::shared_ptr<state::AppState> shared,
                                             const std::string& text,
                                             const std::vector<ask::AskAttachmentInput>& attachments) {
  if (base::text::code_point_count(base::text::decode_lossy(text)) > kMaxTypedChars) {
    return base::err("问题不能超过20000个字符");
  }
  if (base::text::is_blank(text) && attachments.empty()) return base::err("请先输入问题或截图");
  // The decoder's refusal travels as a value, apart from a failed task.
  struct Prepared {
    base::Result<std::vector<lt::Screenshot>> shots;
  };
  auto task = base::spawn_blocking([&attachments] { return Prepared{prepare_screenshots(attachments)}; }).join();
  if (!task) return base::err("无法准备截图");
  if (!task->shots) return std::unexpected(task->shots.error());
  std::vector<lt::Screenshot> shots = std::move(*task->shots);

  state::AppState& s = *shared;
  lt::ListenSlot& slot = *s.listen;
  std::lock_guard voice(s.voice_lock);
  if (s.read_gate() != state::Gate::Main) return base::err(kGate);
  config::Config config = s.read_config([](const config::Config& c) { return config::clone_config(c); });
  keystore::Keystore keys;
  {
    std::lock_guard lock(s.keystore.mutex);
    keys = s.keystore.store;
  }
  {
    std::lock_guard lock(slot.answer->m);
    if (slot.answer->record.running) return base::err("当前回答尚未结束，请等待完成或先停止");
  }

  std::shared_ptr<lt::ListenRuntime> rt = usable_runtime(slot);
  if (!rt) {
    if (!storage::session_end_open(*s.db)) return base::err("无法创建语音会话");
    auto id = storage::session_get_or_create_active(*s.db, "listen");
    if (!id) return base::err("无法创建语音会话");
    auto row = storage::load_session_incarnation(*s.db, *id);
    if (!row || !*row) return base::err("语音会话已被删除");
    {
      std::lock_guard lock(slot.answer->m);
      lt::reset_answer(slot.answer->record, *id);
    }
    rt = std::make_shared<lt::ListenRuntime>();
    rt->config = std::move(config);
    rt->session_token = (*row)->session_token;
    rt->keystore = std::move(keys);
    rt->db = s.db;
    rt->status = slot.status;
    rt->path_cell = &s.shell_env;
    rt->answer = slot.answer;
    rt->events = lt::make_event_sink(app_handle(shell, s));
    rt->stop = lt::new_flag(true);
    rt->accurate = acc::new_state();
    rt->session_id = *id;
    rt->settings_source = settings_source(shared);
    rt->account_dir = s.account_dir;
    std::lock_guard lock(slot.runtime_lock);
    slot.runtime = rt;
  }
  std::string question = base::text::trim(text);
  if (question.empty()) question = "请根据截图内容回答问题。";
  if (auto r = la::request_answer(*rt, question, std::move(shots)); !r) return std::unexpected(r.error());
  return lt::listen_answer_to_json(lt::answer_snapshot(*slot.answer));
}

}  // namespace nelvo::commands::listen
