#pragma once
// Redemption codes: the operator makes them (orlendo-account codes create),
// each worth a number of credits and redeemable once, by one account. Only
// their keyed hashes are stored.
#include <cstdint>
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

base::Result<std::vector<std::string>> create_codes(Store& store, const Secrets& secrets, int64_t credits, int count);
// Adds one code the caller chose.
base::Result<void> add_code(Store& store, const Secrets& secrets, std::string_view code, int64_t credits);

struct Redemption {
  enum class Outcome { Redeemed, AlreadyMine, Taken, Unknown };
  Outcome outcome = Outcome::Unknown;
  int64_t credits = 0;
};
// Redeems a typed code for the account in one transaction: the code is
// marked and its credits granted together, or nothing changes.
base::Result<Redemption> redeem_code(Store& store, const Secrets& secrets, const std::string& account_id,
                                     std::string_view typed);

}  // namespace nelvo::account
