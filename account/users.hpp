#pragma once
// Account rows as the routes find them and as the operator manages them
// (orlendo-account users, invites): look-up by address, the list with each
// account's credits and use of the day, disabling, deleting, credits and
// sign-out, the invited addresses, and the rekeying of addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/addresses.hpp"
#include "account/credits.hpp"
#include "account/store.hpp"

namespace nelvo::account {

struct AccountRow {
  std::string id;
  std::string email;
  std::string password_hash;
  bool pending = false;   // registered, not yet confirmed by a mailed code
  bool disabled = false;  // by the operator
};

// The account an address names: by its key, else by the older key of a row
// whose key could not be settled. Deleted accounts are never found.
base::Result<std::optional<AccountRow>> find_account(base::sqlite::Database& db, const Address& address);
// Whether an unexpired invite names the address.
base::Result<bool> is_invited(base::sqlite::Database& db, const Address& address);

struct UserLine {
  std::string id;
  std::string email;
  std::string status;  // "active", "pending" or "disabled"
  int64_t available = 0;
  int64_t held = 0;
  int64_t created_at = 0;
  std::optional<int64_t> last_seen_day;  // UTC day
  int64_t answers_today = 0;
  int64_t speech_seconds_today = 0;
};
base::Result<std::vector<UserLine>> list_users(Store& store);

// Accounts whose address could not be rekeyed, and why.
struct KeyConflict {
  std::string id;
  std::string email;
  std::string reason;
};
base::Result<std::vector<KeyConflict>> list_conflicts(Store& store);

// The account an operator names by its id or its address.
base::Result<std::optional<std::string>> resolve_user(Store& store, std::string_view id_or_address);
base::Result<void> set_disabled(Store& store, const std::string& id, bool disabled);
// Ends every session of the account.
base::Result<void> sign_out_everywhere(Store& store, const std::string& id);
std::expected<void, CreditError> add_credits(Store& store, const std::string& id, int64_t credits);
// Running answers and speech of the account (their held credits).
base::Result<int64_t> running_holds(Store& store, const std::string& id);
// Deletes the account with its tokens, reset codes, redeemed codes, stored
// outcomes (answers and recognitions) and use, in one transaction; its ledger
// stays, under a row without address. False, and nothing changed, while
// something of it still runs.
base::Result<bool> delete_user(Store& store, const std::string& id);

struct Invite {
  std::string email;
  std::string label;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
};
base::Result<void> add_invite(Store& store, const Address& address, const std::string& label,
                              std::optional<int64_t> expires_at);
base::Result<std::vector<Invite>> list_invites(Store& store);
// Also forgets a registration of that address still waiting for its code.
base::Result<bool> revoke_invite(Store& store, const Address& address);

// The migration that keys addresses on their NFKC case fold; rows it cannot
// rekey keep their older key, marked with the reason.
base::Result<void> rekey_addresses(base::sqlite::Database& db);

}  // namespace nelvo::account
