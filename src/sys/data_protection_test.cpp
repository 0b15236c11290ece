#include "sys/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "support/child.hpp"
#include "sys/fake/fake_data_protection.hpp"
#include "sys/linux/data_protection.hpp"

namespace nelvo::sys {
namespace {
using linux_impl::SodiumDataProtection;

TEST(DataProtection, KeyFileRoundTripAndPrivateMode) {
  testing::TempDir dir;
  auto key_file = dir / "conf" / "protection.key";
  SodiumDataProtection a(key_file, false);
  auto sealed = a.protect("{\"token\":\"secret\"}");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh instance (a new process) reads the same key back.
  SodiumDataProtection b(key_file, false);
  auto plain = b.unprotect(*sealed);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "{\"token\":\"secret\"}");
  // Two seals of the same text differ (fresh nonce).
  EXPECT_NE(*a.protect("x"), *a.protect("x"));
}

TEST(DataProtection, OtherUserAndDamagedBytesFail) {
  testing::TempDir dir;
  SodiumDataProtection mine(dir / "me.key", false);
  SodiumDataProtection theirs(dir / "them.key", false);
  auto sealed = *mine.protect("hello");
  EXPECT_FALSE(theirs.unprotect(sealed));
  std::string damaged = sealed;
  damaged[damaged.size() - 1] ^= 1;
  EXPECT_FALSE(mine.unprotect(damaged));
  EXPECT_FALSE(mine.unprotect(""));
  EXPECT_FALSE(mine.unprotect(sealed.substr(0, 10)));
  EXPECT_EQ(*mine.unprotect(*mine.protect("")), "");
}

TEST(DataProtection, DamagedKeyFileAndUnusableFolderFail) {
  testing::TempDir dir;
  ASSERT_TRUE(base::write_atomic(dir / "bad.key", "not a key", 0600));
  SodiumDataProtection bad(dir / "bad.key", false);
  EXPECT_FALSE(bad.protect("x"));
  SodiumDataProtection none("", false);
  EXPECT_FALSE(none.protect("x"));
}

TEST(DataProtection, FakeIsKeyedPerUser) {
  fake::FakeDataProtection alice("alice"), bob("bob"), alice_again("alice");
  auto sealed = *alice.protect("payload");
  EXPECT_EQ(*alice_again.unprotect(sealed), "payload");
  EXPECT_FALSE(bob.unprotect(sealed));
  sealed[0] ^= 0x40;
  EXPECT_FALSE(alice.unprotect(sealed));
  alice.fail_protect = true;
  EXPECT_FALSE(alice.protect("payload"));
}

}  // namespace
}  // namespace nelvo::sys

namespace nelvo::sys {
namespace {

// Without a reachable Secret Service the key goes to the user's config folder.
TEST(DataProtection, SystemFallsBackToKeyFile) {
  testing::TempDir home;
  testing::ScopedEnv h("HOME", home.path());
  testing::ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus");
  auto sealed = system_data_protection().protect("x");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*system_data_protection().unprotect(*sealed), "x");
  auto key = home / ".config/orlendo/protection.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace nelvo::sys

#include "support/secret_service.hpp"

namespace nelvo::sys {
namespace {

// With a Secret Service the key lives there, not in a file, and survives a new process.
TEST(DataProtection, SecretServiceHoldsTheKey) {
  testing::TempDir dir;
  testing::FakeSecretService service;
  auto key_file = dir / "protection.key";
  // GDBus's worker thread does not survive a fork, so "a new process" is a new instance here.
  auto sealed = SodiumDataProtection(key_file, true).protect("secret");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_FALSE(std::filesystem::exists(key_file));
  auto items = service.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes.at("purpose"), "user-key");
  EXPECT_EQ(items[0].secret.size(), 44u);  // Base64 of 32 bytes

  SodiumDataProtection again(key_file, true);
  auto plain = again.unprotect(*sealed);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "secret");
  EXPECT_EQ(service.items().size(), 1u);
}

// A session bus on which no Secret Service runs is a system without one: the
// key goes to the key file.
TEST(DataProtection, BusWithoutSecretServiceUsesTheKeyFile) {
  testing::TempDir dir;
  auto key_file = dir / "protection.key";
  testing::FakeSecretService bus_only(false);
  auto sealed = SodiumDataProtection(key_file, true).protect("x");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(std::filesystem::exists(key_file));
  EXPECT_EQ(*SodiumDataProtection(key_file, true).unprotect(*sealed), "x");
}

// A key file from a session without a Secret Service moves into it, so old
// data stays readable; the file goes once the service gives the key back. A
// service that refuses the key (locked) leaves the file, which still opens the data.
TEST(DataProtection, KeyFileMovesIntoTheSecretService) {
  testing::TempDir dir;
  auto key_file = dir / "protection.key";
  std::string sealed = *SodiumDataProtection(key_file, false).protect("old");
  std::string key = *base::read_file(key_file);
  testing::FakeSecretService service;

  service.set_locked(true);
  EXPECT_EQ(*SodiumDataProtection(key_file, true).unprotect(sealed), "old");
  EXPECT_TRUE(service.items().empty());
  EXPECT_EQ(*base::read_file(key_file), key);

  service.set_locked(false);
  SodiumDataProtection p(key_file, true);
  EXPECT_EQ(*p.unprotect(sealed), "old");
  ASSERT_EQ(service.items().size(), 1u);
  EXPECT_EQ(service.items()[0].secret, key);
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_EQ(*SodiumDataProtection(key_file, true).unprotect(sealed), "old");
}

// A locked keyring (its unlock prompt dismissed) answers with an error, not
// with absence: no key is made, none is written to a file, and both
// directions fail with a clear text until it is unlocked.
TEST(DataProtection, LockedSecretServiceIsNotAMissingOne) {
  testing::TempDir dir;
  auto key_file = dir / "protection.key";
  testing::FakeSecretService service;
  service.set_locked(true);
  auto first = SodiumDataProtection(key_file, true).protect("x");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("protection key"), std::string::npos) << first.error();
  EXPECT_TRUE(service.items().empty());
  EXPECT_FALSE(std::filesystem::exists(key_file));

  service.set_locked(false);
  auto sealed = SodiumDataProtection(key_file, true).protect("secret");
  ASSERT_TRUE(sealed) << sealed.error();
  auto stored = service.items();
  ASSERT_EQ(stored.size(), 1u);

  service.set_locked(true);
  SodiumDataProtection later(key_file, true);
  auto plain = later.unprotect(*sealed);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the keyring holding the protection key is locked");
  EXPECT_FALSE(later.protect("new"));
  EXPECT_FALSE(std::filesystem::exists(key_file));
  ASSERT_EQ(service.items().size(), 1u);
  EXPECT_EQ(service.items()[0].secret, stored[0].secret);

  service.set_locked(false);
  EXPECT_EQ(*later.unprotect(*sealed), "secret");
}

}  // namespace
}  // namespace nelvo::sys
