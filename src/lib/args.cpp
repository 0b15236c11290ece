#include "lib/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "commands/written.hpp"

namespace nelvo::lib {
namespace {

// How a value shows in a mismatch reason: its kind and, for scalars, the value.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<std::string> mismatch(const Json& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

}  // namespace

base::Result<const Json*> Args::lookup(std::string_view key) const {
  if (request_.bytes) {
    return fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 command_, key));
  }
  const Json& body = request_.args;
  if (!body.is_object()) return static_cast<const Json*>(nullptr);
  auto it = body.find(key);
  if (it == body.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

std::string Args::missing_reason(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::unexpected<std::string> Args::fail(std::string_view key, const std::string& reason) const {
  return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

base::Result<Json> Args::json(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(key, missing_reason(key));
  return **found;
}

base::Result<std::optional<Json>> Args::opt_json(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::unexpected(found.error());
  if (!*found || (*found)->is_null()) return std::optional<Json>{};
  return std::optional<Json>(**found);
}

base::Result<std::string> Args::to_string(const Json& v) {
  if (!v.is_string()) return mismatch(v, "a string");
  return v.get<std::string>();
}

base::Result<bool> Args::to_bool(const Json& v) {
  if (!v.is_boolean()) return mismatch(v, "a boolean");
  return v.get<bool>();
}

base::Result<double> Args::to_number(const Json& v) {
  if (!v.is_number()) return mismatch(v, "f64");
  return v.get<double>();
}

base::Result<int64_t> Args::to_integer(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<int64_t>(u);
  }
  return mismatch(v, "i64");
}

base::Result<uint64_t> Args::to_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  return mismatch(v, "u64");
}

base::Result<std::vector<std::string>> Args::to_strings(const Json& v) {
  if (!v.is_array()) return mismatch(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = to_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

base::Result<std::vector<AskAttachmentInput>> Args::to_attachments(const Json& v) {
  if (!v.is_array()) return mismatch(v, "a sequence");
  std::vector<AskAttachmentInput> out;
  for (const auto& item : v) {
    if (!item.is_object()) return mismatch(item, "struct AskAttachmentInput");
    AskAttachmentInput a;
    for (auto [field, target] : {std::pair{"name", &a.name}, std::pair{"jpegBase64", &a.jpeg_base64}}) {
      auto it = item.find(field);
      if (it == item.end()) return std::unexpected(fmt::format("missing field `{}`", field));
      auto s = to_string(*it);
      if (!s) return std::unexpected(s.error());
      *target = std::move(*s);
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<commands::written::RegionRect> Args::to_region_rect(const Json& v) {
  constexpr const char* kFields[] = {"x", "y", "width", "height"};
  double values[4] = {0, 0, 0, 0};
  if (v.is_array()) {
    if (v.size() != 4) {
      return std::unexpected(fmt::format("invalid length {}, expected struct RegionRect with 4 elements", v.size()));
    }
    for (size_t i = 0; i < 4; ++i) {
      auto n = to_number(v[i]);
      if (!n) return std::unexpected(n.error());
      values[i] = *n;
    }
  } else if (v.is_object()) {
    for (size_t i = 0; i < 4; ++i) {
      auto it = v.find(kFields[i]);
      if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
      auto n = to_number(*it);
      if (!n) return std::unexpected(n.error());
      values[i] = *n;
    }
  } else {
    return mismatch(v, "struct RegionRect");
  }
  return commands::written::RegionRect{values[0], values[1], values[2], values[3]};
}

}  // namespace nelvo::lib
