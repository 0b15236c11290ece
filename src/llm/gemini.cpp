#include "llm/gemini.hpp"

#include "base/crypto.hpp"
#include "base/json_read.hpp"

namespace nelvo::llm::gemini {

namespace {
using base::json_read::array_member;
using base::json_read::member;
using base::json_read::object_member;
using base::json_read::string_member;
using base::json_read::unsigned_member;

json function_response_part(const ToolResultPart& r) {
  std::string result = r.is_error ? "ERROR: " + r.content : r.content;
  return {{"functionResponse", {{"name", r.name}, {"response", {{"result", std::move(result)}}}}}};
}
}  // namespace

json text_part(const std::string& text) { return {{"text", text}}; }

json inline_image_part(const std::string& jpeg) {
  return {{"inline_data", {{"mime_type", "image/jpeg"}, {"data", base::crypto::base64_encode(jpeg)}}}};
}

json function_call_part(const ToolCall& call) {
  return {{"functionCall", {{"name", call.name}, {"args", call.arguments}}}};
}

json content_json(const ChatMessage& m) {
  json parts = json::array();
  for (const auto& p : m.content) {
    if (auto* t = std::get_if<TextPart>(&p)) parts.push_back(text_part(t->text));
    if (auto* c = std::get_if<ToolCall>(&p)) parts.push_back(function_call_part(*c));
    if (m.role == ChatRole::Assistant) continue;
    // user_parts: images and results too, a result's image right after it.
    if (auto* i = std::get_if<ImagePart>(&p)) parts.push_back(inline_image_part(i->bytes));
    if (auto* r = std::get_if<ToolResultPart>(&p)) {
      parts.push_back(function_response_part(*r));
      if (r->image) parts.push_back(inline_image_part(*r->image));
    }
  }
  return {{"role", m.role == ChatRole::Assistant ? "model" : "user"}, {"parts", std::move(parts)}};
}

json to_gemini_schema(const json& schema) {
  json out = json::object();
  if (!schema.is_object()) return out;
  if (auto t = string_member(schema, "type")) {
    static const std::pair<const char*, const char*> types[] = {{"array", "ARRAY"},   {"boolean", "BOOLEAN"},
                                                                {"integer", "INTEGER"}, {"number", "NUMBER"},
                                                                {"object", "OBJECT"}, {"string", "STRING"}};
    for (const auto& [from, to] : types)
      if (*t == from) out["type"] = to;
  }
  for (const char* key : {"description", "nullable", "required"})
    if (const json* v = member(schema, key)) out[key] = *v;
  if (const json* props = object_member(schema, "properties")) {
    json converted = json::object();
    for (const auto& [name, value] : props->items()) converted[name] = to_gemini_schema(value);
    out["properties"] = std::move(converted);
  }
  if (const json* items = member(schema, "items")) out["items"] = to_gemini_schema(*items);
  return out;
}

json request_body(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools, ToolChoice choice) {
  json contents = json::array();
  json system_parts = json::array();
  for (const auto& m : messages) {
    if (m.role != ChatRole::System) {
      contents.push_back(content_json(m));
      continue;
    }
    for (const auto& p : m.content)
      if (auto* t = std::get_if<TextPart>(&p)) system_parts.push_back(text_part(t->text));
  }
  json body = {{"contents", std::move(contents)}};
  if (!system_parts.empty()) body["system_instruction"] = {{"parts", std::move(system_parts)}};
  if (!tools.empty()) {
    json decls = json::array();
    for (const auto& t : tools) {
      json decl = {{"name", t.name}, {"description", t.description}};
      // Gemini refuses an object schema without properties: a tool that
      // takes no arguments is declared without parameters.
      json params = to_gemini_schema(t.parameters);
      if (const json* props = object_member(params, "properties"); props && !props->empty()) {
        decl["parameters"] = std::move(params);
      }
      decls.push_back(std::move(decl));
    }
    body["tools"] = json::array({{{"function_declarations", std::move(decls)}}});
    if (choice == ToolChoice::None) body["tool_config"] = {{"function_calling_config", {{"mode", "NONE"}}}};
  }
  return body;
}

std::expected<StreamEvent, LlmError> parse_sse_line(const std::string& line) {
  StreamEvent ev;
  auto payload = sse_data_payload(line);
  if (!payload || payload->empty()) return ev;
  auto parsed = parse_json(*payload);
  if (!parsed) return std::unexpected(malformed_stream_error("gemini", parsed.error()));
  const json& v = *parsed;
  if (const json* e = member(v, "error")) return std::unexpected(parse_stream_error(*e));

  std::string text;
  const json* candidates = array_member(v, "candidates");
  if (candidates && !candidates->empty()) {
    if (auto reason = string_member((*candidates)[0], "finishReason")) ev.finish = finish_reason_from(*reason);
    const json* parts = base::json_read::member_path((*candidates)[0], {"content", "parts"});
    if (parts && parts->is_array()) {
      for (const auto& part : *parts) {
        if (auto t = string_member(part, "text")) text += *t;
        if (const json* fc = object_member(part, "functionCall")) {
          std::string n = string_member(*fc, "name").value_or("");
          const json* args = object_member(*fc, "args");
          ev.tool_deltas.emplace_back(ToolCallComplete{{"gemini-" + n, n, args ? *args : json::object()}});
        }
      }
    }
  }
  if (!text.empty()) ev.text = std::move(text);
  if (const json* usage = member(v, "usageMetadata")) {
    ev.usage_input = unsigned_member(*usage, "promptTokenCount");
    ev.usage_output = unsigned_member(*usage, "candidatesTokenCount");
  }
  return ev;
}

std::expected<net::http::Request, LlmError> GeminiProvider::prepare(std::string method, std::string url) const {
  net::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!client_has_auth) {
    if (!api_key) return std::unexpected(LlmError::auth());
    r.headers = {{"x-goog-api-key", *api_key, true}};
  }
  return r;
}

ChatResult GeminiProvider::turn(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                                ToolChoice choice, const OnDelta& on_delta,
                                const base::CancellationToken& token) const {
  auto request = prepare("POST", stream_url);
  if (!request) return std::unexpected(request.error());
  request->body = json_text(request_body(messages, tools, choice));
  return stream_sse_turn(*client, *request, parse_sse_line, on_delta, token);
}

ValidateResult GeminiProvider::validate(const base::CancellationToken& token) const {
  auto request = prepare("GET", models_url);
  if (!request) return std::unexpected(request.error());
  return probe(*client, *request, token);
}

}  // namespace nelvo::llm::gemini
