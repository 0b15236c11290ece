#pragma once
// Chat endpoints on 127.0.0.1, one protocol per server, answering a
// non-streaming "OK" in the protocol's own reply shape: Chat Completions,
// Responses, Anthropic Messages (x-api-key and anthropic-version checked),
// Gemini generateContent (x-goog-api-key checked), and an Ollama-shaped server
// that speaks only Chat Completions. A gate can hold the replies and counts
// how many wait at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace nelvo::testing {

enum class Protocol { Chat, Responses, Anthropic, Gemini, Ollama };

// While closed, every reply waits for a release of its own.
class ReplyGate {
 public:
  void close();
  // Lets `count` waiting (or future) replies go.
  void release(size_t count = 1);
  // Opens for good: waiting replies go, later ones do not wait.
  void open();
  // Called by a handler before it answers.
  void pass();

  size_t waiting() const;
  size_t most_waiting() const;
  bool wait_waiting(size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  size_t tickets_ = 0;
  size_t waiting_ = 0;
  size_t most_ = 0;
};

class ProtocolServer {
 public:
  // With a key, requests without the protocol's authentication for it get 401.
  // Gemini answers for the given model ids.
  explicit ProtocolServer(Protocol protocol, std::optional<std::string> key = std::nullopt,
                          std::vector<std::string> gemini_models = {"m"});
  ~ProtocolServer();

  // "http://127.0.0.1:PORT", a bare host.
  std::string base_url() const { return http.base_url(); }
  std::vector<RecordedRequest> requests() const { return http.requests(); }

  ReplyGate gate;
  LoopbackServer http;

 private:
  void answer(const std::string& method, const std::string& path, Protocol protocol);

  std::optional<std::string> key_;
};

// The "OK" reply body of a protocol.
std::string ok_reply(Protocol protocol);

}  // namespace nelvo::testing
