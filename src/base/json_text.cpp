#include "base/json_text.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace nelvo::base::json_text {
namespace {

// Bytes copied as they are: printable ASCII except the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), 0 when
// it is not one: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t sequence_length(const uint8_t* p, const uint8_t* end) {
  const uint8_t lead = p[0];
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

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

// Escapes well-formed UTF-8; false at the first ill-formed sequence.
bool append_well_formed(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end) {
      if (kPlain[*p]) {
        ++p;
      } else if (*p >= 0x80) {
        const size_t n = sequence_length(p, end);
        if (n == 0) return false;
        p += n;
      } else {
        break;
      }
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p < end) append_escape(out, *p++);
  }
  return true;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.push_back('"');
  if (append_well_formed(out, text)) {
    out.push_back('"');
    return;
  }
  // Rare: the library's own replacement rules, byte for byte.
  out.resize(start);
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nelvo::base::json_text
