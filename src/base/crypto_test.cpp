#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/compress.hpp"

namespace nelvo::base {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(crypto::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  crypto::Hasher h(crypto::Hasher::Kind::Sha256);
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), crypto::sha256_hex("abc"));
}

TEST(Crypto, Base64Table) {
  struct Case {
    std::string plain;
    std::string encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.plain), c.encoded);
    EXPECT_EQ(crypto::base64_decode(c.encoded), c.plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="}) EXPECT_FALSE(crypto::base64_decode(bad)) << bad;
}

// Pieces of any size give the one-shot text; a group may span three pieces.
TEST(Crypto, Base64WriterMatchesOneShot) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 37 % 256);
  for (size_t piece : {1, 2, 3, 4, 5, 7, 16'384, 1000}) {
    std::string out = "head:";
    crypto::Base64Writer writer(out);
    for (size_t at = 0; at < data.size(); at += piece) writer.write(std::string_view(data).substr(at, piece));
    writer.write("");
    writer.finish();
    EXPECT_EQ(out, "head:" + crypto::base64_encode(data)) << piece;
  }
  for (size_t n : {0, 1, 2, 3, 4}) EXPECT_EQ(crypto::base64_encode(data.substr(0, n)).size(), crypto::base64_length(n));
}

TEST(Crypto, RandomAndUuid) {
  EXPECT_EQ(crypto::random_hex(16).size(), 32u);
  std::set<std::string> ids;
  auto shape_ok = [](const std::string& id) {
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return true;
  };
  for (int i = 0; i < 100; ++i) {
    auto id = crypto::uuid_v4();
    EXPECT_TRUE(shape_ok(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(Compress, RoundTripsAndRejectsDamage) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "line " + std::to_string(i) + "\n";
  auto gz = compress::gzip(data);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), data.size());
  EXPECT_EQ(compress::gunzip(*gz), data);
  EXPECT_FALSE(compress::gunzip(gz->substr(0, gz->size() / 2)));
  EXPECT_FALSE(compress::gunzip("not gzip"));
  auto br = compress::brotli_compress(data);
  ASSERT_TRUE(br);
  EXPECT_EQ(compress::brotli_decompress(*br), data);
  EXPECT_FALSE(compress::brotli_decompress(br->substr(0, br->size() / 2)));
  EXPECT_EQ(compress::brotli_decompress(*compress::brotli_compress("")), "");
}

}  // namespace
}  // namespace nelvo::base
