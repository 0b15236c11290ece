#include "listen/answer.hpp"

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

}  // namespace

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

base::Result<void> emit_listen_answer(shell::Shell& shell, ListenAnswer answer) {
  std::string text = listen_answer_to_json(answer).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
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

bool maybe_auto_answer(ListenRuntime&, const std::string&) { return false; }

}  // namespace nelvo::listen::answer
