#include "tools/wire.hpp"

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace nelvo::tools {
namespace {

constexpr size_t kHashedPrefix = 54;
constexpr size_t kMaxSummary = 1000;

bool wire_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string hashed(const std::string& plain, const std::string& full, int attempt) {
  std::string seed = attempt == 0 ? full : full + "#" + std::to_string(attempt);
  return plain.substr(0, kHashedPrefix) + "_" + base::crypto::sha256_hex(seed).substr(0, 8);
}

}  // namespace

std::string plain_wire_name(std::string_view full) {
  std::string out;
  std::string_view rest = full;
  if (full.starts_with("mcp:")) {
    out = "mcp__";
    rest = full.substr(4);
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      for (char c : rest.substr(0, colon)) out += wire_char(c) ? c : '_';
      out += "__";
      rest = rest.substr(colon + 1);
    }
  }
  for (char c : rest) out += wire_char(c) ? c : '_';
  if (out.empty()) out = "_";
  return out;
}

const std::string& WireNames::assign(const std::string& full) {
  if (auto it = to_wire_.find(full); it != to_wire_.end()) return it->second;
  std::string plain = plain_wire_name(full);
  std::string wire = plain;
  // A second hash only for the unlikely clash of two hashed names.
  for (int attempt = 0; wire.size() > kMaxWireName || to_full_.contains(wire); ++attempt) {
    wire = hashed(plain, full, attempt);
  }
  to_full_.emplace(wire, full);
  return to_wire_.emplace(full, wire).first->second;
}

std::optional<std::string> WireNames::full_name(std::string_view wire) const {
  auto it = to_full_.find(wire);
  if (it == to_full_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> WireNames::wire_name(std::string_view full) const {
  auto it = to_wire_.find(full);
  if (it == to_wire_.end()) return std::nullopt;
  return it->second;
}

OfferedTools offer(const std::vector<llm::ToolDef>& specs) {
  OfferedTools out;
  for (const auto& spec : specs) {
    out.defs.push_back({out.names.assign(spec.name), spec.description, spec.parameters});
  }
  return out;
}

std::string call_summary(std::string_view full_name, const llm::json& arguments) {
  std::string text(full_name);
  if (!(arguments.is_object() && arguments.empty()) && !arguments.is_null()) {
    text += "\n" + arguments.dump(2, ' ', false, llm::json::error_handler_t::replace);
  }
  if (base::text::code_point_count(text) <= kMaxSummary) return text;
  return base::text::truncate_code_points(text, kMaxSummary - 1) + "…";
}

}  // namespace nelvo::tools
