#include "ask/history.hpp"

#include <unordered_map>

#include "ask/attachments.hpp"
#include "base/text.hpp"

namespace nelvo::ask::history {

namespace {

using base::Result;
using base::sqlite::ColumnReader;
using base::sqlite::Statement;
using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Result<StoredMessage> read_message(const Statement& row) {
  StoredMessage m;
  return ColumnReader(row)(m.id)(m.session_id)(m.role)(m.content)(m.provider)(m.model)(m.tokens_in)(m.tokens_out)(
             m.preset)(m.ts)
      .finish(std::move(m));
}

Result<MessageAttachment> read_attachment(const Statement& row) {
  MessageAttachment a;
  return ColumnReader(row)(a.id)(a.message_id)(a.name)(a.path)(a.mime)(a.bytes)(a.position).finish(std::move(a));
}

}  // namespace

void to_json(Json& j, const MessageAttachment& a) {
  j = Json{{"id", a.id},     {"message_id", a.message_id}, {"name", a.name},        {"path", a.path},
           {"mime", a.mime}, {"bytes", a.bytes},           {"position", a.position}};
}

void to_json(Json& j, const StoredMessage& m) {
  j = Json{{"id", m.id},
           {"session_id", m.session_id},
           {"role", m.role},
           {"content", m.content},
           {"attachments", m.attachments},
           {"provider", or_null(m.provider)},
           {"model", or_null(m.model)},
           {"tokens_in", or_null(m.tokens_in)},
           {"tokens_out", or_null(m.tokens_out)},
           {"preset", or_null(m.preset)},
           {"ts", m.ts}};
}

Result<std::vector<StoredMessage>> load_messages(storage::Database& db, int64_t session_id) {
  auto conn = db.lock();
  auto messages_stmt = conn->prepare(
      "SELECT id, session_id, role, content, provider, model, tokens_in, tokens_out, preset, ts\n"
      "             FROM messages\n"
      "             WHERE session_id = ?1 ORDER BY ts ASC, id ASC");
  if (!messages_stmt) return std::unexpected(messages_stmt.error());
  messages_stmt->bind(1, session_id);
  auto messages = messages_stmt->collect(read_message);
  if (!messages) return messages;

  auto attachments_stmt = conn->prepare(
      "SELECT a.id, a.message_id, a.name, a.path, a.mime, a.bytes, a.position\n"
      "             FROM message_attachments a\n"
      "             JOIN messages m ON m.id = a.message_id\n"
      "             WHERE m.session_id = ?1\n"
      "             ORDER BY a.position ASC, a.id ASC");
  if (!attachments_stmt) return std::unexpected(attachments_stmt.error());
  attachments_stmt->bind(1, session_id);
  auto attachments = attachments_stmt->collect(read_attachment);
  if (!attachments) return std::unexpected(attachments.error());

  std::unordered_map<int64_t, size_t> by_id;
  for (size_t i = 0; i < messages->size(); ++i) by_id[(*messages)[i].id] = i;
  for (auto& a : *attachments) {
    if (auto it = by_id.find(a.message_id); it != by_id.end()) (*messages)[it->second].attachments.push_back(std::move(a));
  }
  return messages;
}

base::Result<llm::ChatMessage> chat_message(const StoredMessage& message,
                                            const std::filesystem::path& attachments_dir) {
  std::string text = base::text::is_valid_utf8(message.content) ? message.content
                                                                  : base::text::decode_lossy(message.content);
  if (size_t count = base::text::code_point_count(text); count > kHistoryChars) {
    text = base::text::code_point_slice(text, count - kHistoryChars);
  }
  llm::ChatMessage out{message.role == "assistant" ? llm::ChatRole::Assistant : llm::ChatRole::User, {}};
  out.content.push_back(llm::TextPart{std::move(text)});
  for (const auto& a : message.attachments) {
    auto bytes = attachments::read_stored_image(attachments_dir, a.path);
    if (!bytes) return base::err("无法读取会话截图，请检查本地存储");
    out.content.push_back(llm::ImagePart{std::move(*bytes)});
  }
  return out;
}

base::Result<std::vector<llm::ChatMessage>> load_chat_history(storage::Database& db, int64_t session_id,
                                                              const std::filesystem::path& attachments_dir,
                                                              const HistoryWindow& window) {
  auto rows = load_messages(db, session_id);
  if (!rows) return base::err("无法读取会话历史，请重试");
  std::vector<const StoredMessage*> kept;
  for (const auto& m : *rows) {
    if (m.role != "user" && m.role != "assistant") continue;
    if (window.after_id && m.id <= *window.after_id) continue;
    if (window.before_id && m.id >= *window.before_id) continue;
    kept.push_back(&m);
  }
  if (kept.size() > kHistoryMessages) kept.erase(kept.begin(), kept.end() - kHistoryMessages);
  std::vector<llm::ChatMessage> out;
  for (const auto* m : kept) {
    auto message = chat_message(*m, attachments_dir);
    if (!message) return std::unexpected(message.error());
    out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace nelvo::ask::history
