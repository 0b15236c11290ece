#include "llm/system_one.hpp"

#include <deque>
#include <initializer_list>
#include <vector>

#include "base/text.hpp"
#include "llm/connection_urls.hpp"
#include "net/url.hpp"

namespace nelvo::llm::system_one {
namespace {

using nlohmann::json;

// Builds the document like the library's own reader, except that a member
// named twice in one object is kept as a discarded value: the reader below
// refuses it where it names that member and ignores it elsewhere.
class RepeatMarkingReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  bool string(string_t& v) { return put(v) != nullptr; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(string_t& k) {
    key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  json* put(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if (auto it = parent.find(key_); it != parent.end()) {
      *it = json(json::value_t::discarded);
      // The repeated value is read through and dropped.
      return &dropped_.emplace_back(std::move(value));
    }
    return &(parent[key_] = std::move(value));
  }
  bool open(json container) {
    json* at = put(std::move(container));
    stack_.push_back(at);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  std::deque<json> dropped_;
  string_t key_;
};

// The named members of a record, from its object form or from its array
// form (exactly that many elements, in order).
std::optional<std::vector<const json*>> members(const json& record, std::initializer_list<const char*> names) {
  std::vector<const json*> out;
  if (record.is_array()) {
    if (record.size() != names.size()) return std::nullopt;
    for (const auto& element : record) out.push_back(&element);
    return out;
  }
  if (!record.is_object()) return std::nullopt;
  for (const char* name : names) {
    auto it = record.find(name);
    if (it == record.end() || it->is_discarded()) return std::nullopt;
    out.push_back(&*it);
  }
  return out;
}

// A decision is tagged by `type`; its array form starts with the tag.
std::optional<double> probability_of(const json& decision) {
  auto parts = members(decision, {"type", "noul"});
  if (!parts) return std::nullopt;
  const json& tag = *(*parts)[0];
  const json& value = *(*parts)[1];
  if (!tag.is_string() || tag.get_ref<const std::string&>() != "noul" || !value.is_number()) return std::nullopt;
  return value.get<double>();
}

constexpr const char* kNoProbability = "服务未返回待测问题的 Dadiru Zuv 决策概率。";

bool vendor_host(std::string_view host) {
  return host.starts_with("ark.") && host.size() > kVendorCloudDomain.size() + 1 &&
         host.ends_with(kVendorCloudDomain) && host[host.size() - kVendorCloudDomain.size() - 1] == '.';
}

}  // namespace

nlohmann::ordered_json decision_body(std::string_view model) {
  nlohmann::ordered_json body;
  body["model"] = base::text::trim(model);
  body["state"] = {{"text", "ping"}};
  nlohmann::ordered_json question;
  question["type"] = "noul";
  question["instructions"] = "Is this a test?";
  body["questions"] = {{"ok", std::move(question)}};
  return body;
}

base::Result<HeaderSet> decision_headers(const std::optional<std::string>& key, const TextMap& headers,
                                         std::string_view host) {
  auto set = connection_headers("system_one", key, headers);
  if (!set) return set;
  // Header names are held in lower case, so a custom one of any casing counts.
  if (vendor_host(host)) set->try_emplace(std::string(kVendorHeader), HeaderValue{"true", false});
  return set;
}

base::Result<std::string> decision_url(std::string_view base_url) {
  if (!connection_urls::is_http_url(base_url)) return base::err("请填写完整的 Dadiru Zuv HTTP 或 HTTPS 地址。");
  auto url = net::parse_url(base::text::trim(base_url));
  if (!url) return base::err("Dadiru Zuv 地址无效。");
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.ends_with("/systemone")) path += "/systemone";
  url->path = std::move(path);
  return url->href();
}

std::optional<double> read_decision_probability(std::string_view body) {
  // The library would skip a byte-order mark; a reply must not carry one.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  RepeatMarkingReader reader;
  if (!json::sax_parse(body, &reader, json::input_format_t::json, true)) return std::nullopt;
  json reply = reader.take();
  auto answers = members(reply, {"answers"});
  if (!answers) return std::nullopt;
  auto ok = members(*(*answers)[0], {"ok"});
  if (!ok) return std::nullopt;
  return probability_of(*(*ok)[0]);
}

base::Result<void> test_decision(std::string_view base_url, std::string_view model,
                                 const std::optional<std::string>& key, const TextMap& headers,
                                 const base::CancellationToken& token, std::chrono::milliseconds time_limit) {
  auto url = decision_url(base_url);
  if (!url) return base::err(url.error());
  if (base::text::trim(model).empty()) return base::err("请填写用于检测的决策模型 ID。");
  auto header_set = decision_headers(key, headers, net::parse_url(*url)->host);
  if (!header_set) return base::err(header_set.error());
  auto client = build_connection_client(*header_set);
  if (!client) return base::err(client.error());

  net::http::Request request;
  request.method = "POST";
  request.url = *url;
  request.body = decision_body(model).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.timeout = time_limit;
  auto response = (*client)->send(request, token);
  if (!response) {
    return base::err(response.error().kind == net::http::Error::Kind::Timeout ? "Dadiru Zuv 检测超时。"
                                                                               : "无法连接 Dadiru Zuv 端点。");
  }
  const uint16_t status = (*response)->status();
  if (status < 200 || status > 299) return base::err("Dadiru Zuv 返回 HTTP " + std::to_string(status) + "。");
  auto body = (*response)->read_all(kReplyLimit + 1);
  if (!body) return base::err("读取决策响应失败。");
  if (body->size() > kReplyLimit) return base::err("Dadiru Zuv 检测响应过大。");
  auto p = read_decision_probability(*body);
  if (!p || !(*p >= 0.0 && *p <= 1.0)) return base::err(kNoProbability);
  return {};
}

}  // namespace nelvo::llm::system_one
