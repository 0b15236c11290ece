#include "commands/connections/probe.hpp"

#include "base/text.hpp"
#include "llm/compat.hpp"
#include "llm/connection.hpp"
#include "llm/connection_urls.hpp"
#include "llm/model_list.hpp"
#include "llm/system_one.hpp"

namespace nelvo::commands::connections {
namespace {

using nlohmann::json;

constexpr const char* kNoValidReply = "接口没有返回符合此协议的有效响应。";
constexpr int kAnthropicMaxTokens = 8;

// What one probe found, written key by key in ascending byte order.
struct ProbeRecord {
  std::string api_mode;
  std::string endpoint;
  std::string model;
  bool ok = false;
  std::optional<std::string> message;
  std::optional<std::string> error;
  int64_t ms = 0;
  // Absent before a request was sent; null after a transport failure.
  std::optional<std::optional<uint16_t>> status;

  Json to_json() const {
    Json out = Json::object();
    out["api_mode"] = api_mode;
    out["endpoint"] = endpoint;
    if (error) out["error"] = *error;
    if (message) out["message"] = *message;
    out["model"] = model;
    out["ms"] = ms;
    out["ok"] = ok;
    if (status) out["status"] = *status ? Json(**status) : Json(nullptr);
    return out;
  }
};

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool non_blank(const json* value) {
  return value && value->is_string() && !base::text::is_blank(value->get_ref<const std::string&>());
}

// True when some object element of `array` passes `check`.
template <class Check>
bool any_object(const json* array, Check check) {
  if (!array || !array->is_array()) return false;
  for (const auto& element : *array) {
    if (element.is_object() && check(element)) return true;
  }
  return false;
}

bool reply_has_text(const std::string& protocol, const json& reply) {
  if (protocol == "chat") return chat_choices_have_text(reply);
  if (protocol == "responses") return non_blank(member(reply, "output_text")) || responses_output_has_text(reply);
  if (protocol == "anthropic") return anthropic_content_has_text(reply);
  if (protocol == "gemini") return gemini_candidates_have_text(reply);
  return false;
}

// The endpoint a record names when the protocol's base URL cannot be resolved.
std::string raw_endpoint(const CompatProfile& connection, const std::string& protocol) {
  auto it = connection.endpoints.find(protocol);
  return it == connection.endpoints.end() ? connection.base_url : it->second;
}

void classify_send_failure(const llm::connection::SniffError& failure, ProbeRecord& record) {
  using Kind = llm::connection::SniffError::Kind;
  switch (failure.kind) {
    case Kind::Transport:
      record.error = failure.transport.kind == net::http::Error::Kind::Timeout ? "请求超时。" : "无法连接到此协议接口。";
      record.status.emplace();  // null: no answer came
      return;
    case Kind::HtmlPage:
      record.error = "接口返回了 HTML 网页，请检查 API 根地址。";
      record.status = uint16_t{200};
      return;
    case Kind::Llm:
      record.error = "接口返回 HTTP " + std::to_string(failure.status) + "。";
      record.status = failure.status;
      return;
  }
}

}  // namespace

Json probe_body(const std::string& protocol, const std::string& model) {
  const Json user_turn = Json::array({Json{{"role", "user"}, {"content", kProbePrompt}}});
  Json body = Json::object();
  if (protocol == "gemini") {
    body["contents"] = Json::array({Json{{"parts", Json::array({Json{{"text", kProbePrompt}}})}}});
    return body;
  }
  body["model"] = model;
  if (protocol == "anthropic") {
    body["max_tokens"] = kAnthropicMaxTokens;
    body["messages"] = user_turn;
    return body;
  }
  body["stream"] = false;
  if (protocol == "responses") {
    body["input"] = kProbePrompt;
  } else {
    body["messages"] = user_turn;
  }
  return body;
}

bool content_has_text(const json& content) {
  if (non_blank(&content)) return true;
  return any_object(&content, [](const json& part) {
    const json* type = member(part, "type");
    return (is_text(type, "text") || is_text(type, "output_text")) && non_blank(member(part, "text"));
  });
}

bool chat_choices_have_text(const json& reply) {
  return any_object(member(reply, "choices"), [](const json& choice) {
    for (const char* key : {"message", "delta"}) {
      const json* part = member(choice, key);
      if (part && part->is_object()) {
        const json* content = member(*part, "content");
        if (content && content_has_text(*content)) return true;
      }
    }
    return false;
  });
}

bool responses_output_has_text(const json& reply) {
  return any_object(member(reply, "output"), [](const json& item) {
    const json* content = member(item, "content");
    return is_text(member(item, "type"), "message") && content && content_has_text(*content);
  });
}

bool anthropic_content_has_text(const json& reply) {
  return any_object(member(reply, "content"), [](const json& block) {
    return is_text(member(block, "type"), "text") && non_blank(member(block, "text"));
  });
}

bool gemini_candidates_have_text(const json& reply) {
  return any_object(member(reply, "candidates"), [](const json& candidate) {
    const json* content = member(candidate, "content");
    return content && any_object(member(*content, "parts"), [](const json& part) { return non_blank(member(part, "text")); });
  });
}

Json probe_protocol(const CompatProfile& connection, const std::string& model, const std::string& protocol,
                    const std::optional<std::string>& key, const ProbeLimits& limits,
                    const base::CancellationToken& token) {
  ProbeRecord record;
  record.api_mode = protocol;
  record.model = model;
  auto base = llm::connection_urls::protocol_base_url(connection, protocol);
  if (!base) {
    record.endpoint = raw_endpoint(connection, protocol);
    record.error = base.error();
    return record.to_json();
  }
  record.endpoint = *base;
  const auto start = std::chrono::steady_clock::now();

  if (protocol == "system_one") {
    auto tested = llm::system_one::test_decision(*base, model, key, connection.headers, token, limits.request);
    record.ms = elapsed_ms(start);
    record.ok = tested.has_value();
    if (tested) {
      record.message = "Dadiru Zuv 决策接口返回了有效结果。";
    } else {
      record.error = tested.error();
    }
    return record.to_json();
  }

  auto urls = llm::connection_urls::compat_endpoint_urls(*base, protocol, model, false);
  if (!urls) {
    record.error = urls.error();
    return record.to_json();
  }
  auto headers = llm::connection_headers(protocol, key, connection.headers);
  if (!headers) {
    record.error = headers.error();
    return record.to_json();
  }
  auto client = llm::build_connection_client(*headers);
  if (!client) {
    record.error = client.error();
    return record.to_json();
  }

  const std::string body = probe_body(protocol, model).dump(-1, ' ', false, Json::error_handler_t::replace);
  auto post = [&](const std::string& url) {
    net::http::Request request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.timeout = limits.request;
    return llm::connection::sniff_html_response(**client, request, token);
  };
  auto response = post(urls->primary);
  if (!response && urls->fallback && llm::compat::is_route_unsupported(response.error())) {
    response = post(*urls->fallback);
  }
  record.ms = elapsed_ms(start);  // the body read is not part of the answer time
  if (!response) {
    classify_send_failure(response.error(), record);
    return record.to_json();
  }
  record.status = (*response)->status();
  auto reply_bytes = read_capped_body(**response, kProbeReplyLimit, "模型响应过大，无法检测。");
  if (!reply_bytes) {
    record.error = reply_bytes.error();
    return record.to_json();
  }
  auto reply = llm::read_json_document(*reply_bytes);
  // Any top-level `error` member fails the probe, null and false included.
  if (!reply || (reply->is_object() && reply->contains("error")) || !reply_has_text(protocol, *reply)) {
    record.error = kNoValidReply;
    return record.to_json();
  }
  record.ok = true;
  record.message = "协议请求成功。";
  return record.to_json();
}

}  // namespace nelvo::commands::connections
