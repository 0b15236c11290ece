#include "llm/ollama.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace nelvo::llm::ollama {

namespace {
constexpr const char* kImageLabel = "[image attached in the following message]";

using base::json_read::member;
using base::json_read::object_member;
using base::json_read::string_member;
using base::json_read::unsigned_member;
}  // namespace

json tool_call_json(const ToolCall& call) {
  return {{"id", call.id}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

json message_json(const ChatMessage& m) {
  std::string content;
  json images = json::array();
  json calls = json::array();
  for (const auto& p : m.content) {
    if (auto* t = std::get_if<TextPart>(&p)) content += t->text;
    if (auto* i = std::get_if<ImagePart>(&p)) images.push_back(base::crypto::base64_encode(i->bytes));
    if (auto* c = std::get_if<ToolCall>(&p); c && m.role == ChatRole::Assistant) calls.push_back(tool_call_json(*c));
  }
  json out = {{"role", role_wire_name(m.role)}, {"content", std::move(content)}};
  if (!images.empty()) out["images"] = std::move(images);
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  return out;
}

json request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                  const std::vector<ToolDef>& tools) {
  json list = json::array();
  for (const auto& m : messages) {
    if (m.role != ChatRole::Tool) {
      list.push_back(message_json(m));
      continue;
    }
    std::vector<std::string> notes, texts;
    json images = json::array();
    for (const auto& p : m.content) {
      if (auto* r = std::get_if<ToolResultPart>(&p)) {
        std::string content = r->is_error ? "ERROR: " + r->content : r->content;
        if (r->image) content = content.empty() ? kImageLabel : content + "\n" + kImageLabel;
        list.push_back({{"role", "tool"}, {"tool_name", r->name}, {"tool_call_id", r->call_id}, {"content", content}});
        if (r->image) {
          notes.push_back(fmt::format("[tool {} image follows]", r->name));
          images.push_back(base::crypto::base64_encode(*r->image));
        }
      } else if (auto* t = std::get_if<TextPart>(&p)) {
        texts.push_back(t->text);
      } else if (auto* i = std::get_if<ImagePart>(&p)) {
        images.push_back(base::crypto::base64_encode(i->bytes));
      }
    }
    notes.insert(notes.end(), texts.begin(), texts.end());
    if (notes.empty() && images.empty()) continue;
    json user = {{"role", "user"}, {"content", fmt::format("{}", fmt::join(notes, "\n"))}};
    if (!images.empty()) user["images"] = std::move(images);
    list.push_back(std::move(user));
  }
  json body = {{"model", model}, {"stream", true}, {"messages", std::move(list)}};
  if (!tools.empty()) {
    json defs = json::array();
    for (const auto& t : tools)
      defs.push_back({{"type", "function"},
                      {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    body["tools"] = std::move(defs);
  }
  return body;
}

std::vector<std::string> split_lines(std::string& pending) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = pending.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view line(pending.data() + pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(base::text::decode_lossy(line));
    pos = nl + 1;
  }
  pending.erase(0, pos);
  return out;
}

std::vector<ToolCall> parse_tool_calls(const json& calls) {
  std::vector<ToolCall> out;
  if (!calls.is_array()) return out;
  for (size_t i = 0; i < calls.size(); ++i) {
    const json& el = calls[i];
    const json* fn = object_member(el, "function");
    auto name = fn ? string_member(*fn, "name") : std::nullopt;
    if (!name) continue;
    ToolCall call;
    call.name = std::move(*name);
    auto id = string_member(el, "id");
    call.id = id ? std::move(*id) : fmt::format("ollama-{}-{}", call.name, i);
    const json* args = member(*fn, "arguments");
    if (args && args->is_string()) {
      auto parsed = parse_json(args->get<std::string>());
      call.arguments = parsed ? std::move(*parsed) : json::object();
    } else if (args && args->is_object()) {
      call.arguments = *args;
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::expected<StreamEvent, LlmError> parse_line(const std::string& line) {
  StreamEvent ev;
  std::string trimmed = base::text::trim(line);
  if (trimmed.empty()) return ev;
  auto parsed = parse_json(trimmed);
  if (!parsed) return std::unexpected(malformed_stream_error("ollama", parsed.error()));
  const json& v = *parsed;
  if (const json* e = member(v, "error")) return std::unexpected(parse_stream_error(*e));
  const json* message = member(v, "message");
  if (auto c = message ? string_member(*message, "content") : std::nullopt; c && !c->empty()) ev.text = std::move(*c);
  if (auto reason = string_member(v, "done_reason")) ev.finish = finish_reason_from(*reason);
  if (member(v, "prompt_eval_count") || member(v, "eval_count")) {
    ev.usage_input = unsigned_member(v, "prompt_eval_count");
    ev.usage_output = unsigned_member(v, "eval_count");
  }
  if (const json* calls = message ? base::json_read::array_member(*message, "tool_calls") : nullptr)
    for (auto& call : parse_tool_calls(*calls)) ev.tool_deltas.emplace_back(ToolCallComplete{std::move(call)});
  return ev;
}

ChatResult OllamaProvider::stream_chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                                       const OnDelta& on_delta, const base::CancellationToken& token) const {
  net::http::Request request;
  request.method = "POST";
  request.url = server + "/api/chat";
  request.body = json_text(request_body(model, messages, tools));
  auto sent = client->send(request, token);
  if (!sent) return std::unexpected(LlmError::net(sent.error()));
  auto checked = check_response(std::move(*sent));
  if (!checked) return std::unexpected(checked.error());
  return read_stream(**checked, split_lines, parse_line, on_delta, token);
}

ValidateResult OllamaProvider::validate(const base::CancellationToken& token) const {
  net::http::Request request;
  request.url = server + "/api/tags";
  return probe(*client, request, token);
}

}  // namespace nelvo::llm::ollama
