#include "support/protocol_server.hpp"

#include <algorithm>

namespace nelvo::testing {

void ReplyGate::close() {
  std::lock_guard lock(m_);
  closed_ = true;
}

void ReplyGate::release(size_t count) {
  std::lock_guard lock(m_);
  tickets_ += count;
  cv_.notify_all();
}

void ReplyGate::open() {
  std::lock_guard lock(m_);
  closed_ = false;
  cv_.notify_all();
}

void ReplyGate::pass() {
  std::unique_lock lock(m_);
  if (!closed_) return;
  ++waiting_;
  most_ = std::max(most_, waiting_);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !closed_ || tickets_ > 0; });
  if (closed_) --tickets_;
  --waiting_;
  cv_.notify_all();
}

size_t ReplyGate::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

size_t ReplyGate::most_waiting() const {
  std::lock_guard lock(m_);
  return most_;
}

bool ReplyGate::wait_waiting(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_ == count; });
}

std::string ok_reply(Protocol protocol) {
  switch (protocol) {
    case Protocol::Chat:
    case Protocol::Ollama:
      return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"OK"}}]})";
    case Protocol::Responses:
      return R"({"id":"r1","output":[{"type":"message","content":[{"type":"output_text","text":"OK"}]}]})";
    case Protocol::Anthropic:
      return R"({"id":"a1","type":"message","content":[{"type":"text","text":"OK"}]})";
    case Protocol::Gemini:
      return R"({"candidates":[{"content":{"role":"model","parts":[{"text":"OK"}]}}]})";
  }
  return "{}";
}

ProtocolServer::ProtocolServer(Protocol protocol, std::optional<std::string> key,
                               std::vector<std::string> gemini_models)
    : key_(std::move(key)) {
  switch (protocol) {
    case Protocol::Chat:
      answer("POST", "/v1/chat/completions", protocol);
      break;
    case Protocol::Responses:
      answer("POST", "/v1/responses", protocol);
      break;
    case Protocol::Anthropic:
      answer("POST", "/v1/messages", protocol);
      break;
    case Protocol::Gemini:
      for (const auto& model : gemini_models) answer("POST", "/v1beta/models/" + model + ":generateContent", protocol);
      break;
    case Protocol::Ollama: {
      http.route("GET", "/api/tags", Reply::json(200, R"({"models":[{"name":"llama3:8b"}]})"));
      answer("POST", "/v1/chat/completions", protocol);
      // Every other route of the other protocols, as Ollama answers them.
      const Reply missing = Reply::text(404, "text/plain", "404 page not found");
      for (const char* path : {"/v1/responses", "/responses", "/v1/messages", "/chat/completions"}) {
        http.route("POST", path, missing);
      }
      for (const auto& model : gemini_models) http.route("POST", "/v1beta/models/" + model + ":generateContent", missing);
      break;
    }
  }
}

ProtocolServer::~ProtocolServer() {
  gate.open();
  http.release();
}

void ProtocolServer::answer(const std::string& method, const std::string& path, Protocol protocol) {
  http.route(method, path, [this, protocol](const RecordedRequest& request) {
    gate.pass();
    if (key_) {
      bool authorised = false;
      switch (protocol) {
        case Protocol::Anthropic:
          authorised = request.header("x-api-key") == *key_ && request.header("anthropic-version") == "2023-06-01";
          break;
        case Protocol::Gemini:
          authorised = request.header("x-goog-api-key") == *key_;
          break;
        default:
          authorised = request.header("authorization") == "Bearer " + *key_;
          break;
      }
      if (!authorised) return Reply::json(401, R"({"error":{"message":"invalid api key"}})");
    }
    return Reply::json(200, ok_reply(protocol));
  });
}

}  // namespace nelvo::testing
