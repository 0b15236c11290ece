#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "account/codes.hpp"
#include "account/service.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/request.hpp"
#include "support/account_service.hpp"
#include "support/child.hpp"

namespace nelvo::account {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform::Session;

constexpr const char* kPassword = "durable password";

Environment no_environment() {
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

template <class T, class... Args>
T one(Store& store, const std::string& sql, const Args&... args) {
  return store.with([&](base::sqlite::Database& db) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    stmt->bind_all(args...);
    EXPECT_TRUE(stmt->step().value_or(false)) << sql;
    return stmt->get<T>(0).value_or(T{});
  });
}

// The team program writes accounts, tokens and redemptions from four clients
// until it is killed; everything it acknowledged is in its database after.
TEST(AccountDurability, AKillNineLosesNothingCommitted) {
  testing::TempDir dir;
  const auto data = dir / "service";
  std::vector<std::string> codes;
  // A trusted network: anyone may register, as often as they like, with no confirmation mail.
  ASSERT_TRUE(base::create_private_dir(data));
  ASSERT_TRUE(base::write_atomic(data / "service.toml", "[registration]\nopen = true\nconfirm = false\nper_client_per_hour = 0\n"));
  {
    auto opened = Service::open({.data_dir = data, .personal = false, .env = no_environment()});
    ASSERT_TRUE(opened) << opened.error();
    auto made = create_codes(*(*opened)->context().store, *(*opened)->context().secrets, 7, 400);
    ASSERT_TRUE(made) << made.error();
    codes = std::move(*made);
  }
  testing::Child child({testing::account_program(), "serve", "--data", data.string(), "--listen", "127.0.0.1:0"});
  const uint16_t port = testing::serving_port(child);
  ASSERT_NE(port, 0) << child.stderr_text();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  struct Done {
    std::string email, id, token, code;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> registered;
  std::vector<Done> redeemed;
  auto writer = [&](int w) {
    for (int i = 0; i < 100; ++i) {
      Done d{"k" + std::to_string(w * 100 + i) + "@example.com", "", "", codes[static_cast<size_t>(w * 100 + i)]};
      const Json credentials{{"email", d.email}, {"password", kPassword}};
      if (!platform::request_json({"POST", "/auth/register", {base}, credentials, std::nullopt, {}})) return;
      {
        std::lock_guard lock(m);
        registered.push_back(d.email);
      }
      auto in = platform::request_json({"POST", "/auth/login", {base}, credentials, std::nullopt, {}});
      if (!in) return;
      d.token = (*in)["access_token"];
      d.id = (*in)["user"]["id"];
      Session s{base, d.token};
      if (!platform::request_json({"POST", "/wallet/redemptions", s, Json{{"code", d.code}}, std::nullopt, {}})) return;
      std::lock_guard lock(m);
      redeemed.push_back(std::move(d));
      cv.notify_all();
    }
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) writers.emplace_back(writer, w);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 180s, [&] { return redeemed.size() >= 12; }));
  }
  EXPECT_EQ(::kill(child.pid(), SIGKILL), 0);
  EXPECT_EQ(child.wait(60s), 128 + SIGKILL);
  for (auto& t : writers) t.join();

  auto opened = Service::open({.data_dir = data, .personal = false, .env = no_environment()});
  ASSERT_TRUE(opened) << opened.error();
  const auto& c = (*opened)->context();
  EXPECT_EQ(one<std::string>(*c.store, "PRAGMA integrity_check"), "ok");
  for (const auto& email : registered) {
    EXPECT_EQ(one<int64_t>(*c.store, "SELECT COUNT(*) FROM accounts WHERE email_key = ?1", email), 1) << email;
  }
  for (const auto& d : redeemed) {
    EXPECT_EQ(c.tokens->verify(d.token).value(), d.id) << d.email;
    EXPECT_EQ(c.credits->balance(d.id).value().available, 7) << d.email;
    EXPECT_EQ(one<std::string>(*c.store, "SELECT redeemed_by FROM codes WHERE hash = ?1", redemption_code_hash(*c.secrets, d.code)),
              d.id);
  }
  // Every balance is its ledger, and every redeemed code one entry, acknowledged or not.
  EXPECT_EQ(one<int64_t>(*c.store,
                         "SELECT COUNT(*) FROM accounts WHERE available + held != (SELECT COALESCE(SUM("
                         "balance_delta), 0) FROM ledger WHERE account_id = accounts.id)"),
            0);
  EXPECT_EQ(one<int64_t>(*c.store, "SELECT COUNT(*) FROM codes WHERE redeemed_by IS NOT NULL"),
            one<int64_t>(*c.store, "SELECT COUNT(*) FROM ledger WHERE kind = ?1", "redemption"));
  const std::string written = child.stderr_text();
  EXPECT_EQ(written.find(kPassword), std::string::npos);
  for (const auto& d : redeemed) {
    EXPECT_EQ(written.find(d.token), std::string::npos);
    EXPECT_EQ(written.find(d.code), std::string::npos);
  }
}

// As root the test acts as another user (nobody): the socket's folder keeps
// them out, and were it open, the service would close their connection unread.
TEST(AccountPeer, AnotherUserIsKeptOut) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody here";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  testing::AccountService service;
  base::log::Capture logs;
  const auto folder = service.socket().parent_path();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, service.socket().c_str(), sizeof addr.sun_path - 1);
  static constexpr char kRequest[] = "GET /v1/updates/windows HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  enum : int { kNoEntry = 10, kOtherError = 11, kClosed = 20, kAnswered = 30 };
  auto as_nobody = [&] {
    return testing::run_forked([&]() -> int {
      // System calls only: a forked child of a threaded process must not allocate.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 2;
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return errno == EACCES ? kNoEntry : kOtherError;
      }
      if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) return kClosed;
      char reply[64];
      return read(fd, reply, sizeof reply) > 0 ? kAnswered : kClosed;
    });
  };
  EXPECT_EQ(as_nobody(), kNoEntry);

  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(service.socket().c_str(), 0666), 0);
  EXPECT_EQ(as_nobody(), kClosed);
  EXPECT_TRUE(logs.contains("refused a connection from user " + std::to_string(uid)));
  ::chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace nelvo::account
