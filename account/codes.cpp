#include "account/codes.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "account/credits.hpp"
#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace nelvo::account {
namespace {
using base::sqlite::Database;

struct CodeRow {
  int64_t credits = 0;
  std::optional<std::string> redeemed_by;
  bool usable = false;  // neither revoked nor expired
};

base::Result<std::optional<CodeRow>> find_code(Database& db, const std::string& hash) {
  auto stmt = db.prepare(
      "SELECT credits, redeemed_by, revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?2) FROM codes "
      "WHERE hash = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(hash, now_seconds());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<CodeRow>();
  CodeRow c;
  return base::sqlite::ColumnReader(*stmt)(c.credits)(c.redeemed_by)(c.usable).finish(std::optional<CodeRow>(c));
}

base::Result<void> insert_code(Database& db, const Secrets& secrets, std::string_view code, const CodeBatch& batch,
                               const std::string& batch_id) {
  return db.run("INSERT INTO codes (hash, credits, created_at, batch, label, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                redemption_code_hash(secrets, code), batch.credits, now_seconds(), batch_id, batch.label,
                batch.expires_at);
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

base::Result<CreatedCodes> create_codes(Store& store, const Secrets& secrets, const CodeBatch& batch) {
  if (batch.credits <= 0 || batch.count <= 0) return base::err("credits and count must be positive");
  if (batch.credits > kMaxCredits) return base::err(fmt::format("a code is worth at most {} credits", kMaxCredits));
  CreatedCodes made{base::crypto::random_hex(4), {}};
  for (int i = 0; i < batch.count; ++i) made.codes.push_back(new_redemption_code());
  auto r = store.with([&](Database& db) -> base::Result<void> {
    auto tx = base::sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& code : made.codes) {
      if (auto ins = insert_code(db, secrets, code, batch, made.batch); !ins) return ins;
    }
    return tx->commit();
  });
  if (!r) return std::unexpected(r.error());
  return made;
}

base::Result<std::vector<std::string>> create_codes(Store& store, const Secrets& secrets, int64_t credits, int count) {
  auto made = create_codes(store, secrets, CodeBatch{.credits = credits, .count = count, .label = {}, .expires_at = {}});
  if (!made) return std::unexpected(made.error());
  return std::move(made->codes);
}

base::Result<void> add_code(Store& store, const Secrets& secrets, std::string_view code, int64_t credits) {
  if (credits <= 0) return base::err("credits must be positive");
  if (credits > kMaxCredits) return base::err(fmt::format("a code is worth at most {} credits", kMaxCredits));
  return store.with([&](Database& db) {
    return insert_code(db, secrets, code, CodeBatch{.credits = credits, .count = 1, .label = {}, .expires_at = {}}, base::crypto::random_hex(4));
  });
}

base::Result<std::vector<BatchSummary>> list_code_batches(Store& store) {
  return store.with([](Database& db) -> base::Result<std::vector<BatchSummary>> {
    auto stmt = db.prepare(
        "SELECT batch, label, credits, MIN(created_at), expires_at, "
        "SUM(redeemed_by IS NULL AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?1)), "
        "SUM(redeemed_by IS NOT NULL) FROM codes GROUP BY batch, label, credits, expires_at "
        "HAVING SUM(redeemed_by IS NULL AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?1)) > 0 "
        "ORDER BY MIN(created_at), MIN(rowid)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(now_seconds());
    return stmt->collect([](const base::sqlite::Statement& row) {
      BatchSummary b;
      return base::sqlite::ColumnReader(row)(b.batch)(b.label)(b.credits)(b.created_at)(b.expires_at)(b.unredeemed)(
                 b.redeemed)
          .finish(b);
    });
  });
}

base::Result<int64_t> revoke_code_batch(Store& store, const std::string& batch) {
  return store.with([&](Database& db) -> base::Result<int64_t> {
    if (auto r = db.run("UPDATE codes SET revoked_at = ?2 WHERE batch = ?1 AND redeemed_by IS NULL AND revoked_at IS NULL",
                        batch, now_seconds());
        !r) {
      return std::unexpected(r.error());
    }
    return static_cast<int64_t>(db.changes());
  });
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
    if (!(*found)->usable) return Redemption{};
    if (auto u = db.run("UPDATE codes SET redeemed_by = ?2, redeemed_at = ?3 WHERE hash = ?1 AND redeemed_by IS NULL",
                        hash, account_id, now_seconds());
        !u) {
      return std::unexpected(u.error());
    }
    if (auto g = Credits::grant(db, account_id, "redemption", r.credits); !g) {
      if (g.error().kind != CreditError::Kind::Full) return std::unexpected(g.error().message);
      // The code stays unredeemed: the transaction is not committed.
      r.outcome = Redemption::Outcome::Full;
      return r;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    r.outcome = Redemption::Outcome::Redeemed;
    return r;
  });
}

}  // namespace nelvo::account
