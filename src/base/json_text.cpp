#include "base/json_text.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace nelvo::base::json_text {
namespace {

// Bytes copied as they are: all but control characters, the quote and the
// backslash (the text is known to be well-formed UTF-8).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x100; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void append_escape(std::string& out, uint8_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  if (!base::text::is_valid_utf8(text)) {
    // Rare: the library's own replacement rules, byte for byte.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && kPlain[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p < end) append_escape(out, *p++);
  }
  out.push_back('"');
}

}  // namespace nelvo::base::json_text
