#include "listen/answer.hpp"

#include <charconv>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "listen/answer_task.hpp"
#include "listen/mod.hpp"

namespace nelvo::listen {
namespace {

template <class T>
shell::Json or_null(const std::optional<T>& v) {
  return v ? shell::Json(*v) : shell::Json(nullptr);
}

// Everything but `run` and `revision` back to its first value.
void clear_for(AnswerRecord& record, std::optional<int64_t> session_id) {
  ListenAnswer fresh;
  fresh.session_id = session_id;
  fresh.run = record.answer.run;
  fresh.revision = record.answer.revision;
  record = AnswerRecord{};
  record.answer = std::move(fresh);
}

template <class N>
void append_number(std::string& out, N n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void append_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    base::json_text::append_string(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

ListenAnswerFixedText listen_answer_fixed_text(const ListenAnswer& a) {
  ListenAnswerFixedText f;
  base::json_text::append_string(f.question, a.question);
  append_optional(f.provider, a.provider);
  append_optional(f.model, a.model);
  return f;
}

// The keys in the order of listen_answer_to_json.
std::string listen_answer_text(const ListenAnswer& a, const ListenAnswerFixedText& f) {
  std::string out;
  // The members as they are plus room for escapes, so that one allocation holds it.
  out.reserve(192 + f.question.size() + f.provider.size() + f.model.size() + a.state.size() + a.response.size() +
              a.response.size() / 8 + (a.error ? a.error->size() : 0));
  out += "{\"session_id\":";
  if (a.session_id) {
    append_number(out, *a.session_id);
  } else {
    out += "null";
  }
  out += ",\"run\":";
  append_number(out, a.run);
  out += ",\"revision\":";
  append_number(out, a.revision);
  out += ",\"state\":";
  base::json_text::append_string(out, a.state);
  out += ",\"question\":";
  out += f.question;
  out += ",\"response\":";
  base::json_text::append_string(out, a.response);
  out += ",\"provider\":";
  out += f.provider;
  out += ",\"model\":";
  out += f.model;
  out += ",\"error\":";
  append_optional(out, a.error);
  out += a.queued ? ",\"queued\":true" : ",\"queued\":false";
  out += ",\"image_count\":";
  append_number(out, a.image_count);
  out += '}';
  return out;
}

void reset_answer(AnswerRecord& record, int64_t session_id) {
  clear_for(record, session_id);
  record.answer.revision += 1;
}

void reset_answer_detached(AnswerRecord& record) {
  clear_for(record, std::nullopt);
  record.answer.run += 1;
  record.answer.revision += 1;
}

ListenAnswer answer_snapshot(SharedAnswer& answer) {
  std::lock_guard lock(answer.m);
  return answer.record.answer;
}

shell::Json listen_answer_to_json(const ListenAnswer& a) {
  shell::Json j;
  j["session_id"] = or_null(a.session_id);
  j["run"] = a.run;
  j["revision"] = a.revision;
  j["state"] = a.state;
  j["question"] = a.question;
  j["response"] = a.response;
  j["provider"] = or_null(a.provider);
  j["model"] = or_null(a.model);
  j["error"] = or_null(a.error);
  j["queued"] = a.queued;
  j["image_count"] = a.image_count;
  return j;
}

std::string listen_answer_text(const ListenAnswer& answer) {
  return listen_answer_text(answer, listen_answer_fixed_text(answer));
}

base::Result<void> emit_listen_answer(shell::Shell& shell, ListenAnswer answer) {
  return emit_listen_answer_text(shell, listen_answer_text(answer));
}

base::Result<void> emit_listen_answer_text(shell::Shell& shell, const std::string& text) {
  return shell.emit_json_text_to("bar", "listen:answer", text);
}

}  // namespace nelvo::listen

namespace nelvo::listen::answer {

std::optional<ListenAnswer> cancel_answer(AnswerRecord& record, int64_t session_id) {
  if (record.answer.session_id != session_id) return std::nullopt;
  record.queued_text.clear();
  record.auto_pending.reset();
  record.answer.queued = false;
  if (record.running) record.answer.state = "cancelled";
  record.running = false;
  record.answer.revision += 1;
  return record.answer;
}

namespace {

constexpr const char* kTarget = "nelvo_lib::listen";
constexpr const char* kScreenshotsBusy = "当前回答尚未结束，请等待完成后发送截图";

std::mutex starter_lock;
ThreadStarter& starter() {
  static ThreadStarter value;
  return value;
}

void publish(ListenRuntime& rt, ListenEvent event) {
  if (rt.events) rt.events(std::move(event));
}

// A thread that cannot start leaves a run nobody drives: end it as a failed
// one and let go of the queue, so that the record is free again.
void fail_unstarted(ListenRuntime& rt, uint64_t run) {
  finish_run(rt, run, base::err(kCannotStart));
  std::lock_guard lock(rt.answer->m);
  AnswerRecord& r = rt.answer->record;
  if (r.answer.session_id != rt.session_id) return;
  r.queued_text.clear();
  r.auto_pending.reset();
  r.answer.queued = false;
  r.running = false;
  r.answer.revision += 1;
}

}  // namespace

std::string last_chars(std::string_view text, size_t n) {
  size_t count = base::text::code_point_count(text);
  if (count <= n) return std::string(text);
  return base::text::code_point_slice(text, count - n);
}

bool is_current(const ListenRuntime& rt, const AnswerRecord& r, uint64_t run) {
  return !rt.ended->load() && r.running && r.answer.session_id == rt.session_id && r.answer.run == run;
}

void set_thread_starter(ThreadStarter s) {
  std::lock_guard lock(starter_lock);
  starter() = std::move(s);
}

base::Result<void> start_detached(std::move_only_function<void()> body) {
  ThreadStarter custom;
  {
    std::lock_guard lock(starter_lock);
    custom = starter();
  }
  if (custom) return custom(std::move(body));
  auto thread = base::Thread::spawn(std::move(body), base::kWorkerStack);
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

uint64_t begin_run(AnswerRecord& r, const std::string& text) {
  ListenAnswer& a = r.answer;
  a.run += 1;
  a.revision += 1;
  a.state = "loading";
  a.question = last_chars(text, kQuestionChars);
  a.response.clear();
  a.provider.reset();
  a.model.reset();
  a.error.reset();
  a.queued = false;
  a.image_count = 0;
  r.screenshots.clear();
  r.settings.reset();
  return a.run;
}

std::optional<uint64_t> accept_question(AnswerRecord& r, int64_t session_id, const std::string& text) {
  std::string trimmed = base::text::trim(text);
  if (r.answer.session_id != session_id || trimmed.empty()) return std::nullopt;
  r.auto_pending.reset();
  if (!r.running) {
    r.running = true;
    return begin_run(r, trimmed);
  }
  join_text(r.queued_text, trimmed);
  r.queued_text = last_chars(r.queued_text, kQuestionChars);
  r.answer.queued = true;
  r.answer.revision += 1;
  return std::nullopt;
}

base::Result<void> request_answer(ListenRuntime& rt, const std::string& question, std::vector<Screenshot> screenshots) {
  SettingsSnapshot snapshot = current_settings(rt);
  std::optional<uint64_t> started;
  ListenAnswer copy;
  {
    std::lock_guard lock(rt.answer->m);
    AnswerRecord& r = rt.answer->record;
    if (rt.ended->load()) return base::err(kSessionEnded);
    if (!screenshots.empty() && r.running) return base::err(kScreenshotsBusy);
    started = accept_question(r, rt.session_id, question);
    if (started) {
      r.answer.image_count = screenshots.size();
      r.screenshots = std::move(screenshots);
      r.settings = std::move(snapshot);
    }
    copy = r.answer;
  }
  publish(rt, std::move(copy));
  if (started) spawn_answer_thread(rt, *started);
  return {};
}

void spawn_answer_thread(ListenRuntime& rt, uint64_t run) {
  std::shared_ptr<ListenRuntime> handle = rt.weak_from_this().lock();
  base::Result<void> started = base::err("the listen runtime is not shared");
  if (handle) started = start_detached([handle, run]() mutable { answer_thread_main(std::move(handle), run); });
  if (!started) {
    LOG_WARN(kTarget, "listen answer thread could not start: {}", started.error());
    fail_unstarted(rt, run);
  }
}

void answer_thread_main(std::shared_ptr<ListenRuntime> rt, uint64_t run) {
  for (;;) {
    if (rt->ended->load()) return;
    Outcome outcome = answer_task(*rt, run);
    finish_run(*rt, run, outcome);
    if (rt->ended->load()) return;
    SettingsSnapshot snapshot = current_settings(*rt);
    ListenAnswer copy;
    {
      std::lock_guard lock(rt->answer->m);
      AnswerRecord& r = rt->answer->record;
      if (!is_current(*rt, r, run)) return;
      if (r.queued_text.empty()) {
        r.running = false;
        return;
      }
      run = begin_run(r, std::exchange(r.queued_text, std::string()));
      r.settings = std::move(snapshot);
      copy = r.answer;
    }
    publish(*rt, std::move(copy));
  }
}

void finish_run(ListenRuntime& rt, uint64_t run, const Outcome& outcome) {
  if (rt.ended->load()) return;
  ListenAnswer copy;
  {
    std::lock_guard lock(rt.answer->m);
    AnswerRecord& r = rt.answer->record;
    if (!is_current(rt, r, run)) return;
    if (outcome) {
      r.answer.state = "done";
      r.answer.response = *outcome;
      r.answer.error.reset();
    } else {
      r.answer.state = "error";
      r.answer.error = outcome.error();
    }
    r.answer.revision += 1;
    copy = r.answer;
  }
  publish(rt, std::move(copy));
}

std::function<void(std::string_view)> stream_sink(ListenRuntime& rt, uint64_t run) {
  auto fixed = std::make_shared<std::optional<ListenAnswerFixedText>>();
  return [&rt, run, fixed](std::string_view piece) {
    if (rt.ended->load()) return;
    ListenAnswerJson payload;
    {
      std::lock_guard lock(rt.answer->m);
      AnswerRecord& r = rt.answer->record;
      if (!is_current(rt, r, run)) return;
      r.answer.state = "streaming";
      r.answer.response.append(piece);
      r.answer.revision += 1;
      // Serialised under the lock: the text is the one copy of the record.
      if (!*fixed) *fixed = listen_answer_fixed_text(r.answer);
      payload.text = listen_answer_text(r.answer, **fixed);
    }
    publish(rt, std::move(payload));
  };
}

bool wait_until_stale(ListenRuntime& rt, uint64_t run, const base::CancellationToken& give_up) {
  const auto poll = rt.answer->limits.stale_poll;
  for (;;) {
    if (rt.ended->load()) return true;
    {
      std::lock_guard lock(rt.answer->m);
      if (!is_current(rt, rt.answer->record, run)) return true;
    }
    if (give_up.wait_for(poll)) return false;
  }
}

}  // namespace nelvo::listen::answer
