#include "llm/mod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/crypto.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::llm {

namespace {

constexpr const char* kLog = "nelvo_lib::llm";
constexpr size_t kErrorTextChars = 4096;
// An error body is read this far at most: a server that keeps sending cannot
// fill memory, and 4096 characters never take more bytes than this.
constexpr size_t kErrorBodyBytes = 64 * 1024;

std::string opt_text(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

std::string_view kind_name(LlmError::Kind kind) {
  switch (kind) {
    case LlmError::Kind::Http: return "Http";
    case LlmError::Kind::Auth: return "Auth";
    case LlmError::Kind::NoModel: return "NoModel";
    case LlmError::Kind::NoEndpoint: return "NoEndpoint";
    case LlmError::Kind::MultimodalUnsupported: return "MultimodalUnsupported";
    case LlmError::Kind::Cli: return "Cli";
    case LlmError::Kind::Network: return "Network";
  }
  return "Http";
}

}  // namespace

std::string_view role_wire_name(ChatRole role) {
  switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::User: return "user";
    case ChatRole::Assistant: return "assistant";
    case ChatRole::Tool: return "tool";
  }
  return "user";
}

std::string debug_text(const TokenUsage& usage) {
  return fmt::format("TokenUsage {{ input: {}, output: {} }}", opt_text(usage.input), opt_text(usage.output));
}

std::string error_text(const LlmError& e) {
  switch (e.kind) {
    case LlmError::Kind::Http: return fmt::format("http {}: {}", e.status, e.message);
    case LlmError::Kind::Auth: return "authentication failed";
    case LlmError::Kind::NoModel: return "no model configured";
    case LlmError::Kind::NoEndpoint: return "no base URL configured — add one in Settings → Providers";
    case LlmError::Kind::MultimodalUnsupported: return "model does not support image input";
    case LlmError::Kind::Cli: return "agent CLI error: " + e.message;
    case LlmError::Kind::Network: return "network error: " + net::http::error_text(e.network);
  }
  return {};
}

std::string debug_text(const LlmError& e) {
  switch (e.kind) {
    case LlmError::Kind::Http: return fmt::format("Http {{ status: {}, message: {:?} }}", e.status, e.message);
    case LlmError::Kind::Cli: return fmt::format("Cli({:?})", e.message);
    case LlmError::Kind::Network: return fmt::format("Network({})", net::http::debug_text(e.network));
    default: return std::string(kind_name(e.kind));
  }
}

bool is_image_unsupported(const LlmError& e) {
  if (e.kind == LlmError::Kind::MultimodalUnsupported) return true;
  if (e.kind != LlmError::Kind::Http) return false;
  static constexpr std::array<std::string_view, 7> needles = {
      "image_url", "input_image", "does not support image", "no endpoints found that support image",
      "vision",    "invalid image", "unexpected image"};
  auto lowered = base::text::to_lower(e.message);
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return lowered.find(n) != std::string::npos; });
}

std::optional<std::string_view> reason_phrase(uint16_t status) {
  struct Entry {
    uint16_t code;
    std::string_view text;
  };
  static constexpr Entry table[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& e : table)
    if (e.code == status) return e.text;
  return std::nullopt;
}

LlmError error_from_status(uint16_t status, std::string_view text) {
  if (status == 401 || status == 403) return LlmError::auth();
  LlmError candidate = LlmError::http(status, std::string(text));
  if (is_image_unsupported(candidate)) return LlmError::multimodal_unsupported();
  std::string message = base::text::trim(text);
  if (message.empty()) {
    auto phrase = status >= 100 && status <= 999 ? reason_phrase(status) : std::nullopt;
    message = phrase ? std::string(*phrase) : "unknown error";
  }
  return LlmError::http(status, std::move(message));
}

LlmError parse_stream_error(const json& value) {
  if (value.is_string()) return error_from_status(0, value.get<std::string>());
  if (!value.is_object()) return error_from_status(0, "provider stream error");
  using base::json_read::unsigned_member;
  const std::string message = base::json_read::string_member(value, "message").value_or("provider stream error");
  const uint64_t status =
      unsigned_member(value, "code").or_else([&] { return unsigned_member(value, "status"); }).value_or(0);
  return error_from_status(static_cast<uint16_t>(std::min<uint64_t>(status, 65535)), message);
}

LlmError malformed_stream_error(std::string_view provider, std::string_view error) {
  return LlmError::http(0, fmt::format("{}: malformed stream json: {}", provider, error));
}

std::expected<json, std::string> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<FinishReason> finish_reason_from(std::string_view word) {
  // Chat Completions, Responses, Anthropic, Gemini and Ollama, whose words do not collide.
  static constexpr std::pair<std::string_view, FinishReason> kWords[] = {
      {"stop", FinishReason::Stop},
      {"end_turn", FinishReason::Stop},
      {"stop_sequence", FinishReason::Stop},
      {"STOP", FinishReason::Stop},
      {"length", FinishReason::Length},
      {"max_tokens", FinishReason::Length},
      {"max_output_tokens", FinishReason::Length},
      {"MAX_TOKENS", FinishReason::Length},
      {"content_filter", FinishReason::ContentFilter},
      {"refusal", FinishReason::ContentFilter},
      {"SAFETY", FinishReason::ContentFilter},
      {"RECITATION", FinishReason::ContentFilter},
      {"BLOCKLIST", FinishReason::ContentFilter},
      {"PROHIBITED_CONTENT", FinishReason::ContentFilter},
      {"SPII", FinishReason::ContentFilter},
      {"IMAGE_SAFETY", FinishReason::ContentFilter},
      {"tool_calls", FinishReason::ToolCalls},
      {"function_call", FinishReason::ToolCalls},
      {"tool_use", FinishReason::ToolCalls},
  };
  for (const auto& [w, reason] : kWords)
    if (w == word) return reason;
  return std::nullopt;
}

// ---- Tool calls ----

ToolCall finish_tool_call(std::string id, std::string name, std::string_view arguments_text) {
  ToolCall call{std::move(id), std::move(name), json::object()};
  if (base::text::is_blank(arguments_text)) return call;
  auto parsed = parse_json(arguments_text);
  if (parsed) {
    call.arguments = std::move(*parsed);
  } else {
    LOG_WARN(kLog, "llm: malformed tool args for {}: {}", call.name, parsed.error());
  }
  return call;
}

void ToolCallAccumulator::apply(const ToolCallDelta& delta) {
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, ToolCallStart>) {
          if (slots_.size() < d.index + 1) slots_.resize(d.index + 1);
          slots_[d.index] = OpenCall{d.id, d.name, ""};
        } else if constexpr (std::is_same_v<D, ToolCallArguments>) {
          if (d.index < slots_.size() && slots_[d.index]) slots_[d.index]->arguments += d.text;
        } else if constexpr (std::is_same_v<D, ToolCallComplete>) {
          done_.push_back(d.call);
        } else {
          if (d.index < slots_.size() && slots_[d.index]) {
            OpenCall open = std::move(*slots_[d.index]);
            slots_[d.index].reset();
            done_.push_back(finish_tool_call(std::move(open.id), std::move(open.name), open.arguments));
          }
        }
      },
      delta);
}

std::vector<ToolCall> ToolCallAccumulator::close() {
  for (auto& slot : slots_) {
    if (!slot) continue;
    done_.push_back(finish_tool_call(std::move(slot->id), std::move(slot->name), slot->arguments));
    slot.reset();
  }
  return std::move(done_);
}

void StreamState::apply(const StreamEvent& event, const OnDelta& on_delta, const base::CancellationToken& token) {
  if (event.text && !event.text->empty() && !token.is_cancelled()) {
    on_delta(*event.text);
    text_ += *event.text;
  }
  if (event.usage_input) input_ = event.usage_input;
  if (event.usage_output) output_ = event.usage_output;
  if (event.finish) finish_ = event.finish;
  for (const auto& d : event.tool_deltas) tools_.apply(d);
}

ChatReply StreamState::finish() {
  ChatReply reply;
  reply.text = std::move(text_);
  reply.tool_calls = tools_.close();
  if (input_ || output_) reply.usage = TokenUsage{input_, output_};
  reply.finish = finish_;
  return reply;
}

// ---- Splitters ----

namespace {

// One line of an event, without one more trailing "\r" (its line end is off
// already). Valid text is copied once, straight into the line.
void push_event_line(std::string_view line, std::vector<std::string>& out) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (base::text::is_valid_utf8(line)) {
    out.emplace_back(line);
  } else {
    // A line end is ASCII and never part of an invalid sequence, so decoding
    // line by line gives what decoding the whole event would.
    out.push_back(base::text::decode_lossy(line));
  }
}

}  // namespace

std::vector<std::string> split_sse_events(std::string& pending) {
  std::vector<std::string> out;
  const char* data = pending.data();
  const size_t size = pending.size();
  size_t pos = 0;  // start of the event being cut
  // Ends of the lines seen so far in that event; its lines are handed out
  // only once its terminator has arrived.
  std::vector<size_t> line_ends;
  size_t scan = 0;
  // Line feeds in order: the first that completes a terminator ends the
  // earliest-starting one ("\r\n\r\n" starts one byte before its first "\n").
  while (size - pos >= 2) {
    const void* hit = std::memchr(data + scan, '\n', size - scan);
    if (!hit) break;
    const size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - data);
    size_t end = 0, terminator = 0;
    if (nl + 1 < size && data[nl + 1] == '\n') {
      end = nl;
      terminator = 2;
    } else if (nl > pos && data[nl - 1] == '\r' && nl + 2 < size && data[nl + 1] == '\r' && data[nl + 2] == '\n') {
      end = nl - 1;
      terminator = 4;
    } else {
      line_ends.push_back(nl);
      scan = nl + 1;
      continue;
    }
    size_t start = pos;
    for (size_t line_end : line_ends) {
      push_event_line(std::string_view(data + start, line_end - start), out);
      start = line_end + 1;
    }
    push_event_line(std::string_view(data + start, end - start), out);
    line_ends.clear();
    // Room at once for the rest of the buffer in events like the first
    // (bounded: a short first event says little about the rest).
    if (pos == 0) out.reserve(std::min<size_t>(out.size() * (size / (end + terminator)), 256));
    pos = end + terminator;
    scan = pos;
  }
  pending.erase(0, pos);
  return out;
}

std::vector<std::string> split_remaining_lines(std::string& pending) {
  auto text = base::text::decode_lossy(pending);
  pending.clear();
  return base::text::lines(text);
}

// ---- Reading ----

std::expected<std::unique_ptr<net::http::Response>, LlmError> check_response(
    std::unique_ptr<net::http::Response> response) {
  uint16_t status = response->status();
  if (status >= 200 && status <= 299) return response;
  auto body = response->read_all(kErrorBodyBytes);
  std::string text = body ? base::text::decode_lossy(*body) : std::string();
  return std::unexpected(error_from_status(status, base::text::truncate_code_points(text, kErrorTextChars)));
}

std::expected<void, LlmError> read_lines(net::http::Response& response, const LineSplitter& splitter,
                                         const LineHandler& on_line, const base::CancellationToken& token,
                                         const std::optional<ByteLimit>& limit) {
  auto handle = [&](const std::vector<std::string>& lines) -> std::expected<void, LlmError> {
    for (const auto& line : lines)
      if (auto r = on_line(line); !r) return r;
    return {};
  };
  std::string pending;
  size_t received = 0;
  while (true) {
    auto chunk = response.read_chunk();
    if (!chunk) return std::unexpected(LlmError::net(chunk.error()));
    if (chunk->empty()) break;
    received += chunk->size();
    if (limit && received > limit->bytes) return std::unexpected(limit->error);
    pending += *chunk;
    if (auto r = handle(splitter(pending)); !r) return r;
    if (token.is_cancelled())
      return std::unexpected(LlmError::net({net::http::Error::Kind::Cancelled, "request cancelled"}));
  }
  return handle(split_remaining_lines(pending));
}

ChatResult read_stream(net::http::Response& response, const LineSplitter& splitter, const LineParser& parser,
                       const OnDelta& on_delta, const base::CancellationToken& token) {
  StreamState state;
  auto done = read_lines(
      response, splitter,
      [&](const std::string& line) -> std::expected<void, LlmError> {
        auto event = parser(line);
        if (!event) return std::unexpected(event.error());
        state.apply(*event, on_delta, token);
        return {};
      },
      token);
  if (!done) return std::unexpected(done.error());
  return state.finish();
}

ChatResult stream_sse_turn(const net::http::Client& client, const net::http::Request& request,
                           const LineParser& parser, const OnDelta& on_delta, const base::CancellationToken& token) {
  auto sent = client.send(request, token);
  if (!sent) return std::unexpected(LlmError::net(sent.error()));
  auto checked = check_response(std::move(*sent));
  if (!checked) return std::unexpected(checked.error());
  return read_stream(**checked, split_sse_events, parser, on_delta, token);
}

ValidateResult probe(const net::http::Client& client, const net::http::Request& request,
                     const base::CancellationToken& token) {
  auto sent = client.send(request, token);
  if (!sent) return std::unexpected(LlmError::net(sent.error()));
  auto checked = check_response(std::move(*sent));
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::string idempotency_key() {
  std::string id = base::crypto::uuid_v4();
  std::erase(id, '-');
  return id;
}

std::optional<std::string> sse_data_payload(const std::string& line) {
  if (!std::string_view(line).starts_with("data:")) return std::nullopt;
  return base::text::trim_start(std::string_view(line).substr(5));
}

}  // namespace nelvo::llm
