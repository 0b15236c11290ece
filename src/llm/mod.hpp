#pragma once
// The chat-provider interface: messages, replies, token counts and errors, and
// the stream plumbing every HTTP provider shares (status check, line splitters,
// line-by-line reading, tool-call assembly).
//
// Asynchronous operations are blocking calls made on a runtime task: a caller
// runs `stream_chat` inside base::spawn and "drops the future" by cancelling the
// token, after which the exchange is abandoned and `on_delta` is not called
// again. Borrowed arguments must outlive the call.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "net/http.hpp"

namespace nelvo::llm {

using json = nlohmann::json;

enum class ChatRole : uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };
std::string_view role_wire_name(ChatRole role);

struct ToolCall {
  std::string id;
  std::string name;
  json arguments = json::object();
  bool operator==(const ToolCall&) const = default;
};

struct TextPart {
  std::string text;
};
struct ImagePart {
  std::string bytes;  // one JPEG image
};
struct ToolResultPart {
  std::string call_id;
  std::string name;
  std::string content;
  std::optional<std::string> image;  // one JPEG image
  bool is_error = false;
};
using ContentPart = std::variant<TextPart, ImagePart, ToolCall, ToolResultPart>;

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::vector<ContentPart> content;

  static ChatMessage text(ChatRole role, std::string text) { return {role, {TextPart{std::move(text)}}}; }
};

// Whether the model may call the tools a turn offers.
enum class ToolChoice : uint8_t { Auto = 0, None = 1 };

struct ToolDef {
  std::string name;
  std::string description;
  json parameters = json::object();
};

struct TokenUsage {
  std::optional<uint64_t> input;
  std::optional<uint64_t> output;
  bool operator==(const TokenUsage&) const = default;
};
std::string debug_text(const TokenUsage& usage);

// Why the model ended its answer, when its provider said so in known words.
enum class FinishReason : uint8_t { Stop, Length, ContentFilter, ToolCalls };

struct ChatReply {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<TokenUsage> usage;
  std::optional<FinishReason> finish = std::nullopt;
};

// Receives each non-empty piece of answer text, in order, on the driving task.
using OnDelta = std::function<void(std::string_view)>;

struct LlmError {
  enum class Kind : uint8_t { Http, Auth, NoModel, NoEndpoint, MultimodalUnsupported, Cli, Network };
  Kind kind = Kind::Http;
  uint16_t status = 0;       // Http
  std::string message;       // Http message, Cli text
  net::http::Error network;  // Network

  static LlmError http(uint16_t status, std::string message) { return {Kind::Http, status, std::move(message), {}}; }
  static LlmError auth() { return {Kind::Auth, 0, {}, {}}; }
  static LlmError no_model() { return {Kind::NoModel, 0, {}, {}}; }
  static LlmError no_endpoint() { return {Kind::NoEndpoint, 0, {}, {}}; }
  static LlmError multimodal_unsupported() { return {Kind::MultimodalUnsupported, 0, {}, {}}; }
  static LlmError cli(std::string text) { return {Kind::Cli, 0, std::move(text), {}}; }
  static LlmError net(net::http::Error e) { return {Kind::Network, 0, {}, std::move(e)}; }
};

// The display text shown to users.
std::string error_text(const LlmError& error);
std::string debug_text(const LlmError& error);
bool is_image_unsupported(const LlmError& error);

using ChatResult = std::expected<ChatReply, LlmError>;
using ValidateResult = std::expected<void, LlmError>;

// Implementations are immutable after construction and shared between
// concurrent turns behind a shared_ptr.
class ChatProvider {
 public:
  virtual ~ChatProvider() = default;
  virtual ChatResult stream_chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                                 const OnDelta& on_delta,
                                 const base::CancellationToken& token = base::never_cancelled()) const = 0;
  virtual ValidateResult validate(const base::CancellationToken& token = base::never_cancelled()) const = 0;
  // A turn that keeps the tools declared but lets the model call none of them.
  // A protocol without such a switch gets the turn without the tools.
  virtual ChatResult stream_chat_without_calls(const std::vector<ChatMessage>& messages,
                                               const std::vector<ToolDef>& /*tools*/, const OnDelta& on_delta,
                                               const base::CancellationToken& token = base::never_cancelled()) const {
    return stream_chat(messages, {}, on_delta, token);
  }
};

// A protocol with a switch that forbids calls: both turns are one request
// that differs only in that switch.
class ToolChoiceProvider : public ChatProvider {
 public:
  ChatResult stream_chat(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                         const OnDelta& on_delta,
                         const base::CancellationToken& token = base::never_cancelled()) const final {
    return turn(messages, tools, ToolChoice::Auto, on_delta, token);
  }
  ChatResult stream_chat_without_calls(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                                       const OnDelta& on_delta,
                                       const base::CancellationToken& token = base::never_cancelled()) const final {
    return turn(messages, tools, ToolChoice::None, on_delta, token);
  }

 protected:
  virtual ChatResult turn(const std::vector<ChatMessage>& messages, const std::vector<ToolDef>& tools,
                          ToolChoice choice, const OnDelta& on_delta, const base::CancellationToken& token) const = 0;
};

// ---- Stream reading ----

struct ToolCallStart {
  std::string id;
  std::string name;
  size_t index = 0;
};
struct ToolCallArguments {
  std::string text;
  size_t index = 0;
};
struct ToolCallComplete {
  ToolCall call;
};
struct ToolCallFinish {
  size_t index = 0;
};
using ToolCallDelta = std::variant<ToolCallStart, ToolCallArguments, ToolCallComplete, ToolCallFinish>;

struct StreamEvent {
  std::optional<std::string> text;
  std::optional<uint64_t> usage_input;
  std::optional<uint64_t> usage_output;
  std::vector<ToolCallDelta> tool_deltas;
  std::optional<FinishReason> finish = std::nullopt;
};

using LineParser = std::function<std::expected<StreamEvent, LlmError>(const std::string& line)>;
// Takes complete lines off the front of the buffer.
using LineSplitter = std::function<std::vector<std::string>(std::string& pending)>;

class ToolCallAccumulator {
 public:
  void apply(const ToolCallDelta& delta);
  // Finishes every call still open, in index order, and returns all calls.
  std::vector<ToolCall> close();

 private:
  struct OpenCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::vector<std::optional<OpenCall>> slots_;
  std::vector<ToolCall> done_;
};

// What a reader keeps across lines: the answer so far, the latest counts and
// the tool calls being assembled.
class StreamState {
 public:
  // Delivers the event's text (unless cancelled), merges counts and deltas.
  void apply(const StreamEvent& event, const OnDelta& on_delta, const base::CancellationToken& token);
  const std::string& text() const { return text_; }
  ChatReply finish();

 private:
  std::string text_;
  std::optional<uint64_t> input_;
  std::optional<uint64_t> output_;
  std::optional<FinishReason> finish_;
  ToolCallAccumulator tools_;
};

// A provider's word for how an answer ended ("stop", "end_turn", "MAX_TOKENS",
// ...); nothing for words it does not know.
std::optional<FinishReason> finish_reason_from(std::string_view word);

ToolCall finish_tool_call(std::string id, std::string name, std::string_view arguments_text);

LlmError error_from_status(uint16_t status, std::string_view text);
LlmError parse_stream_error(const json& value);
LlmError malformed_stream_error(std::string_view provider, std::string_view error);
// The standard reason phrase of a status, or nothing.
std::optional<std::string_view> reason_phrase(uint16_t status);

// Parses JSON text; the error is the parser's own message.
std::expected<json, std::string> parse_json(std::string_view text);
// Compact JSON text, UTF-8 passed through (invalid sequences replaced).
std::string json_text(const json& value);

std::vector<std::string> split_sse_events(std::string& pending);
std::vector<std::string> split_remaining_lines(std::string& pending);

// A 2xx answer passes; any other status reads the body and fails with
// error_from_status of its first 4096 characters.
std::expected<std::unique_ptr<net::http::Response>, LlmError> check_response(
    std::unique_ptr<net::http::Response> response);

// Reads the body chunk by chunk and hands every line to `on_line` (the rest
// through split_remaining_lines at the end); the first error ends the read. A
// body longer than `limit->bytes` fails with `limit->error`.
using LineHandler = std::function<std::expected<void, LlmError>(const std::string& line)>;
struct ByteLimit {
  size_t bytes;
  LlmError error;
};
std::expected<void, LlmError> read_lines(net::http::Response& response, const LineSplitter& splitter,
                                         const LineHandler& on_line, const base::CancellationToken& token,
                                         const std::optional<ByteLimit>& limit = std::nullopt);

ChatResult read_stream(net::http::Response& response, const LineSplitter& splitter, const LineParser& parser,
                       const OnDelta& on_delta, const base::CancellationToken& token = base::never_cancelled());

// Send, check, then read with split_sse_events: the turn of the SSE providers.
ChatResult stream_sse_turn(const net::http::Client& client, const net::http::Request& request,
                           const LineParser& parser, const OnDelta& on_delta, const base::CancellationToken& token);

// Send and check a probe; the body is not read.
ValidateResult probe(const net::http::Client& client, const net::http::Request& request,
                     const base::CancellationToken& token);

// A fresh v4 UUID as 32 lowercase hex digits, for idempotency-key headers.
std::string idempotency_key();

// The leading white space after "data:" removed; nothing when the line is not a data line.
std::optional<std::string> sse_data_payload(const std::string& line);

}  // namespace nelvo::llm
