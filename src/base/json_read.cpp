#include "base/json_read.hpp"

namespace nelvo::base::json_read {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Json* member_path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

const Json* object_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_object() ? m : nullptr;
}

const Json* array_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_array() ? m : nullptr;
}

std::optional<std::string> as_string(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

std::optional<bool> as_bool(const Json* value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<uint64_t> as_unsigned(const Json* value) {
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<uint64_t>();
}

std::optional<uint64_t> as_non_negative(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

}  // namespace nelvo::base::json_read
