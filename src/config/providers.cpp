#include "config/providers.hpp"

#include "base/text.hpp"
#include "net/url.hpp"

namespace nelvo::config {

uint8_t parse_provider_kind(std::string_view text) {
  const auto lowered = base::text::ascii_lower(text);
  const auto ids = provider_catalogue();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == lowered) return static_cast<uint8_t>(i);
  }
  return kNoProvider;
}

bool is_provider_id(std::string_view text) { return parse_provider_kind(text) != kNoProvider; }

bool is_agent_id(std::string_view text) {
  const auto kind = parse_provider_kind(text);
  return kind >= 6 && kind <= 11;
}

bool is_vision_provider(std::string_view text) {
  const auto kind = parse_provider_kind(text);
  return kind == 0 || kind == 2 || kind == 3 || kind == 5;
}

std::string provider_model(const TextMap& models, std::string_view provider_id) {
  if (auto it = models.find(std::string(provider_id)); it != models.end() && !it->second.empty()) return it->second;
  switch (parse_provider_kind(provider_id)) {
    case 0: return "gpt-4o";
    case 1: return "claude-sonnet-4-5";
    case 2: return "gemini-2.5-pro";
    case 3: return "openai/gpt-4o-mini";
    default: return "";
  }
}

namespace {
// U+0000-U+001F, U+007F and U+0080-U+009F (encoded as C2 80 .. C2 9F).
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return true;
  }
  return false;
}
}  // namespace

bool is_http_url(std::string_view text) {
  const std::string s = base::text::trim(text);
  if (has_control(s)) return false;
  const size_t sep = s.find("://");
  if (sep == std::string::npos) return false;
  const auto scheme = base::text::ascii_lower(std::string_view(s).substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  const size_t host_end = s.find_first_of("/?#", sep + 3);
  if ((host_end == std::string::npos ? s.size() : host_end) == sep + 3) return false;
  auto url = net::parse_url(s);
  return url && !url->host.empty() && url->username.empty() && url->password.empty() && !url->query &&
         !url->fragment;
}

}  // namespace nelvo::config
