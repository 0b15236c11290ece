#include "llm/anthropic.hpp"

#include "base/crypto.hpp"
#include "base/json_read.hpp"

namespace nelvo::llm::anthropic {

namespace {
constexpr uint64_t kMaxToolIndex = 16;

using base::json_read::as_unsigned;
using base::json_read::member;
using base::json_read::member_path;
using base::json_read::string_member;

// A string member, or the empty text.
std::string text_member(const json& v, std::string_view key) { return string_member(v, key).value_or(""); }
}  // namespace

json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

json image_block(const std::string& jpeg) {
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", base::crypto::base64_encode(jpeg)}}}};
}

json tool_use_block(const ToolCall& call) {
  return {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}};
}

json tool_result_block(const ToolResultPart& r) {
  return {{"type", "tool_result"}, {"tool_use_id", r.call_id}, {"content", r.content}, {"is_error", r.is_error}};
}

json message_json(const ChatMessage& m) {
  json blocks = json::array();
  if (m.role == ChatRole::Assistant) {
    for (const auto& p : m.content) {
      if (auto* t = std::get_if<TextPart>(&p)) blocks.push_back(text_block(t->text));
      if (auto* c = std::get_if<ToolCall>(&p)) blocks.push_back(tool_use_block(*c));
    }
  } else if (m.role == ChatRole::Tool) {
    for (const auto& p : m.content)
      if (auto* r = std::get_if<ToolResultPart>(&p)) blocks.push_back(tool_result_block(*r));
    for (const auto& p : m.content)
      if (auto* r = std::get_if<ToolResultPart>(&p); r && r->image) blocks.push_back(image_block(*r->image));
    for (const auto& p : m.content) {
      if (auto* t = std::get_if<TextPart>(&p)) blocks.push_back(text_block(t->text));
      if (auto* i = std::get_if<ImagePart>(&p)) blocks.push_back(image_block(i->bytes));
    }
  } else {
    // user_blocks: every part in place, a result's image right after it.
    for (const auto& p : m.content) {
      if (auto* t = std::get_if<TextPart>(&p)) blocks.push_back(text_block(t->text));
      if (auto* i = std::get_if<ImagePart>(&p)) blocks.push_back(image_block(i->bytes));
      if (auto* c = std::get_if<ToolCall>(&p)) blocks.push_back(tool_use_block(*c));
      if (auto* r = std::get_if<ToolResultPart>(&p)) {
        blocks.push_back(tool_result_block(*r));
        if (r->image) blocks.push_back(image_block(*r->image));
      }
    }
  }
  return {{"role", m.role == ChatRole::Assistant ? "assistant" : "user"}, {"content", std::move(blocks)}};
}

json request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                  const std::vector<ToolDef>& tools, ToolChoice choice) {
  json list = json::array();
  std::optional<std::string> system;
  for (const auto& m : messages) {
    if (m.role != ChatRole::System) {
      list.push_back(message_json(m));
      continue;
    }
    for (const auto& p : m.content) {
      if (auto* t = std::get_if<TextPart>(&p)) system = system ? *system + "\n" + t->text : t->text;
    }
  }
  json body = {{"model", model}, {"max_tokens", 2048}, {"stream", true}, {"messages", std::move(list)}};
  if (system) body["system"] = *system;
  if (!tools.empty()) {
    json defs = json::array();
    for (const auto& t : tools)
      defs.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
    body["tools"] = std::move(defs);
    // The declarations stay: the API refuses earlier tool blocks without them.
    if (choice == ToolChoice::None) body["tool_choice"] = {{"type", "none"}};
  }
  return body;
}

std::optional<size_t> block_index(const json& event) {
  auto index = base::json_read::unsigned_member(event, "index");
  if (!index || *index > kMaxToolIndex) return std::nullopt;
  return static_cast<size_t>(*index);
}

std::expected<StreamEvent, LlmError> parse_sse_line(const std::string& line) {
  StreamEvent ev;
  auto payload = sse_data_payload(line);
  if (!payload || payload->empty()) return ev;
  auto parsed = parse_json(*payload);
  if (!parsed) return std::unexpected(malformed_stream_error("anthropic", parsed.error()));
  const json& v = *parsed;
  const std::optional<std::string> type_text = string_member(v, "type");
  if (!type_text) return ev;
  const std::string& type = *type_text;
  if (type == "error") {
    const json* e = member(v, "error");
    return std::unexpected(parse_stream_error(e ? *e : json()));
  }
  if (type == "message_start") {
    ev.usage_input = as_unsigned(member_path(v, {"message", "usage", "input_tokens"}));
    ev.usage_output = as_unsigned(member_path(v, {"message", "usage", "output_tokens"}));
  } else if (type == "message_delta") {
    ev.usage_output = as_unsigned(member_path(v, {"usage", "output_tokens"}));
    if (const json* reason = member_path(v, {"delta", "stop_reason"}); reason && reason->is_string())
      ev.finish = finish_reason_from(reason->get<std::string>());
  } else if (type == "content_block_start") {
    const json* block = member(v, "content_block");
    if (block && string_member(*block, "type") == "tool_use") {
      if (auto index = block_index(v))
        ev.tool_deltas.emplace_back(ToolCallStart{text_member(*block, "id"), text_member(*block, "name"), *index});
    }
  } else if (type == "content_block_delta") {
    const json* delta = member(v, "delta");
    if (delta && string_member(*delta, "type") == "input_json_delta") {
      if (auto index = block_index(v))
        ev.tool_deltas.emplace_back(ToolCallArguments{text_member(*delta, "partial_json"), *index});
    } else if (delta) {
      std::string text = text_member(*delta, "text");
      if (!text.empty()) ev.text = std::move(text);
    }
  } else if (type == "content_block_stop") {
    if (auto index = block_index(v)) ev.tool_deltas.emplace_back(ToolCallFinish{*index});
  }
  return ev;
}

std::expected<net::http::Request, LlmError> AnthropicProvider::prepare(std::string method, std::string url) const {
  net::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!client_has_auth) {
    if (!api_key) return std::unexpected(LlmError::auth());
    r.headers = {{"x-api-key", *api_key, true}, {"anthropic-version", kVersion, false}};
  }
  return r;
}

ChatResult AnthropicProvider::turn(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                                   ToolChoice choice, const OnDelta& on_delta,
                                   const base::CancellationToken& token) const {
  auto request = prepare("POST", messages_url);
  if (!request) return std::unexpected(request.error());
  request->body = json_text(request_body(model, messages, tools, choice));
  return stream_sse_turn(*client, *request, parse_sse_line, on_delta, token);
}

ValidateResult AnthropicProvider::validate(const base::CancellationToken& token) const {
  auto request = prepare("GET", models_url);
  if (!request) return std::unexpected(request.error());
  return probe(*client, *request, token);
}

}  // namespace nelvo::llm::anthropic
