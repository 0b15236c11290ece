#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace nelvo::base::text {
namespace {

// Decodes the code point at `i`; negative for an invalid sequence (i advanced past it).
UChar32 next(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

char32_t next_code_point(std::string_view s, size_t& i) {
  auto at = static_cast<int32_t>(i);
  UChar32 c = next(s, at);
  i = static_cast<size_t>(at);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto size = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < size) {
    // ASCII, most of any text, needs no decoding: eight bytes at a time.
    if (i + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c < 0) return false;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  while (i < static_cast<int32_t>(bytes.size())) {
    int32_t start = i;
    UChar32 c = next(bytes, i);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

size_t code_point_count(std::string_view s) {
  size_t n = 0;
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    next(s, i);
    ++n;
  }
  return n;
}

std::string code_point_slice(std::string_view s, size_t start, size_t count) {
  int32_t i = 0;
  const auto size = static_cast<int32_t>(s.size());
  for (size_t k = 0; k < start && i < size; ++k) next(s, i);
  int32_t from = i;
  for (size_t k = 0; k < count && i < size; ++k) next(s, i);
  return std::string(s.substr(static_cast<size_t>(from), static_cast<size_t>(i - from)));
}

std::string truncate_code_points(std::string_view s, size_t max_code_points) {
  return code_point_slice(s, 0, max_code_points);
}

std::string trim_start(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    int32_t at = i;
    UChar32 c = next(s, i);
    if (c < 0 || !is_white(c)) return std::string(s.substr(static_cast<size_t>(at)));
  }
  return {};
}

std::string trim_end(std::string_view s) {
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    if (c < 0 || !is_white(c)) break;
    end = i;
  }
  return std::string(s.substr(0, static_cast<size_t>(end)));
}

std::string trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

size_t utf8_boundary(std::string_view s, size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  size_t cut = max_bytes;
  // Step back over continuation bytes to the lead byte of the split character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace nelvo::base::text
