#include "llm/openai.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json_read.hpp"

namespace nelvo::llm::openai {

namespace {

std::string tool_image_note(const std::string& name) { return fmt::format("[tool {} image follows]", name); }

std::string concat_text(const ChatMessage& m) {
  std::string out;
  for (const auto& p : m.content)
    if (auto* t = std::get_if<TextPart>(&p)) out += t->text;
  return out;
}

bool has_part(const ChatMessage& m, auto pred) {
  for (const auto& p : m.content)
    if (pred(p)) return true;
  return false;
}

std::string arguments_text(const json& arguments) {
  try {
    return arguments.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

json chat_text_entry(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
json chat_image_entry(const std::string& jpeg) {
  return {{"type", "image_url"}, {"image_url", {{"url", image_data_url(jpeg)}}}};
}

using base::json_read::array_member;
using base::json_read::member;
using base::json_read::member_path;
using base::json_read::object_member;
using base::json_read::string_member;
using base::json_read::unsigned_member;

// A string member, or the empty text.
std::string text_member(const json& obj, std::string_view key) {
  return string_member(obj, key).value_or("");
}

constexpr size_t kMaxToolIndex = 16;

}  // namespace

std::string image_data_url(const std::string& jpeg) {
  return "data:image/jpeg;base64," + base::crypto::base64_encode(jpeg);
}

std::expected<std::optional<json>, LlmError> data_line_json(const std::string& line) {
  auto payload = sse_data_payload(line);
  if (!payload || payload->empty() || *payload == "[DONE]") return std::optional<json>();
  auto value = parse_json(*payload);
  if (!value) return std::unexpected(malformed_stream_error("openai", value.error()));
  return std::optional<json>(std::move(*value));
}

// ---- Chat Completions ----

json extra_user_part(const ContentPart& part) {
  if (auto* t = std::get_if<TextPart>(&part)) return chat_text_entry(t->text);
  if (auto* i = std::get_if<ImagePart>(&part)) return chat_image_entry(i->bytes);
  return chat_text_entry("");
}

json message_json(const ChatMessage& message) {
  json content = json::array();
  for (const auto& p : message.content) content.push_back(extra_user_part(p));
  return {{"role", role_wire_name(message.role)}, {"content", std::move(content)}};
}

json tool_call_json(const ToolCall& call) {
  return {{"id", call.id},
          {"type", "function"},
          {"function", {{"name", call.name}, {"arguments", arguments_text(call.arguments)}}}};
}

json chat_completions_body(const std::string& model, const std::vector<ChatMessage>& messages,
                           const std::vector<ToolDef>& tools, ToolChoice choice) {
  json out = json::array();
  std::vector<json> queued;
  auto flush = [&] {
    for (auto& q : queued) out.push_back(std::move(q));
    queued.clear();
  };
  for (const auto& m : messages) {
    if (m.role != ChatRole::Tool) flush();
    if (m.role == ChatRole::Tool) {
      json extra = json::array();
      for (const auto& p : m.content) {
        if (auto* r = std::get_if<ToolResultPart>(&p)) {
          out.push_back({{"role", "tool"}, {"tool_call_id", r->call_id}, {"content", r->content}});
          if (r->image) {
            queued.push_back({{"role", "user"},
                              {"content", json::array({chat_text_entry(tool_image_note(r->name)),
                                                       chat_image_entry(*r->image)})}});
          }
        } else if (std::holds_alternative<TextPart>(p) || std::holds_alternative<ImagePart>(p)) {
          extra.push_back(extra_user_part(p));
        }
      }
      if (!extra.empty()) queued.push_back({{"role", "user"}, {"content", std::move(extra)}});
    } else if (m.role == ChatRole::Assistant &&
               has_part(m, [](const ContentPart& p) { return std::holds_alternative<ToolCall>(p); })) {
      json calls = json::array();
      for (const auto& p : m.content)
        if (auto* c = std::get_if<ToolCall>(&p)) calls.push_back(tool_call_json(*c));
      std::string text = concat_text(m);
      out.push_back({{"role", "assistant"},
                     {"content", text.empty() ? json(nullptr) : json(text)},
                     {"tool_calls", std::move(calls)}});
    } else {
      out.push_back(message_json(m));
    }
  }
  flush();
  json body = {{"model", model},          {"stream", true},    {"stream_options", {{"include_usage", true}}},
               {"temperature", 0.7},      {"max_tokens", 2048}, {"messages", std::move(out)}};
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& t : tools)
      list.push_back({{"type", "function"},
                      {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    body["tools"] = std::move(list);
    if (choice == ToolChoice::None) body["tool_choice"] = "none";
  }
  return body;
}

std::expected<StreamEvent, LlmError> chat_event(const json& v) {
  StreamEvent ev;
  if (!v.is_object()) return ev;
  if (const json* e = member(v, "error"); e && !e->is_null()) return std::unexpected(parse_stream_error(*e));

  const json* delta = nullptr;
  if (const json* c = array_member(v, "choices"); c && !c->empty()) {
    delta = object_member((*c)[0], "delta");
    if (auto reason = string_member((*c)[0], "finish_reason")) ev.finish = finish_reason_from(*reason);
  }
  if (delta) {
    if (auto t = string_member(*delta, "content"); t && !t->empty()) ev.text = std::move(*t);
  }
  if (const json* u = member(v, "usage")) {
    ev.usage_input = unsigned_member(*u, "prompt_tokens");
    ev.usage_output = unsigned_member(*u, "completion_tokens");
  }
  if (const json* calls = delta ? array_member(*delta, "tool_calls") : nullptr) {
    for (const auto& el : *calls) {
      auto index = unsigned_member(el, "index");
      if (!index || *index > kMaxToolIndex) continue;
      std::string id = text_member(el, "id");
      const json* fn = member(el, "function");
      std::string name = fn ? text_member(*fn, "name") : std::string();
      if (!id.empty() || !name.empty()) ev.tool_deltas.emplace_back(ToolCallStart{id, name, *index});
      if (auto arguments = fn ? string_member(*fn, "arguments") : std::nullopt)
        ev.tool_deltas.emplace_back(ToolCallArguments{std::move(*arguments), *index});
    }
  }
  return ev;
}

std::expected<StreamEvent, LlmError> parse_chat_line(const std::string& line) {
  auto parsed = data_line_json(line);
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return StreamEvent{};
  return chat_event(**parsed);
}

// ---- Responses ----

namespace {
json input_text(std::string text) { return {{"type", "input_text"}, {"text", std::move(text)}}; }
json input_image(const std::string& jpeg) { return {{"type", "input_image"}, {"image_url", image_data_url(jpeg)}}; }
json message_item(std::string_view role, json content) {
  return {{"type", "message"}, {"role", role}, {"content", std::move(content)}};
}
}  // namespace

json responses_body(const std::string& model, const std::vector<ChatMessage>& messages,
                    const std::vector<ToolDef>& tools, ToolChoice choice) {
  json input = json::array();
  std::vector<json> deferred;
  for (const auto& m : messages) {
    if (m.role != ChatRole::Tool) {
      for (auto& d : deferred) input.push_back(std::move(d));
      deferred.clear();
    }
    switch (m.role) {
      case ChatRole::Tool: {
        json entries = json::array();
        for (const auto& p : m.content)
          if (auto* r = std::get_if<ToolResultPart>(&p))
            input.push_back({{"type", "function_call_output"}, {"call_id", r->call_id}, {"output", r->content}});
        for (const auto& p : m.content)
          if (auto* r = std::get_if<ToolResultPart>(&p); r && r->image)
            entries.push_back(input_text(tool_image_note(r->name)));
        for (const auto& p : m.content)
          if (auto* r = std::get_if<ToolResultPart>(&p); r && r->image) entries.push_back(input_image(*r->image));
        for (const auto& p : m.content) {
          if (auto* t = std::get_if<TextPart>(&p)) entries.push_back(input_text(t->text));
          if (auto* i = std::get_if<ImagePart>(&p)) entries.push_back(input_image(i->bytes));
        }
        if (!entries.empty()) deferred.push_back(message_item("user", std::move(entries)));
        break;
      }
      case ChatRole::Assistant: {
        std::string text = concat_text(m);
        if (!text.empty()) input.push_back(message_item("assistant", text));
        for (const auto& p : m.content)
          if (auto* c = std::get_if<ToolCall>(&p))
            input.push_back({{"type", "function_call"},
                             {"call_id", c->id},
                             {"name", c->name},
                             {"arguments", arguments_text(c->arguments)}});
        break;
      }
      default: {
        bool images = has_part(m, [](const ContentPart& p) { return std::holds_alternative<ImagePart>(p); });
        if (images) {
          json entries = json::array();
          for (const auto& p : m.content) {
            if (auto* t = std::get_if<TextPart>(&p)) {
              entries.push_back(input_text(t->text));
            } else if (auto* i = std::get_if<ImagePart>(&p)) {
              entries.push_back(input_image(i->bytes));
            } else {
              entries.push_back(input_text(""));
            }
          }
          input.push_back(message_item(role_wire_name(m.role), std::move(entries)));
        } else {
          input.push_back(message_item(role_wire_name(m.role), concat_text(m)));
        }
      }
    }
  }
  for (auto& d : deferred) input.push_back(std::move(d));
  json body = {{"model", model},
               {"stream", true},
               {"temperature", 0.7},
               {"max_output_tokens", 2048},
               {"input", std::move(input)}};
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& t : tools)
      list.push_back(
          {{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body["tools"] = std::move(list);
    if (choice == ToolChoice::None) body["tool_choice"] = "none";
  }
  return body;
}

LlmError responses_stream_error(const json& value) {
  if (string_member(value, "code") == "invalid_image") return LlmError::multimodal_unsupported();
  return parse_stream_error(value);
}

std::expected<StreamEvent, LlmError> parse_responses_line(const std::string& line) {
  auto parsed = data_line_json(line);
  if (!parsed) return std::unexpected(parsed.error());
  StreamEvent ev;
  if (!*parsed || !(*parsed)->is_object()) return ev;
  const json& v = **parsed;
  const std::optional<std::string> type = string_member(v, "type");

  if (type == "error") {
    const json* e = object_member(v, "error");
    return std::unexpected(responses_stream_error(e ? *e : v));
  }
  if (type == "response.failed") {
    const json* e = member_path(v, {"response", "error"});
    if (!e || e->is_null()) return std::unexpected(error_from_status(0, "response failed"));
    return std::unexpected(responses_stream_error(*e));
  }
  if (const json* e = member(v, "error"); e && !e->is_null()) return std::unexpected(responses_stream_error(*e));

  if (type == "response.output_item.done") {
    const json* item = member(v, "item");
    if (item && string_member(*item, "type") == "function_call") {
      ToolCall call{text_member(*item, "call_id"), text_member(*item, "name"), json::object()};
      if (auto a = string_member(*item, "arguments")) {
        if (auto args = parse_json(*a)) call.arguments = std::move(*args);
      }
      ev.tool_deltas.emplace_back(ToolCallComplete{std::move(call)});
    }
    return ev;
  }
  if (const json* u = member_path(v, {"response", "usage"}); u && !u->is_null()) {
    ev.usage_input = unsigned_member(*u, "input_tokens");
    ev.usage_output = unsigned_member(*u, "output_tokens");
  }
  if (type == "response.completed") ev.finish = FinishReason::Stop;
  if (type == "response.incomplete") {
    auto reason = member_path(v, {"response", "incomplete_details", "reason"});
    ev.finish = reason && reason->is_string() ? finish_reason_from(reason->get<std::string>()) : std::nullopt;
  }
  if (type == "response.output_text.delta" || type == "response.content_part.delta") {
    if (auto d = string_member(v, "delta"); d && !d->empty()) ev.text = std::move(*d);
  }
  return ev;
}

// ---- Provider ----

namespace {
net::http::Request bearer_request(std::string method, std::string url, const std::string& key) {
  net::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Authorization", "Bearer " + key, true});
  return r;
}
}  // namespace

ChatResult OpenAiResponsesProvider::turn(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                                         ToolChoice choice, const OnDelta& on_delta,
                                         const base::CancellationToken& token) const {
  if (!api_key) return std::unexpected(LlmError::auth());
  auto request = bearer_request("POST", base + "/v1/responses", *api_key);
  request.body = json_text(responses_body(model, messages, tools, choice));
  return stream_sse_turn(*client, request, parse_responses_line, on_delta, token);
}

ValidateResult OpenAiResponsesProvider::validate(const base::CancellationToken& token) const {
  if (!api_key) return std::unexpected(LlmError::auth());
  return probe(*client, bearer_request("GET", base + "/v1/models", *api_key), token);
}

}  // namespace nelvo::llm::openai
