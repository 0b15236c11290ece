#pragma once
// Redemption codes: the operator makes them (orlendo-account codes create),
// each worth a number of credits and redeemable once, by one account. Only
// their keyed hashes are stored.
#include <string>
#include <string_view>
#include <vector>

#include "account/secrets.hpp"
#include "account/store.hpp"
#include "base/result.hpp"

namespace nelvo::account {

// Twenty characters from an alphabet without look-alikes, in groups of four.
std::string new_redemption_code();
// What is stored for a code as the user typed it (surrounding white space trimmed).
std::string redemption_code_hash(const Secrets& secrets, std::string_view typed);

base::Result<std::vector<std::string>> create_codes(Store& store, const Secrets& secrets, int64_t credits, int count);

}  // namespace nelvo::account
