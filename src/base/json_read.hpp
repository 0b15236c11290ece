#pragma once
// Typed reads of a parsed JSON document. A read gives nothing when the value
// is not an object, the member is missing or it holds another type; no read
// throws. The two integer rules differ on purpose: wire formats that ask for
// an "unsigned integer" take only what the reader parsed as one (no sign, no
// fraction, no exponent), while token counts of the agent programs take any
// integer that is not negative ("-0" included).
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nelvo::base::json_read {

using Json = nlohmann::json;

// The member itself, of any type.
const Json* member(const Json& value, std::string_view key);
// Members inside members: {"a", "b"} is value.a.b.
const Json* member_path(const Json& value, std::initializer_list<std::string_view> keys);
const Json* object_member(const Json& value, std::string_view key);
const Json* array_member(const Json& value, std::string_view key);

std::optional<std::string> as_string(const Json* value);
std::optional<bool> as_bool(const Json* value);
std::optional<uint64_t> as_unsigned(const Json* value);
std::optional<uint64_t> as_non_negative(const Json* value);

inline std::optional<std::string> string_member(const Json& value, std::string_view key) {
  return as_string(member(value, key));
}
inline std::optional<bool> bool_member(const Json& value, std::string_view key) { return as_bool(member(value, key)); }
inline std::optional<uint64_t> unsigned_member(const Json& value, std::string_view key) {
  return as_unsigned(member(value, key));
}
inline std::optional<uint64_t> non_negative_member(const Json& value, std::string_view key) {
  return as_non_negative(member(value, key));
}

}  // namespace nelvo::base::json_read
