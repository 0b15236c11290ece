#include "account/codes.hpp"

#include <sodium.h>

#include "base/sqlite.hpp"
#include "base/text.hpp"

namespace nelvo::account {

std::string new_redemption_code() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (int i = 0; i < 20; ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  }
  return code;
}

std::string redemption_code_hash(const Secrets& secrets, std::string_view typed) {
  return secrets.keyed_hash("code:" + base::text::trim(typed));
}

base::Result<std::vector<std::string>> create_codes(Store& store, const Secrets& secrets, int64_t credits, int count) {
  if (credits <= 0 || count <= 0) return base::err("credits and count must be positive");
  std::vector<std::string> codes;
  for (int i = 0; i < count; ++i) codes.push_back(new_redemption_code());
  auto r = store.with([&](base::sqlite::Database& db) -> base::Result<void> {
    auto tx = base::sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& code : codes) {
      if (auto ins = db.run("INSERT INTO codes (hash, credits, created_at) VALUES (?1, ?2, ?3)",
                            redemption_code_hash(secrets, code), credits, now_seconds());
          !ins) {
        return ins;
      }
    }
    return tx->commit();
  });
  if (!r) return std::unexpected(r.error());
  return codes;
}

}  // namespace nelvo::account
