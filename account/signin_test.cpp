// Sign-in on a team host, with real clients on two loopback addresses: who
// has an account stays unknown (under a full hash gate too), one client
// cannot lock an address's owner out, and look-alike addresses are one key.
#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <cmath>
#include <future>
#include <regex>
#include <thread>

#include "account/passwords.hpp"
#include "base/fs.hpp"
#include "account/users.hpp"
#include "base/log.hpp"
#include "support/team_host.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::RawReply;
using testing::TeamHost;

constexpr const char* kPassword = "signin password 1";
constexpr const char* kWrong = "邮箱或密码错误";
constexpr const char* kHeld = "登录尝试次数过多，请 15 分钟后再试";
constexpr const char* kTrusted = "[registration]\nopen = true\nconfirm = false\n";

// An account with a real password hash, written straight into the database.
std::string seed(TeamHost& host, const std::string& email, const std::string& password_hash, bool pending = false) {
  const std::string id = random_token(16);
  auto made = host.context().store->with([&](base::sqlite::Database& db) {
    return db.run("INSERT INTO accounts (id, email, email_key, password_hash, created_at, pending) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  id, email, address_of(email).key, password_hash, now_seconds(), static_cast<int64_t>(pending));
  });
  if (!made) throw std::runtime_error(made.error());
  return id;
}

std::string hash_of(const std::string& password) { return Passwords().hash(password).value(); }

RawReply login(TeamHost& host, const std::string& from, const std::string& email, const std::string& password) {
  return host.post(from, "/v1/auth/login", Json{{"email", email}, {"password", password}});
}

int retry_after(const RawReply& r) { return r.headers.contains("retry-after") ? std::stoi(r.headers.at("retry-after")) : -1; }

TEST(AccountSignIn, UnknownPendingAndWrongPasswordsAreOneAnswer) {
  TeamHost host(kTrusted);
  const std::string hash = hash_of(kPassword);
  seed(host, "known@example.com", hash);
  seed(host, "pending@example.com", hash, true);
  const struct {
    const char* email;
    const char* password;
  } cases[] = {
      {"known@example.com", "not the password"},
      {"pending@example.com", kPassword},  // a registration still waiting for its code
      {"nobody@example.com", kPassword},
  };
  std::optional<RawReply> first;
  for (const auto& c : cases) {
    const RawReply r = login(host, "127.0.0.1", c.email, c.password);
    EXPECT_EQ(r.status, 401) << c.email;
    EXPECT_EQ(r.message(), kWrong) << c.email;
    if (!first) first = r;
    EXPECT_EQ(r.body, first->body) << c.email;
    EXPECT_EQ(r.headers.contains("retry-after"), false) << c.email;
  }
  EXPECT_EQ(login(host, "127.0.0.1", "known@example.com", kPassword).status, 200);
}

// Ten wrong passwords from one client hold back that client only; the
// owner, from another, signs in.
TEST(AccountSignIn, OneClientCannotLockAnAddressOut) {
  TeamHost host(kTrusted);
  seed(host, "alice@example.com", hash_of(kPassword));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(login(host, "127.0.0.2", "alice@example.com", "guess " + std::to_string(i)).status, 401) << i;
  }
  const RawReply held = login(host, "127.0.0.2", "ALICE@example.com", kPassword);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.message(), kHeld);
  EXPECT_GT(retry_after(held), 0);
  EXPECT_LE(retry_after(held), 15 * 60);
  EXPECT_EQ(login(host, "127.0.0.1", "alice@example.com", kPassword).status, 200);
}

// Beyond 100 wrong passwords in 15 minutes, from any number of clients, an
// address waits: every client is told when to come back, none is locked out
// for good, and no handler sleeps meanwhile.
TEST(AccountSignIn, ManyClientsTogetherOnlyDelayAnAddress) {
  TeamHost host(kTrusted);
  seed(host, "target@example.com", hash_of(kPassword));
  std::vector<std::future<int>> clients;
  for (int c = 0; c < 10; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      const std::string from = "127.0.0." + std::to_string(10 + c);
      // A busy gate (503) is no failed password: that guess is sent again.
      int refused = 0;
      for (int i = 0; i < 100 && refused < 10; ++i) {
        refused += login(host, from, "target@example.com", "guess " + std::to_string(i)).status == 401;
      }
      return refused;
    }));
  }
  int refused = 0;
  for (auto& c : clients) refused += c.get();
  EXPECT_EQ(refused, 100);
  const RawReply held = login(host, "127.0.0.1", "target@example.com", kPassword);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.message(), kHeld);
  EXPECT_GT(retry_after(held), 0);
  EXPECT_LE(retry_after(held), 15 * 60);
  // Another address from the same client is not held back.
  EXPECT_EQ(login(host, "127.0.0.1", "other@example.com", kPassword).status, 401);
}

double seconds_to_check(const std::string& stored) {
  const auto started = std::chrono::steady_clock::now();
  (void)crypto_pwhash_str_verify(stored.c_str(), "x", 1);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A stored hash whose check takes `passes` passes: its cost raised in place
// (the check computes with the stored parameters, then fails).
std::string with_passes(const std::string& stored, long passes) {
  return std::regex_replace(stored, std::regex(",t=[0-9]+,"), ",t=" + std::to_string(passes) + ",");
}

// About how many passes take `seconds`. A check's first pass also allocates
// and fills its memory, so a pass is timed as the difference of two costs,
// the fastest of a few.
long passes_for(const std::string& stored, double seconds) {
  double pass = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double few = seconds_to_check(with_passes(stored, 2));
    const double many = seconds_to_check(with_passes(stored, 22));
    // A stall while timing the short check must not make the slow one endless.
    pass = std::min(pass, std::max((many - few) / 20, many / 22 / 4));
  }
  return std::max(4L, static_cast<long>(seconds / pass));
}

// Both slots of the hash gate are held by slow checks: a known and an
// unknown address are refused alike, with a time to come back, and the
// refusal is the client's failed sign-in.
TEST(AccountSignIn, AFullHashGateAnswersEveryAddressAlike) {
  base::log::Capture logs;
  TeamHost host(kTrusted);
  seed(host, "known@example.com", hash_of(kPassword));
  const std::string stored = hash_of("slow");
  long passes = passes_for(stored, 40);
  const std::string slow_id = seed(host, "slow@example.com", stored);
  std::optional<RawReply> known;
  std::optional<RawReply> unknown;
  std::string unknown_from;
  // Held throughout only if both slow checks still run once the probes end;
  // else the machine ran them faster than timed (it was busier then), and
  // the round is done again with checks as much longer as they fell short.
  bool held = false;
  for (int round = 0; round < 4 && !held; ++round) {
    ASSERT_TRUE(host.context().store->with([&](base::sqlite::Database& db) {
      return db.run("UPDATE accounts SET password_hash = ?2 WHERE id = ?1", slow_id, with_passes(stored, passes));
    }));
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<RawReply>> slow;
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::async(std::launch::async, [&] { return login(host, "127.0.0.3", "slow@example.com", "x"); }));
    }
    auto running = [&] {
      return std::all_of(slow.begin(), slow.end(),
                         [](auto& s) { return s.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; });
    };
    // Until both slow checks hold the gate, a probe finds a free slot (each
    // probe from its own address, so that those wrong passwords hold back none).
    for (int tries = 0; tries < 20 && !held && running(); ++tries) {
      known = login(host, "127.0.1." + std::to_string(1 + 20 * round + tries), "known@example.com", "a wrong one");
      if (known->status != 503) continue;
      unknown = login(host, "127.0.2." + std::to_string(1 + round), "nobody@example.com", "a wrong one");
      unknown_from = "127.0.2." + std::to_string(1 + round);
      held = running();
    }
    for (auto& s : slow) EXPECT_EQ(s.get().status, 401);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    passes *= std::max(2L, static_cast<long>(std::ceil(40 / std::max(took, 0.1))));
  }
  ASSERT_TRUE(held) << "the slow checks never held the gate through both probes; the last probe answered "
                    << (known ? known->status : 0);
  EXPECT_EQ(unknown->status, 503) << unknown->body;
  EXPECT_EQ(unknown->body, known->body);
  EXPECT_GT(retry_after(*known), 0);
  EXPECT_EQ(retry_after(*unknown), retry_after(*known));
  host.context().audit->flush();
  EXPECT_TRUE(logs.contains("sign-in failed from " + unknown_from + ": " +
                            Audit::typed_address(*host.context().secrets, "nobody@example.com") + ": the service was busy"));
}

// Look-alikes of an address are refused for new accounts and name the same
// account at sign-in: the Kelvin sign cannot squat "kate@".
TEST(AccountSignIn, LookAlikeAddressesAreOneKey) {
  TeamHost host(kTrusted);
  auto reg = [&](const std::string& email) {
    return host.post("127.0.0.1", "/v1/auth/register", Json{{"email", email}, {"password", kPassword}});
  };
  const struct {
    std::string email;
    int status;
    std::string message;
  } registrations[] = {
      {"\u212Aate@example.com", 400, "邮箱地址含有不规范的字符，请直接输入字母和数字"},    // Kelvin sign
      {"\uFF4B\uFF41\uFF54\uFF45@example.com", 400, "邮箱地址含有不规范的字符，请直接输入字母和数字"},  // full width
      {"kate@example.com", 201, ""},
      {"KATE@EXAMPLE.COM", 409, "该邮箱已注册，请直接登录"},
      {"stra\u00DFe@example.com", 201, ""},
      {"STRASSE@example.com", 409, "该邮箱已注册，请直接登录"},  // the case fold of "ß" is "ss"
  };
  for (const auto& r : registrations) {
    const RawReply got = reg(r.email);
    EXPECT_EQ(got.status, r.status) << r.email;
    if (!r.message.empty()) EXPECT_EQ(got.message(), r.message) << r.email;
  }
  const std::string kate = login(host, "127.0.0.1", "kate@example.com", kPassword).json()["user"]["id"];
  for (const std::string typed : {"\u212Aate@example.com", "Kate@Example.com", " kate@example.com "}) {
    const RawReply in = login(host, "127.0.0.1", typed, kPassword);
    ASSERT_EQ(in.status, 200) << typed;
    EXPECT_EQ(in.json()["user"]["id"], kate) << typed;
  }
}

// A database keyed before the rule: rows that rekey cleanly move to the new
// key; the others are listed with their reason and sign in by the key they had.
TEST(AccountSignIn, TheRekeyingMigrationKeepsConflictsSigningIn) {
  testing::TempDir dir;
  const auto data = dir / "service";
  const std::string hash = hash_of(kPassword);
  struct Old {
    std::string email;
    std::string old_key;
    std::optional<std::string> reason;
  };
  const Old rows[] = {
      {"Kate@Example.com", "kate@example.com", std::nullopt},
      {"\u212Aim@example.com", "kim@example.com", "its address is not in NFKC form"},
      {"stra\u00DFe@example.com", "stra\u00DFe@example.com", "another account's address has the same key"},
      {"strasse@example.com", "strasse@example.com", "another account's address has the same key"},
  };
  {
    // The database as the first version left it.
    ASSERT_TRUE(base::create_private_dir(data));
    auto store = Store::open(data / kDatabaseFile);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->with([&](base::sqlite::Database& db) -> base::Result<void> {
      for (const char* sql : {"DROP TABLE invites", "DROP TABLE usage", "DROP INDEX reset_codes_by_account",
                              "ALTER TABLE accounts DROP COLUMN pending", "ALTER TABLE accounts DROP COLUMN disabled_at",
                              "ALTER TABLE accounts DROP COLUMN deleted_at", "ALTER TABLE accounts DROP COLUMN last_seen_day",
                              "ALTER TABLE accounts DROP COLUMN key_conflict", "ALTER TABLE tokens DROP COLUMN last_used_day",
                              "DELETE FROM migrations WHERE version = 2"}) {
        if (auto r = db.exec(sql); !r) return r;
      }
      for (const auto& r : rows) {
        if (auto i = db.run("INSERT INTO accounts (id, email, email_key, password_hash, created_at) VALUES (?1, ?2, ?3, ?4, 0)",
                            r.old_key, r.email, r.old_key, hash);
            !i) {
          return i;
        }
      }
      return {};
    }));
  }
  base::log::Capture logs;
  auto opened = Service::open({.data_dir = data,
                               .personal = false,
                               .env = [](const char*) -> std::optional<std::string> { return std::nullopt; }});
  ASSERT_TRUE(opened) << opened.error();
  auto conflicts = list_conflicts(*(*opened)->context().store);
  ASSERT_TRUE(conflicts);
  std::map<std::string, std::string> listed;
  for (const auto& c : *conflicts) listed[c.id] = c.reason;
  for (const auto& r : rows) {
    EXPECT_EQ(listed.contains(r.old_key), r.reason.has_value()) << r.email;
    if (r.reason) {
      EXPECT_EQ(listed[r.old_key], *r.reason) << r.email;
      EXPECT_TRUE(logs.contains("account " + r.old_key + " keeps signing in by its old address key")) << r.email;
    }
    // Each signs in as before, by the address it registered.
    auto found = (*opened)->context().store->with(
        [&](base::sqlite::Database& db) { return find_account(db, address_of(r.email)); });
    ASSERT_TRUE(found && *found) << r.email;
    EXPECT_EQ((*found)->id, r.old_key) << r.email;
  }
  // A settled row answers to every look-alike of its address.
  auto kate = (*opened)->context().store->with(
      [&](base::sqlite::Database& db) { return find_account(db, address_of("\u212Aate@example.com")); });
  ASSERT_TRUE(kate && *kate);
  EXPECT_EQ((*kate)->id, "kate@example.com");
}

}  // namespace
}  // namespace nelvo::account
