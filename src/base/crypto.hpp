#pragma once
// Digests, Base64, randomness and UUIDs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::base::crypto {

std::vector<uint8_t> sha1(std::string_view data);
std::vector<uint8_t> sha256(std::string_view data);
std::string sha1_hex(std::string_view data);    // lowercase
std::string sha256_hex(std::string_view data);  // lowercase

// Incremental SHA-1 / SHA-256 for large files and downloads.
class Hasher {
 public:
  enum class Kind { Sha1, Sha256 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view data);
  std::string finish_hex();

 private:
  void* ctx_;
};

std::string hex(const std::vector<uint8_t>& bytes);  // lowercase
std::string base64_encode(std::string_view data);     // standard alphabet, padded, no line breaks
std::optional<std::string> base64_decode(std::string_view text);
// Length of the padded Base64 text of `bytes` bytes.
constexpr size_t base64_length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Base64 of a stream of pieces, appended to `out` as they come: whole 3-byte
// groups go out at once, up to two bytes wait for the next piece. The text is
// the one base64_encode gives for the pieces joined.
class Base64Writer {
 public:
  explicit Base64Writer(std::string& out) : out_(out) {}
  void write(std::string_view bytes);
  // The waiting bytes with padding; nothing may be written afterwards.
  void finish();

 private:
  std::string& out_;
  unsigned char carry_[3] = {0, 0, 0};
  size_t carried_ = 0;
};
std::vector<uint8_t> random_bytes(size_t n);
std::string random_hex(size_t bytes);  // 2 * bytes lowercase digits
std::string uuid_v4();                 // lowercase, hyphenated

}  // namespace nelvo::base::crypto
