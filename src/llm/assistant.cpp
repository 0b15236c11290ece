#include "llm/assistant.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "llm/openai.hpp"

namespace nelvo::llm::assistant {

namespace {

LlmError refusal(const char* text) { return LlmError::http(200, text); }

bool is_event_stream(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  bool printable = std::all_of(content_type->begin(), content_type->end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  return printable && content_type->starts_with("text/event-stream");
}

// The finish reason of a data line's first choice, when it is a string.
std::optional<std::string> finish_reason(const std::string& payload) {
  auto v = parse_json(payload);
  if (!v || !v->is_object()) return std::nullopt;
  auto c = v->find("choices");
  if (c == v->end() || !c->is_array() || c->empty() || !(*c)[0].is_object()) return std::nullopt;
  auto f = (*c)[0].find("finish_reason");
  if (f == (*c)[0].end() || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

}  // namespace

std::string idempotency_key() {
  std::string id = base::crypto::uuid_v4();
  std::erase(id, '-');
  return id;
}

std::expected<json, LlmError> HostedChatProvider::request_body(const std::vector<ChatMessage>& messages) const {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == ChatRole::User; });
  if (last_user == messages.rend()) return std::unexpected(LlmError::no_model());
  std::string model;
  std::optional<std::string> selected;
  if (auto it = session.answer_models.find(workflow); it != session.answer_models.end() && !it->second.empty()) {
    model = workflow;
    selected = it->second;
  } else {
    model = session.model.empty() ? workflow : session.model;
  }
  json body = openai::chat_completions_body(model, {*last_user}, {});
  if (selected) body["selected_model"] = *selected;
  body["instructions"] = instructions;
  body["transcript"] = transcript;
  return body;
}

ChatResult HostedChatProvider::stream_chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>&,
                                           const OnDelta& on_delta, const base::CancellationToken& token) const {
  if (session.token.empty()) return std::unexpected(LlmError::auth());
  auto body = request_body(messages);
  if (!body) return std::unexpected(body.error());

  net::http::ClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.overall_timeout = limits.overall_timeout;
  auto client = net::http::Client::create(options);
  if (!client) return std::unexpected(LlmError::net(client.error()));

  net::http::Request request;
  request.method = "POST";
  request.url = session.base_url + "/v1/assist/" + workflow;
  request.headers = {{"Authorization", "Bearer " + session.token, true}, {"idempotency-key", idempotency_key(), false}};
  request.body = json_text(*body);
  auto sent = (*client)->send(request, token);
  if (!sent) return std::unexpected(LlmError::net(sent.error()));
  auto checked = check_response(std::move(*sent));
  if (!checked) return std::unexpected(checked.error());
  auto& response = **checked;
  if (!is_event_stream(response.header("content-type"))) return std::unexpected(refusal("上游返回了无法读取的回答，请重试"));

  StreamState state;
  bool done = false;
  auto handle = [&](const std::vector<std::string>& lines) -> std::expected<void, LlmError> {
    for (const auto& line : lines) {
      auto event = openai::parse_chat_line(line);
      if (!event) return std::unexpected(event.error());
      event->tool_deltas.clear();
      state.apply(*event, on_delta, token);
      if (!std::string_view(line).starts_with("data:")) continue;
      std::string payload = base::text::trim(std::string_view(line).substr(5));
      if (payload == "[DONE]") {
        done = true;
        continue;
      }
      auto reason = finish_reason(payload);
      if (!reason || reason->empty()) continue;
      if (*reason == "stop") {
        done = true;
      } else if (*reason == "length") {
        return std::unexpected(refusal("回答达到长度上限，当前内容尚未完成"));
      } else if (*reason == "tool_calls" || *reason == "function_call") {
        return std::unexpected(refusal("上游未返回可用答案"));
      } else {
        return std::unexpected(refusal("上游中止了回答，当前内容尚未完成"));
      }
    }
    return {};
  };

  std::string pending;
  size_t received = 0;
  while (true) {
    auto chunk = response.read_chunk();
    if (!chunk) return std::unexpected(LlmError::net(chunk.error()));
    if (chunk->empty()) break;
    received += chunk->size();
    if (received > limits.max_body_bytes) return std::unexpected(refusal("回答过长，已停止接收"));
    pending += *chunk;
    if (auto r = handle(split_sse_events(pending)); !r) return std::unexpected(r.error());
    if (token.is_cancelled())
      return std::unexpected(LlmError::net({net::http::Error::Kind::Cancelled, "request cancelled"}));
  }
  if (auto r = handle(split_remaining_lines(pending)); !r) return std::unexpected(r.error());

  if (base::text::is_blank(state.text())) return std::unexpected(refusal("未收到回答，请重试"));
  if (!done) return std::unexpected(refusal("回答连接已中断，当前内容尚未完成"));
  ChatReply reply = state.finish();
  reply.tool_calls.clear();
  return reply;
}

ValidateResult HostedChatProvider::validate(const base::CancellationToken&) const {
  if (session.token.empty()) return std::unexpected(LlmError::auth());
  return {};
}

}  // namespace nelvo::llm::assistant
