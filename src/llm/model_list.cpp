#include "llm/model_list.hpp"

#include "base/text.hpp"

namespace nelvo::llm {

nlohmann::ordered_json to_json(const ModelGroup& group) {
  nlohmann::ordered_json out;
  out["label"] = group.label;
  out["models"] = group.models;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<ModelGroup>& groups) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& g : groups) out.push_back(to_json(g));
  return out;
}

std::optional<nlohmann::json> read_json_document(std::string_view bytes) {
  // The parser would skip a byte-order mark; a document must not carry one.
  if (bytes.starts_with("\xEF\xBB\xBF") || !base::text::is_valid_utf8(bytes)) return std::nullopt;
  auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::shared_ptr<const net::http::Client> listing_client(const ListingLimits& limits) {
  net::http::ClientOptions options;
  options.connect_timeout = limits.connect;
  options.overall_timeout = limits.total;
  options.check_loopback_owner = limits.check_loopback_owner;
  auto client = net::http::Client::create(std::move(options));
  if (!client) return nullptr;
  return *client;
}

std::optional<nlohmann::json> get_json(const net::http::Client& client, const net::http::Request& request,
                                       bool require_success, const base::CancellationToken& token) {
  auto response = client.send(request, token);
  if (!response) return std::nullopt;
  auto status = (*response)->status();
  if (require_success && (status < 200 || status > 299)) return std::nullopt;
  auto body = (*response)->read_all();
  if (!body) return std::nullopt;
  return read_json_document(*body);
}

namespace {
void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}
}  // namespace

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    form_encode(out, name);
    out += '=';
    form_encode(out, value);
  }
  return out;
}

}  // namespace nelvo::llm
