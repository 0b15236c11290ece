#pragma once
// Decoding of one command's page arguments by their camelCase keys. Every
// failure carries the text the page receives: "invalid args `key` for command
// `name`: " and the reason.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask/service.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace nelvo::commands::written {
struct RegionRect;
}

namespace nelvo::lib {

using Json = shell::Json;

using ask::AskAttachmentInput;

// Converts a present, non-null value; the error is the reason only.
template <class T>
using Converter = std::function<base::Result<T>(const Json&)>;

class Args {
 public:
  Args(std::string_view command, const shell::InvokeRequest& request) : command_(command), request_(request) {}

  base::Result<std::string> string(std::string_view key) const { return required<std::string>(key, to_string); }
  base::Result<std::optional<std::string>> opt_string(std::string_view key) const {
    return optional<std::string>(key, to_string);
  }
  base::Result<bool> boolean(std::string_view key) const { return required<bool>(key, to_bool); }
  base::Result<std::optional<bool>> opt_boolean(std::string_view key) const { return optional<bool>(key, to_bool); }
  base::Result<double> number(std::string_view key) const { return required<double>(key, to_number); }
  base::Result<std::optional<double>> opt_number(std::string_view key) const { return optional<double>(key, to_number); }
  base::Result<int64_t> integer(std::string_view key) const { return required<int64_t>(key, to_integer); }
  base::Result<std::optional<int64_t>> opt_integer(std::string_view key) const {
    return optional<int64_t>(key, to_integer);
  }
  base::Result<uint64_t> unsigned_int(std::string_view key) const { return required<uint64_t>(key, to_unsigned); }
  base::Result<std::optional<uint64_t>> opt_unsigned(std::string_view key) const {
    return optional<uint64_t>(key, to_unsigned);
  }
  base::Result<std::vector<std::string>> strings(std::string_view key) const {
    return required<std::vector<std::string>>(key, to_strings);
  }
  // Any value; null is a value, only an absent key fails.
  base::Result<Json> json(std::string_view key) const;
  base::Result<std::optional<Json>> opt_json(std::string_view key) const;
  base::Result<std::optional<std::vector<AskAttachmentInput>>> opt_attachments(std::string_view key) const {
    return optional<std::vector<AskAttachmentInput>>(key, to_attachments);
  }

  // For argument types other modules define (profiles, rectangles).
  template <class T>
  base::Result<T> required(std::string_view key, const Converter<T>& convert) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(key, missing_reason(key));
    return converted(key, **found, convert);
  }
  template <class T>
  base::Result<std::optional<T>> optional(std::string_view key, const Converter<T>& convert) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found || (*found)->is_null()) return std::optional<T>{};
    auto v = converted(key, **found, convert);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }

  // The conversions, each giving the reason of a mismatch.
  static base::Result<std::string> to_string(const Json& v);
  static base::Result<bool> to_bool(const Json& v);
  static base::Result<double> to_number(const Json& v);
  // An object with "x", "y", "width" and "height", or an array of those four.
  static base::Result<commands::written::RegionRect> to_region_rect(const Json& v);
  static base::Result<int64_t> to_integer(const Json& v);
  static base::Result<uint64_t> to_unsigned(const Json& v);
  static base::Result<std::vector<std::string>> to_strings(const Json& v);
  static base::Result<std::vector<AskAttachmentInput>> to_attachments(const Json& v);

 private:
  // The value of `key`, nullptr when absent; fails for a bytes body.
  base::Result<const Json*> lookup(std::string_view key) const;
  std::string missing_reason(std::string_view key) const;
  std::unexpected<std::string> fail(std::string_view key, const std::string& reason) const;
  template <class T>
  base::Result<T> converted(std::string_view key, const Json& v, const Converter<T>& convert) const {
    auto out = convert(v);
    if (!out) return fail(key, out.error());
    return out;
  }

  std::string_view command_;
  const shell::InvokeRequest& request_;
};

}  // namespace nelvo::lib
