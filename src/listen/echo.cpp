#include "listen/echo.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <unordered_map>

#include "base/text.hpp"

namespace nelvo::listen {
namespace {

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full lower-case mapping of one character, which may be several.
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return;
  }
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lowered, 8, in, in_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(lowered, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

std::u32string normalize_u32(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    char32_t c = base::text::next_code_point(text, i);
    if (is_alphanumeric(c)) append_lower(out, c);
  }
  return out;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) out.push_back(base::text::next_code_point(text, i));
  return out;
}

uint64_t pair_key(char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

double overlap(std::u32string_view a, std::u32string_view b) {
  if (a.size() < 2) return 0.0;
  std::unordered_map<uint64_t, uint32_t> counts;
  counts.reserve(b.size());
  for (size_t i = 1; i < b.size(); ++i) ++counts[pair_key(b[i - 1], b[i])];
  size_t matches = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    auto it = counts.find(pair_key(a[i - 1], a[i]));
    if (it != counts.end() && it->second > 0) {
      --it->second;
      ++matches;
    }
  }
  return static_cast<double>(matches) / static_cast<double>(a.size() - 1);
}

void prune(EchoHistory& h, std::chrono::steady_clock::time_point now) {
  while (!h.entries.empty()) {
    auto at = h.entries.front().at;
    if (at > now || now - at <= kEchoWindow) break;
    h.entries.pop_front();
  }
}

std::string encode(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string normalize_for_echo(std::string_view text) { return encode(normalize_u32(text)); }

double bigram_overlap(std::string_view a, std::string_view b) { return overlap(decode(a), decode(b)); }

bool echo_step(EchoHistory& h, const stt::TranscriptSegment& segment, std::chrono::steady_clock::time_point now) {
  if (segment.source != 0) {
    if (!segment.is_final) return false;
    std::u32string text = normalize_u32(segment.text);
    if (text.empty()) return false;
    h.entries.push_back({now, std::move(text)});
    prune(h, now);
    return false;
  }
  prune(h, now);
  std::u32string text = normalize_u32(segment.text);
  const size_t n = text.size();
  if (h.entries.empty() || n < kEchoMinChars) return false;
  for (const auto& entry : h.entries) {
    if (overlap(text, entry.text) >= kEchoThreshold) return true;
  }
  for (size_t k = 0; k + 1 < h.entries.size(); ++k) {
    const std::u32string& left = h.entries[k].text;
    const std::u32string& right = h.entries[k + 1].text;
    std::u32string joined = left.substr(left.size() > n ? left.size() - n : 0);
    joined += right.substr(0, n);
    if (overlap(text, joined) >= kEchoThreshold) return true;
  }
  return false;
}

}  // namespace nelvo::listen
