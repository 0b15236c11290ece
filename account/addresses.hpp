#pragma once
// E-mail addresses as accounts are keyed: the typed text trimmed, refused
// unless it is already in NFKC form, and keyed on its NFKC case fold, so
// look-alikes ("\u212A" for "K", full-width letters, "ß" and "ss") name one
// account. Rows keyed before that rule keep the older key (full lower-casing)
// until the operator settles them.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nelvo::account {

struct Address {
  std::string text;  // as typed, trimmed
  std::string key;   // NFKC case fold
};

Address address_of(std::string_view typed);
// The key an address had before addresses were keyed on their NFKC case fold.
std::string legacy_key(std::string_view text);
// What a row whose key could not be settled is stored under ("legacy:" and
// the older key): no new key takes that form, since ":" is no address character.
std::string legacy_row_key(std::string_view text);
bool is_nfkc(std::string_view text);

// An address that can be mailed, or the reason it cannot (a text for the
// user): one "@" with text on both sides, at most 254 characters.
base::Result<Address> mailable_address(std::string_view typed);
// A mailable address a new account or an invite may take: in NFKC form too.
base::Result<Address> new_address(std::string_view typed);

// The form `allowed_domains` compares: NFKC case fold, then IDNA's ASCII
// form; nothing for a name IDNA refuses.
std::optional<std::string> domain_form(std::string_view domain);
// The address's domain in that form (after its last "@").
std::optional<std::string> domain_of(const Address& address);

inline constexpr const char* kEmailInvalid = "邮箱格式不正确";
inline constexpr const char* kEmailTooLong = "邮箱地址不能超过 254 个字符";
inline constexpr const char* kEmailNotNormal = "邮箱地址含有不规范的字符，请直接输入字母和数字";

}  // namespace nelvo::account
