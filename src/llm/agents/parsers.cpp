#include "llm/agents/parsers.hpp"

#include "base/json_read.hpp"
#include "llm/agents/table.hpp"

namespace nelvo::llm::agents {
namespace {

using json = nlohmann::json;

// Nesting deeper than this is treated like any other line that is not JSON.
constexpr size_t kMaxDepth = 128;

std::optional<json> parse_line(std::string_view line) {
  size_t depth = 0;
  bool too_deep = false;
  json::parser_callback_t limit = [&](int, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
      if (++depth > kMaxDepth) too_deep = true;
    } else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) {
      --depth;
    }
    return !too_deep;
  };
  json value = json::parse(line.begin(), line.end(), limit, false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

using base::json_read::member;
using base::json_read::non_negative_member;  // token counts: any integer that is not negative
using base::json_read::object_member;
using base::json_read::string_member;
// "outer"."inner" as a text.
std::optional<std::string> nested_text(const json& v, std::string_view outer, std::string_view inner) {
  return base::json_read::as_string(base::json_read::member_path(v, {outer, inner}));
}

StreamEvent text_event(std::optional<std::string> text) {
  StreamEvent e;
  e.text = std::move(text);
  return e;
}
StreamEvent usage_event(std::optional<uint64_t> in, std::optional<uint64_t> out) {
  StreamEvent e;
  e.usage_input = in;
  e.usage_output = out;
  return e;
}

// The parsed object and its text "type"; nothing for any other line.
struct Typed {
  json value;
  std::string type;
};
std::optional<Typed> typed_line(std::string_view line) {
  auto v = parse_line(line);
  if (!v) return std::nullopt;
  auto type = string_member(*v, "type");
  if (!type) return std::nullopt;
  return Typed{std::move(*v), std::move(*type)};
}

// "error"."message", else top-level "message", else the fallback.
LlmError error_message(const json& v, std::string_view fallback) {
  if (auto m = nested_text(v, "error", "message")) return LlmError::cli(*m);
  if (auto m = string_member(v, "message")) return LlmError::cli(*m);
  return LlmError::cli(std::string(fallback));
}

template <class State, LineEvents (*Fn)(State&, std::string_view)>
class StatefulParser : public OutputParser {
 public:
  LineEvents feed(std::string_view line) override { return Fn(state_, line); }

 private:
  State state_;
};

template <LineEvents (*Fn)(std::string_view)>
class StatelessParser : public OutputParser {
 public:
  LineEvents feed(std::string_view line) override { return Fn(line); }
};

}  // namespace

std::optional<uint64_t> message_input_tokens(std::optional<uint64_t> found, const json& object) {
  if (found) return found;
  const json* usage = object_member(object, "usage");
  return usage ? non_negative_member(*usage, "input_tokens") : std::nullopt;
}

std::optional<uint64_t> message_output_tokens(std::optional<uint64_t> found, const json& object) {
  if (found) return found;
  const json* usage = object_member(object, "usage");
  return usage ? non_negative_member(*usage, "output_tokens") : std::nullopt;
}

std::string collect_text_parts(const json& array) {
  std::string out;
  if (!array.is_array()) return out;
  for (const auto& el : array) {
    if (string_member(el, "type") != "text") continue;
    if (auto t = string_member(el, "text")) out += *t;
  }
  return out;
}

LineEvents parse_pi_line(TextSeen& state, std::string_view line) {
  auto t = typed_line(line);
  std::vector<StreamEvent> events;
  if (!t) return events;
  const json& v = t->value;
  if (t->type == "message_update") {
    const json* ev = object_member(v, "assistantMessageEvent");
    if (ev && string_member(*ev, "type") == "text_delta") {
      auto delta = string_member(*ev, "delta");
      if (delta && !delta->empty()) {
        state.text_seen = true;
        events.push_back(text_event(std::move(delta)));
      }
    }
  } else if (t->type == "message_end") {
    const json* msg = object_member(v, "message");
    if (!msg || string_member(*msg, "role") != "assistant") return events;
    const json* usage = object_member(*msg, "usage");
    std::optional<uint64_t> in, out;
    if (usage) {
      in = non_negative_member(*usage, "input");
      if (!in) in = non_negative_member(*usage, "input_tokens");
      out = non_negative_member(*usage, "output");
      if (!out) out = non_negative_member(*usage, "output_tokens");
    }
    if (!state.text_seen) {
      const json* content = member(*msg, "content");
      std::string text = content ? collect_text_parts(*content) : std::string();
      if (!text.empty()) {
        state.text_seen = true;
        events.push_back(text_event(std::move(text)));
      }
    }
    if (in || out) events.push_back(usage_event(in, out));
  } else if (t->type == "error") {
    return std::unexpected(error_message(v, "pi error"));
  }
  return events;
}

LineEvents parse_gemini_line(TextSeen& state, std::string_view line) {
  auto v = parse_line(line);
  std::vector<StreamEvent> events;
  if (!v) return events;
  auto type = string_member(*v, "type");
  if (type == "error" || string_member(*v, "severity") == "error") {
    if (auto m = nested_text(*v, "error", "message")) return std::unexpected(LlmError::cli(*m));
    if (auto m = string_member(*v, "message")) return std::unexpected(LlmError::cli(*m));
    if (auto m = string_member(*v, "content")) return std::unexpected(LlmError::cli(*m));
    return std::unexpected(LlmError::cli("gemini error"));
  }
  if (type == "message") {
    if (string_member(*v, "role") != "assistant") return events;
    const json* delta = member(*v, "delta");
    if (delta && *delta == true) {
      state.text_seen = true;
      events.push_back(text_event(string_member(*v, "content")));
    } else if (!state.text_seen) {
      events.push_back(text_event(string_member(*v, "content")));
    }
  } else if (type == "result") {
    if (string_member(*v, "status") == "error") {
      auto m = nested_text(*v, "error", "message");
      return std::unexpected(LlmError::cli(m ? *m : "gemini error"));
    }
    const json* stats = object_member(*v, "stats");
    events.push_back(usage_event(stats ? non_negative_member(*stats, "input_tokens") : std::nullopt,
                                 stats ? non_negative_member(*stats, "output_tokens") : std::nullopt));
  }
  return events;
}

LineEvents parse_opencode_line(OpencodeState& state, std::string_view line) {
  auto t = typed_line(line);
  std::vector<StreamEvent> events;
  if (!t) return events;
  const json& v = t->value;
  if (t->type == "text") {
    std::string id = nested_text(v, "part", "id").value_or("");
    std::string full = nested_text(v, "part", "text").value_or("");
    std::string piece = full;
    auto it = state.part_texts.find(id);
    if (it != state.part_texts.end() && full.starts_with(it->second)) piece = full.substr(it->second.size());
    state.part_texts[id] = std::move(full);
    if (!piece.empty()) events.push_back(text_event(std::move(piece)));
  } else if (t->type == "error") {
    const json* error = object_member(v, "error");
    if (error) {
      if (auto m = nested_text(*error, "data", "message")) return std::unexpected(LlmError::cli(*m));
      if (auto m = string_member(*error, "name")) return std::unexpected(LlmError::cli(*m));
    }
    return std::unexpected(LlmError::cli("opencode error"));
  }
  return events;
}

LineEvents parse_codex_line(std::string_view line) {
  auto t = typed_line(line);
  std::vector<StreamEvent> events;
  if (!t) return events;
  const json& v = t->value;
  if (t->type == "item.completed") {
    const json* item = object_member(v, "item");
    if (item && string_member(*item, "type") == "agent_message") events.push_back(text_event(string_member(*item, "text")));
  } else if (t->type == "turn.completed") {
    events.push_back(usage_event(message_input_tokens(std::nullopt, v), message_output_tokens(std::nullopt, v)));
  } else if (t->type == "error" || t->type == "turn.failed") {
    return std::unexpected(error_message(v, "codex turn failed"));
  }
  return events;
}

LineEvents parse_claude_line(TextSeen& state, std::string_view line) {
  auto t = typed_line(line);
  std::vector<StreamEvent> events;
  if (!t) return events;
  const json& v = t->value;
  if (t->type == "stream_event") {
    const json* ev = object_member(v, "event");
    const json* delta = ev ? object_member(*ev, "delta") : nullptr;
    auto text = delta ? string_member(*delta, "text") : std::nullopt;
    if (text && !text->empty()) {
      state.text_seen = true;
      events.push_back(text_event(std::move(text)));
    }
  } else if (t->type == "result") {
    const json* is_error = member(v, "is_error");
    if (is_error && *is_error == true) {
      const std::string primary = string_member(v, "result").value_or("agent error");
      return std::unexpected(classify_agent_failure(false, 0, primary, "", agent_specs()[0]));
    }
    auto in = message_input_tokens(std::nullopt, v);
    auto out = message_output_tokens(std::nullopt, v);
    if (!state.text_seen) {
      auto result = string_member(v, "result");
      if (result && !result->empty()) events.push_back(text_event(std::move(result)));
    }
    if (in || out) events.push_back(usage_event(in, out));
  }
  return events;
}

LineEvents plain_text_parser(std::string_view line) {
  std::vector<StreamEvent> events;
  events.push_back(text_event(std::string(line) + "\n"));
  return events;
}

std::unique_ptr<OutputParser> output_parser_for(std::string_view program) {
  if (program == "pi") return std::make_unique<StatefulParser<TextSeen, parse_pi_line>>();
  if (program == "gemini") return std::make_unique<StatefulParser<TextSeen, parse_gemini_line>>();
  if (program == "opencode") return std::make_unique<StatefulParser<OpencodeState, parse_opencode_line>>();
  if (program == "codex") return std::make_unique<StatelessParser<parse_codex_line>>();
  if (program == "claude") return std::make_unique<StatefulParser<TextSeen, parse_claude_line>>();
  return std::make_unique<StatelessParser<plain_text_parser>>();
}

}  // namespace nelvo::llm::agents
