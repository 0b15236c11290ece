#include "llm/assistant.hpp"

#include <algorithm>

#include "base/json_read.hpp"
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

// The finish reason of a chunk's first choice, when it is a string.
std::optional<std::string> finish_reason(const json& chunk) {
  const json* choices = base::json_read::array_member(chunk, "choices");
  if (!choices || choices->empty()) return std::nullopt;
  return base::json_read::string_member((*choices)[0], "finish_reason");
}

}  // namespace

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
  auto on_line = [&](const std::string& line) -> std::expected<void, LlmError> {
    // Each data line is parsed once, for its event and for its finish reason.
    auto chunk = openai::data_line_json(line);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) {
      if (sse_data_payload(line) == "[DONE]") done = true;
      return {};
    }
    auto event = openai::chat_event(**chunk);
    if (!event) return std::unexpected(event.error());
    event->tool_deltas.clear();
    state.apply(*event, on_delta, token);
    auto reason = finish_reason(**chunk);
    if (!reason || reason->empty()) return {};
    if (*reason == "stop") {
      done = true;
      return {};
    }
    if (*reason == "length") return std::unexpected(refusal("回答达到长度上限，当前内容尚未完成"));
    if (*reason == "tool_calls" || *reason == "function_call") return std::unexpected(refusal("上游未返回可用答案"));
    return std::unexpected(refusal("上游中止了回答，当前内容尚未完成"));
  };
  auto read = read_lines(response, split_sse_events, on_line, token,
                         ByteLimit{limits.max_body_bytes, refusal("回答过长，已停止接收")});
  if (!read) return std::unexpected(read.error());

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
