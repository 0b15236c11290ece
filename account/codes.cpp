#include "account/codes.hpp"

#include <sodium.h>

#include "account/credits.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace nelvo::account {
namespace {
using base::sqlite::Database;

struct CodeRow {
  int64_t credits = 0;
  std::optional<std::string> redeemed_by;
};

base::Result<std::optional<CodeRow>> find_code(Database& db, const std::string& hash) {
  auto stmt = db.prepare("SELECT credits, redeemed_by FROM codes WHERE hash = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(hash);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<CodeRow>();
  CodeRow c;
  return base::sqlite::ColumnReader(*stmt)(c.credits)(c.redeemed_by).finish(std::optional<CodeRow>(c));
}

base::Result<void> insert_code(Database& db, const Secrets& secrets, std::string_view code, int64_t credits) {
  return db.run("INSERT INTO codes (hash, credits, created_at) VALUES (?1, ?2, ?3)",
                redemption_code_hash(secrets, code), credits, now_seconds());
}
}  // namespace

std::string new_readable_code(size_t characters) {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (size_t i = 0; i < characters; ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  }
  return code;
}

std::string new_redemption_code() { return new_readable_code(20); }

std::string normalized_code(std::string_view typed) {
  std::string code = base::text::trim(typed);
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return code;
}

std::string redemption_code_hash(const Secrets& secrets, std::string_view typed) {
  return secrets.keyed_hash("code:" + normalized_code(typed));
}

base::Result<std::vector<std::string>> create_codes(Store& store, const Secrets& secrets, int64_t credits, int count) {
  if (credits <= 0 || count <= 0) return base::err("credits and count must be positive");
  std::vector<std::string> codes;
  for (int i = 0; i < count; ++i) codes.push_back(new_redemption_code());
  auto r = store.with([&](Database& db) -> base::Result<void> {
    auto tx = base::sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& code : codes) {
      if (auto ins = insert_code(db, secrets, code, credits); !ins) return ins;
    }
    return tx->commit();
  });
  if (!r) return std::unexpected(r.error());
  return codes;
}

base::Result<void> add_code(Store& store, const Secrets& secrets, std::string_view code, int64_t credits) {
  if (credits <= 0) return base::err("credits must be positive");
  return store.with([&](Database& db) { return insert_code(db, secrets, code, credits); });
}

base::Result<Redemption> redeem_code(Store& store, const Secrets& secrets, const std::string& account_id,
                                     std::string_view typed) {
  const std::string hash = redemption_code_hash(secrets, typed);
  return store.with([&](Database& db) -> base::Result<Redemption> {
    auto tx = base::sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto found = find_code(db, hash);
    if (!found) return std::unexpected(found.error());
    if (!*found) return Redemption{};
    Redemption r;
    r.credits = (*found)->credits;
    if (const auto& owner = (*found)->redeemed_by) {
      r.outcome = *owner == account_id ? Redemption::Outcome::AlreadyMine : Redemption::Outcome::Taken;
      return r;
    }
    if (auto u = db.run("UPDATE codes SET redeemed_by = ?2, redeemed_at = ?3 WHERE hash = ?1 AND redeemed_by IS NULL",
                        hash, account_id, now_seconds());
        !u) {
      return std::unexpected(u.error());
    }
    if (auto g = Credits::grant(db, account_id, "redemption", r.credits); !g) return std::unexpected(g.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    r.outcome = Redemption::Outcome::Redeemed;
    return r;
  });
}

}  // namespace nelvo::account
