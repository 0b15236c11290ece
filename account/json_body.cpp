#include "account/json_body.hpp"

#include <fmt/format.h>

#include <vector>

namespace nelvo::account {
namespace {

// Builds the value as nlohmann's own parser does (a repeated key keeps its
// last value), refusing a level or a value past the caps.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(size_t max_values) : max_values_(max_values) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json root;

 private:
  // Only the innermost open container grows, so the pointers to the open
  // ones stay valid.
  Json* put(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    if (++values_ > max_values_) return nullptr;
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[std::move(key_)];
    slot = std::move(v);
    return &slot;
  }
  bool open(Json container) {
    if (open_.size() >= kJsonDepth) return false;
    Json* at = put(std::move(container));
    if (!at) return false;
    open_.push_back(at);
    return true;
  }

  size_t max_values_;
  size_t values_ = 0;
  std::vector<Json*> open_;
  string_t key_;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, size_t max_values) {
  Builder builder(max_values);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return std::move(builder.root);
}

std::expected<Json, HttpResponse> json_object_body(const HttpRequest& request) {
  auto body = parse_json(request.body, kJsonValues);
  if (!body || !body->is_object()) return std::unexpected(message_reply(400, "请求内容格式错误"));
  return std::move(*body);
}

std::expected<std::string, HttpResponse> string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected(message_reply(400, fmt::format("请求内容无效：{} 需为文本", name)));
  }
  return it->get<std::string>();
}

}  // namespace nelvo::account
