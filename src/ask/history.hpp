#pragma once
// A session's stored messages with their attachments, oldest first, and the
// chat history an answer is given with.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "llm/mod.hpp"
#include "storage/database.hpp"

namespace nelvo::ask::history {

struct MessageAttachment {
  int64_t id = 0;
  int64_t message_id = 0;
  std::string name;
  std::string path;
  std::string mime;
  int64_t bytes = 0;
  int64_t position = 0;
};

struct StoredMessage {
  int64_t id = 0;
  int64_t session_id = 0;
  std::string role;
  std::string content;
  std::vector<MessageAttachment> attachments;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<int64_t> tokens_in;
  std::optional<int64_t> tokens_out;
  std::optional<std::string> preset;
  int64_t ts = 0;
};

void to_json(nlohmann::ordered_json& j, const MessageAttachment& a);
void to_json(nlohmann::ordered_json& j, const StoredMessage& m);

// Both statements run under one hold of the database lock, so the messages
// and their attachments come from the same state.
base::Result<std::vector<StoredMessage>> load_messages(storage::Database& db, int64_t session_id);

inline constexpr size_t kHistoryMessages = 12;
inline constexpr size_t kHistoryChars = 16'000;

// Which stored messages may enter a history: ids above `after_id` (those a
// digest does not cover) and below `before_id`.
struct HistoryWindow {
  std::optional<int64_t> after_id;
  std::optional<int64_t> before_id;
};

// The newest 12 messages of the window, oldest first, each cut to its last
// 16,000 characters, with their stored screenshots as image parts. Fails with
// "无法读取会话历史，请重试" when the rows cannot be read and with
// "无法读取会话截图，请检查本地存储" when a screenshot cannot be read from
// `attachments_dir` (files elsewhere are never read).
base::Result<std::vector<llm::ChatMessage>> load_chat_history(storage::Database& db, int64_t session_id,
                                                              const std::filesystem::path& attachments_dir,
                                                              const HistoryWindow& window = {});

// One stored message as a chat message (the same cut and images); fails with
// the screenshot text above.
base::Result<llm::ChatMessage> chat_message(const StoredMessage& message, const std::filesystem::path& attachments_dir);

}  // namespace nelvo::ask::history
