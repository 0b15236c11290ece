#include "account/addresses.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "base/text.hpp"

namespace nelvo::account {
namespace {

icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Both instances are ICU's own singletons, never freed.
const icu::Normalizer2* nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  return icu::Normalizer2::getNFKCInstance(status);
}

const icu::Normalizer2* nfkc_casefold() {
  UErrorCode status = U_ZERO_ERROR;
  return icu::Normalizer2::getNFKCCasefoldInstance(status);
}

std::string normalized(const icu::Normalizer2* form, std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = form ? form->normalize(unicode(s), status) : unicode(s);
  return U_SUCCESS(status) ? utf8(out) : std::string(s);
}

}  // namespace

Address address_of(std::string_view typed) {
  Address a{base::text::trim(typed), ""};
  a.key = normalized(nfkc_casefold(), a.text);
  return a;
}

std::string legacy_key(std::string_view text) { return base::text::to_lower(base::text::trim(text)); }

std::string legacy_row_key(std::string_view text) { return "legacy:" + legacy_key(text); }

bool is_nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* form = nfkc();
  return form && form->isNormalized(unicode(text), status) && U_SUCCESS(status);
}

// Nothing that would break a mail header or an address line either.
base::Result<Address> mailable_address(std::string_view typed) {
  Address a = address_of(typed);
  if (base::text::code_point_count(a.text) > 254) return base::err(kEmailTooLong);
  auto at = a.text.rfind('@');
  bool plain = std::none_of(a.text.begin(), a.text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || std::string_view("<>()[],;:\\\"").find(c) != std::string_view::npos;
  });
  if (at == std::string::npos || at == 0 || at + 1 == a.text.size() || !plain || !base::text::is_valid_utf8(a.text)) {
    return base::err(kEmailInvalid);
  }
  return a;
}

base::Result<Address> new_address(std::string_view typed) {
  auto a = mailable_address(typed);
  if (a && !is_nfkc(a->text)) return base::err(kEmailNotNormal);
  return a;
}

std::optional<std::string> domain_form(std::string_view domain) {
  const std::string folded = normalized(nfkc_casefold(), base::text::trim(domain));
  if (folded.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  static const std::unique_ptr<icu::IDNA> idna(
      icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status));
  if (!idna || U_FAILURE(status)) return std::nullopt;
  std::string ascii;
  icu::StringByteSink<std::string> sink(&ascii);
  icu::IDNAInfo info;
  idna->nameToASCII_UTF8(icu::StringPiece(folded.data(), static_cast<int32_t>(folded.size())), sink, info, status);
  if (U_FAILURE(status) || info.hasErrors() || ascii.empty()) return std::nullopt;
  return ascii;
}

std::optional<std::string> domain_of(const Address& address) {
  auto at = address.text.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  return domain_form(std::string_view(address.text).substr(at + 1));
}

}  // namespace nelvo::account
