#pragma once
// An account written straight into the service's database, with credits and
// a valid token, for tests of routes that sign-in does not concern.
#include <stdexcept>
#include <string>

#include "account/service.hpp"
#include "base/crypto.hpp"

namespace nelvo::testing {

struct SeededAccount {
  std::string id;
  std::string token;
};

inline SeededAccount seed_account(const account::Service& service, int64_t credits = 0) {
  const auto& c = service.context();
  SeededAccount out{base::crypto::random_hex(16), ""};
  auto made = c.store->with([&](base::sqlite::Database& db) {
    std::string email = out.id + "@example.com";
    return db.run("INSERT INTO accounts (id, email, email_key, password_hash, created_at, available) "
                  "VALUES (?1, ?2, ?2, 'unused', 0, ?3)",
                  out.id, email, credits);
  });
  if (!made) throw std::runtime_error("seed account: " + made.error());
  auto token = c.tokens->issue(out.id);
  if (!token) throw std::runtime_error("seed token: " + token.error());
  out.token = *token;
  return out;
}

}  // namespace nelvo::testing
