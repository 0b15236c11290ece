#include "llm/agents/models.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_read.hpp"
#include "base/text.hpp"

namespace nelvo::llm::agents::models {
namespace {

// Unicode White_Space code points.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8 and advances past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool contains_white(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (is_white(next_code_point(s, i))) return true;
  }
  return false;
}

bool starts_with_white(std::string_view s) {
  size_t i = 0;
  return !s.empty() && is_white(next_code_point(s, i));
}

// Fields separated by runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    size_t at = i;
    bool white = is_white(next_code_point(line, i));
    if (white && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

using base::json_read::array_member;
using base::json_read::string_member;

// The first of `keys` that holds a string.
std::optional<std::string> first_string(const json& value, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto s = string_member(value, key)) return s;
  }
  return std::nullopt;
}

Ids entry_ids(const json& entries) {
  Ids ids;
  for (const auto& entry : entries) {
    if (auto id = first_string(entry, {"id", "name"})) ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

Ids with_fallback(Ids ids, std::span<const std::string_view> fixed) {
  if (!ids.empty()) return ids;
  return Ids(fixed.begin(), fixed.end());
}

Ids parse_codex_models(const json& document) {
  Ids ids;
  const json* models = array_member(document, "models");
  if (models == nullptr) return ids;
  for (const auto& entry : *models) {
    if (!entry.is_object() || string_member(entry, "visibility") == "hide") continue;
    if (auto slug = string_member(entry, "slug")) ids.push_back(std::move(*slug));
  }
  return ids;
}

std::vector<ModelGroup> parse_devin_models(const json& document) {
  std::vector<ModelGroup> groups;
  if (const json* families = array_member(document, "families")) {
    for (const auto& family : *families) {
      if (!family.is_object()) continue;
      ModelGroup group{first_string(family, {"family_label", "slug"}).value_or(""), {}};
      if (const json* aliases = array_member(family, "aliases")) {
        for (const auto& alias : *aliases) {
          if (alias.is_string()) group.models.push_back(alias.get<std::string>());
        }
      }
      if (const json* variants = array_member(family, "variants")) {
        for (const auto& variant : *variants) {
          if (auto id = first_string(variant, {"model_uid", "id", "name"})) group.models.push_back(std::move(*id));
        }
      }
      if (!group.models.empty()) groups.push_back(std::move(group));
    }
    return groups;
  }
  const json* entries = document.is_array() ? &document : array_member(document, "models");
  if (entries == nullptr) return groups;
  Ids ids = entry_ids(*entries);
  if (!ids.empty()) groups.push_back({"", std::move(ids)});
  return groups;
}

Ids parse_opencode_models(std::string_view text) {
  Ids ids;
  for (const auto& line : base::text::lines(text)) {
    std::string id = base::text::trim(line);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<ModelGroup> parse_pi_models(std::string_view text) {
  std::vector<ModelGroup> groups;
  for (const auto& line : base::text::lines(text)) {
    auto row = fields(line);
    if (row.size() != 6 || row[0] == "provider") continue;
    std::string id = fmt::format("{}/{}", row[0], row[1]);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const ModelGroup& g) { return g.label == row[0]; });
    if (it == groups.end()) {
      groups.push_back({std::string(row[0]), {std::move(id)}});
    } else {
      it->models.push_back(std::move(id));
    }
  }
  return groups;
}

Ids parse_gemini_models(std::string_view text) {
  Ids ids;
  for (const auto& line : base::text::lines(text)) {
    if (line.empty() || starts_with_white(line)) continue;
    size_t paren = line.find('(');
    if (paren == std::string::npos) continue;
    std::string id = base::text::trim(std::string_view(line).substr(0, paren));
    if (id.empty() || contains_white(id)) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

std::optional<std::string> next_anthropic_model_id(JsonCursor& cursor) {
  while (cursor.pos != cursor.end) {
    const json& entry = *cursor.pos;
    ++cursor.pos;
    if (string_member(entry, "type") != "model") continue;
    if (auto id = string_member(entry, "id")) return id;
  }
  return std::nullopt;
}

std::optional<Ids> walk_anthropic_pages(const PageFetcher& fetch) {
  Ids gathered;
  std::optional<std::string> cursor;
  for (size_t requests = 0; requests < kAnthropicPageLimit; ++requests) {
    std::optional<json> page = fetch(cursor);
    if (!page) return std::nullopt;
    Ids ids;
    if (const json* data = array_member(*page, "data")) {
      JsonCursor entries{data->cbegin(), data->cend()};
      while (auto id = next_anthropic_model_id(entries)) ids.push_back(std::move(*id));
    }
    const std::optional<bool> has_more = base::json_read::bool_member(*page, "has_more");
    if (!has_more) return std::nullopt;
    gathered.insert(gathered.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    if (!*has_more) return gathered;
    auto last_id = string_member(*page, "last_id");
    // A repeated cursor would ask for the same page again.
    if (!last_id || last_id->empty() || last_id == cursor) return std::nullopt;
    cursor = std::move(last_id);
  }
  return std::nullopt;
}

}  // namespace nelvo::llm::agents::models
