// The TLS, HTTP, speech and sound libraries are not linked: each of their
// functions loads its library on its first call (tools/lazy_libraries).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

bool mapped(const std::string& soname) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("/" + soname) != std::string::npos;
}

TEST(LazyLibraries, ALibraryLoadsOnTheFirstCallOfOneOfItsFunctions) {
  ASSERT_FALSE(mapped("libcurl.so.4"));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_STRNE(info->version, "");
  EXPECT_TRUE(mapped("libcurl.so.4"));
  EXPECT_EQ(curl_version_info(CURLVERSION_NOW), info);  // later calls go straight to it
}

TEST(LazyLibraries, TheFirstCallKeepsEveryArgument) {
  // Integer registers, the stack, vector registers and the variadic count.
  char out[128];
  int n = BIO_snprintf(out, sizeof out, "%d %s %.3f %ld %.1f %c %d %.2f %d", 1, "two", 3.25, 4L, 5.5, 'x', 7, 8.75, 9);
  EXPECT_STREQ(out, "1 two 3.250 4 5.5 x 7 8.75 9");
  EXPECT_EQ(n, 28);
}

}  // namespace
