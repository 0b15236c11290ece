#include "sys/fake/fake_data_protection.hpp"

#include "base/crypto.hpp"
#include "sys/linux/data_protection.hpp"

namespace nelvo::sys::fake {
namespace {
std::string user_key(const std::string& user) {
  auto digest = base::crypto::sha256("fake data protection\n" + user);
  return std::string(digest.begin(), digest.end());
}
}  // namespace

base::Result<std::string> FakeDataProtection::protect(std::string_view plain) {
  if (fail_protect) return base::err("protection failed");
  return linux_impl::seal_with_key(user_key(user_), plain);
}

base::Result<std::string> FakeDataProtection::unprotect(std::string_view sealed) {
  if (fail_unprotect) return base::err("unprotection failed");
  return linux_impl::open_with_key(user_key(user_), sealed);
}

}  // namespace nelvo::sys::fake
