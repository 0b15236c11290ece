#include "ask/title.hpp"

#include "ask/deadline.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "storage/sessions.hpp"

namespace nelvo::ask {
namespace {

constexpr const char* kTarget = "nelvo_lib::ask::title";
constexpr size_t kExcerptChars = 2000;

constexpr const char* kPrompt =
    "Name this conversation for a history list: at most six words, in the language of the question, no quotes "
    "and no full stop. Reply with the title only.";

std::string one_line(std::string_view text) {
  std::string out;
  for (const auto& line : base::text::lines(text)) {
    auto t = base::text::trim(line);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

base::Result<bool> has_title(storage::Database& db, int64_t session_id) {
  auto conn = db.lock();
  auto stmt = conn->prepare("SELECT title IS NOT NULL FROM sessions WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, session_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return true;  // gone: nothing to name
  return stmt->get<bool>(0);
}

std::string model_title(const TitleJob& job) {
  Deadline deadline(kTitleLimit, job.stop);
  std::string excerpt = "Question: " + base::text::truncate_code_points(job.question, kExcerptChars) +
                        "\n\nAnswer: " + base::text::truncate_code_points(job.answer, kExcerptChars);
  auto reply = job.provider->stream_chat(
      {llm::ChatMessage::text(llm::ChatRole::System, kPrompt), llm::ChatMessage::text(llm::ChatRole::User, excerpt)},
      {}, [](std::string_view) {}, deadline.token());
  if (reply) return clean_title(reply->text);
  if (job.stop.is_cancelled()) return {};
  if (deadline.expired()) {
    LOG_WARN(kTarget, "ask: title generation timed out");
  } else {
    LOG_WARN(kTarget, "ask: title generation failed: {}", llm::error_text(reply.error()));
  }
  return {};
}

}  // namespace

std::string fallback_title(std::string_view question) {
  return base::text::truncate_code_points(one_line(base::text::decode_lossy(question)), kTitleChars);
}

std::string clean_title(std::string_view text) {
  std::string t = one_line(base::text::decode_lossy(text));
  auto strip = [&](std::string_view chars) {
    while (!t.empty() && chars.find(t.front()) != std::string_view::npos) t.erase(0, 1);
    while (!t.empty() && chars.find(t.back()) != std::string_view::npos) t.pop_back();
  };
  strip("\"'`*#. ");
  return base::text::truncate_code_points(t, kTitleChars);
}

void generate_title(const TitleJob& job) {
  auto guard = job.lifecycle->begin_operation(job.session_id);
  if (!guard) return;
  auto incarnation = storage::load_session_incarnation(*job.db, job.session_id);
  if (!incarnation || !*incarnation) return;
  auto titled = has_title(*job.db, job.session_id);
  if (!titled || *titled) return;
  std::string title = job.provider ? model_title(job) : std::string();
  if (title.empty()) title = fallback_title(job.question);
  if (title.empty()) return;
  bool changed = false;
  {
    auto conn = job.db->lock();
    auto r = conn->run(
        "UPDATE sessions\n             SET title = ?3\n             WHERE id = ?1 AND session_token = ?2 AND title IS NULL",
        job.session_id, (*incarnation)->session_token, title);
    if (!r) {
      LOG_WARN(kTarget, "ask: storing the session title failed: {}", r.error());
      return;
    }
    changed = conn->changes() > 0;
  }
  if (changed && job.sessions_changed) job.sessions_changed(job.session_id);
}

}  // namespace nelvo::ask
