#pragma once
// An account's credits: what is available, what work in progress holds, and
// the ledger of every change (newest first when read). A hold moves credits
// from available to held; settling books the charge in the ledger and gives
// back the rest; releasing gives everything back. Each step is one
// transaction, so a crash loses no committed credit (holds a dead process
// left are given back when the store opens).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "account/store.hpp"
#include "base/result.hpp"

namespace nelvo::account {

struct Balance {
  int64_t available = 0;
  int64_t held = 0;
};

struct LedgerEntry {
  std::string id;
  std::string kind;  // "question", "speech", "recharge", "redemption", "adjustment"
  int64_t balance_delta = 0;
  int64_t created_at = 0;
};

// No balance, price, code or grant goes beyond this, so that no sum of them
// leaves what SQLite keeps as a 64-bit integer.
inline constexpr int64_t kMaxCredits = 1'000'000'000'000;

struct CreditError {
  // Full: the grant would take the balance past kMaxCredits. Limit: the
  // account's use of the day is spent.
  enum class Kind { Insufficient, Store, Full, Limit };
  Kind kind = Kind::Store;
  std::string message;
};

inline constexpr const char* kNotEnoughCredits = "积分不足，请先兑换积分";
inline constexpr const char* kBalanceFull = "积分余额已达上限";

class Credits {
 public:
  explicit Credits(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  base::Result<Balance> balance(const std::string& account_id) const;
  base::Result<std::vector<LedgerEntry>> ledger(const std::string& account_id, size_t limit = 50) const;

  // Reserves `credits` for work of `kind`; an empty hold id for 0 credits.
  std::expected<std::string, CreditError> hold(const std::string& account_id, const std::string& kind,
                                               int64_t credits) const;
  // Adds `credits` to a hold whose work grows (speech, block by block).
  std::expected<void, CreditError> extend(const std::string& hold_id, int64_t credits) const;
  // Books `charged` (at most what was held) and gives back the rest.
  base::Result<void> settle(const std::string& hold_id, int64_t charged) const;
  base::Result<void> release(const std::string& hold_id) const;
  // Adds credits with a ledger entry, inside the caller's transaction; Full
  // when the balance would pass kMaxCredits (nothing changes then).
  static std::expected<void, CreditError> grant(base::sqlite::Database& db, const std::string& account_id,
                                                const std::string& kind, int64_t credits);

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace nelvo::account
