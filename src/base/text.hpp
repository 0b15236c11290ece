#pragma once
// UTF-8 text helpers (ICU underneath).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::base::text {

bool is_valid_utf8(std::string_view s);
// Decodes the code point starting at byte `i` and moves `i` past it; an
// invalid sequence gives U+FFFD and is passed over as one maximal invalid subpart.
char32_t next_code_point(std::string_view s, size_t& i);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string decode_lossy(std::string_view bytes);
// Number of code points of valid UTF-8.
size_t code_point_count(std::string_view s);
// The code points [start, start + count) of valid UTF-8 (clamped to the end).
std::string code_point_slice(std::string_view s, size_t start, size_t count = std::string::npos);
// At most `max_code_points` leading code points.
std::string truncate_code_points(std::string_view s, size_t max_code_points);
// Trims Unicode White_Space at both ends (or one).
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);
bool is_blank(std::string_view s);
// Full Unicode lower-casing (language-neutral); ASCII-only variant beside it.
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);
// Splits at "\n", dropping one "\r" before it; a final empty line is not returned.
std::vector<std::string> lines(std::string_view s);
// Length of the longest prefix of `s` (at most `max_bytes`) that ends on a
// code-point boundary; for cutting byte buffers without splitting a character.
size_t utf8_boundary(std::string_view s, size_t max_bytes);

}  // namespace nelvo::base::text
