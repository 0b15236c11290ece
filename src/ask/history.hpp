#pragma once
// A session's stored messages with their attachments, oldest first.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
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

}  // namespace nelvo::ask::history
