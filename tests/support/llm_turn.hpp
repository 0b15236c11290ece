#pragma once
// Runs one chat turn of a provider and keeps what reached on_delta.
#include <string>
#include <vector>

#include "llm/mod.hpp"

namespace nelvo::testing {

struct Turn {
  llm::ChatResult result;
  std::vector<std::string> deltas;
};

inline Turn run_turn(const llm::ChatProvider& provider, const std::vector<llm::ChatMessage>& messages,
                     const std::vector<llm::ToolDef>& tools = {}) {
  Turn turn{llm::ChatReply{}, {}};
  turn.result = provider.stream_chat(messages, tools, [&](std::string_view d) { turn.deltas.emplace_back(d); },
                                     base::never_cancelled());
  return turn;
}

// 32 lowercase hex digits of a v4 UUID (version and variant digits checked).
inline bool is_hex_uuid_v4(const std::string& key) {
  if (key.size() != 32 || key.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  return key[12] == '4' && std::string_view("89ab").find(key[16]) != std::string_view::npos;
}

inline std::shared_ptr<const net::http::Client> plain_test_client() { return *net::http::Client::create({}); }

}  // namespace nelvo::testing
