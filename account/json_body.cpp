#include "account/json_body.hpp"

#include <fmt/format.h>

namespace nelvo::account {

std::expected<Json, HttpResponse> json_object_body(const HttpRequest& request) {
  auto body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::unexpected(message_reply(400, "请求内容格式错误"));
  return body;
}

std::expected<std::string, HttpResponse> string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected(message_reply(400, fmt::format("请求内容无效：{} 需为文本", name)));
  }
  return it->get<std::string>();
}

}  // namespace nelvo::account
