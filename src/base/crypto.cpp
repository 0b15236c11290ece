#include "base/crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>

#include "base/panic.hpp"

namespace nelvo::base::crypto {
namespace {

std::vector<uint8_t> digest(const EVP_MD* md, std::string_view data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) panic("digest failed");
  out.resize(len);
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::vector<uint8_t> sha1(std::string_view data) { return digest(EVP_sha1(), data); }
// On libsodium, which a start has loaded anyway: OpenSSL is loaded on its
// first call, and a start that makes no TLS connection never needs it.
std::vector<uint8_t> sha256(std::string_view data) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) panic("libsodium could not start");
  std::vector<uint8_t> out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}
std::string sha1_hex(std::string_view data) { return hex(sha1(data)); }
std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

Hasher::Hasher(Kind kind) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), kind == Kind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1) {
    panic("digest init failed");
  }
}
Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Hasher::update(std::string_view data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
std::string Hasher::finish_hex() {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  out.resize(len);
  return hex(out);
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {

// Encodes whole groups of 3 bytes (n a multiple of 3) into 4n/3 characters at `out`.
void encode_groups(const unsigned char* in, size_t n, char* out) {
  for (size_t i = 0; i < n; i += 3, out += 4) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
}

// The last 1 or 2 bytes, padded.
void encode_tail(const unsigned char* in, size_t n, std::string& out) {
  if (n == 0) return;
  uint32_t v = uint32_t{in[0]} << 16 | (n == 2 ? uint32_t{in[1]} << 8 : 0);
  out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], n == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
}

void append_groups(std::string& out, const unsigned char* in, size_t n) {
  const size_t at = out.size();
  out.resize(at + n / 3 * 4);
  encode_groups(in, n, out.data() + at);
}

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve(base64_length(data.size()));
  Base64Writer writer(out);
  writer.write(data);
  writer.finish();
  return out;
}

void Base64Writer::write(std::string_view bytes) {
  auto in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  // The group begun by the last piece is completed first.
  while (carried_ > 0 && n > 0) {
    carry_[carried_++] = *in++;
    --n;
    if (carried_ == 3) {
      append_groups(out_, carry_, 3);
      carried_ = 0;
    }
  }
  const size_t whole = n / 3 * 3;
  append_groups(out_, in, whole);
  for (size_t i = whole; i < n; ++i) carry_[carried_++] = in[i];
}

void Base64Writer::finish() {
  encode_tail(carry_, carried_, out_);
  carried_ = 0;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = value(c);
      if (d < 0 || pad) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<char>(v & 255));
  }
  return out;
}

std::vector<uint8_t> random_bytes(size_t n) {
  // The kernel's generator, which OpenSSL's own is seeded from.
  std::vector<uint8_t> out(n);
  for (size_t done = 0; done < n;) {
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) panic("random source failed");
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string random_hex(size_t bytes) { return hex(random_bytes(bytes)); }

std::string uuid_v4() {
  auto b = random_bytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace nelvo::base::crypto
