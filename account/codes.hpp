#pragma once
// Redemption codes: the operator makes them (orlendo-account codes create),
// each worth a number of credits and redeemable once, by one account, until
// it expires or is revoked. Only their keyed hashes are stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/secrets.hpp"
#include "account/store.hpp"
#include "base/result.hpp"

namespace nelvo::account {

// `characters` characters from an alphabet without look-alikes, in groups of four.
std::string new_readable_code(size_t characters);
// Twenty of them.
std::string new_redemption_code();
// A code as the user typed it, ready to hash: surrounding white space
// trimmed and ASCII letters in upper case.
std::string normalized_code(std::string_view typed);
// What is stored for a redemption code as the user typed it.
std::string redemption_code_hash(const Secrets& secrets, std::string_view typed);

// One run of "codes create": its codes share a batch, by which they are
// listed and revoked.
struct CodeBatch {
  int64_t credits = 0;
  int count = 1;
  std::string label;
  std::optional<int64_t> expires_at;  // Unix seconds; nothing: never
};
struct CreatedCodes {
  std::string batch;
  std::vector<std::string> codes;
};
base::Result<CreatedCodes> create_codes(Store& store, const Secrets& secrets, const CodeBatch& batch);
base::Result<std::vector<std::string>> create_codes(Store& store, const Secrets& secrets, int64_t credits, int count);

// A batch with codes still to redeem; the codes themselves are known only by their hashes.
struct BatchSummary {
  std::string batch;
  std::string label;
  int64_t credits = 0;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
  int64_t unredeemed = 0;  // neither redeemed, revoked nor expired
  int64_t redeemed = 0;
};
// Oldest first.
base::Result<std::vector<BatchSummary>> list_code_batches(Store& store);
// Revokes the batch's codes not yet redeemed; how many.
base::Result<int64_t> revoke_code_batch(Store& store, const std::string& batch);
// Adds one code the caller chose.
base::Result<void> add_code(Store& store, const Secrets& secrets, std::string_view code, int64_t credits);

struct Redemption {
  // Full: the account's balance cannot take the code's credits.
  enum class Outcome { Redeemed, AlreadyMine, Taken, Unknown, Full };
  Outcome outcome = Outcome::Unknown;
  int64_t credits = 0;
};
// Redeems a typed code for the account in one transaction: the code is
// marked and its credits granted together, or nothing changes. A revoked or
// expired code is unknown.
base::Result<Redemption> redeem_code(Store& store, const Secrets& secrets, const std::string& account_id,
                                     std::string_view typed);

}  // namespace nelvo::account
