#include "account/key_file.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "config/normalize.hpp"

namespace nelvo::account {
namespace {
namespace fs = std::filesystem;

// The file's lines, with the first and last line of `name`'s entry (1-based), if any.
struct Lines {
  std::vector<std::string> lines;
  size_t first = 0, last = 0;
};

base::Result<Lines> read_lines(const fs::path& file, std::string_view name) {
  Lines out;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  auto text = base::read_file(file);
  if (!text) return base::err(file.filename().string() + ": " + text.error());
  try {
    toml::table root = toml::parse(*text, file.string());
    if (const toml::node* n = root.get(name)) {
      out.first = n->source().begin.line;
      out.last = n->source().end.line;
    }
  } catch (const toml::parse_error& e) {
    // Mending a file we cannot read could lose the operator's keys.
    return base::err(fmt::format("{} line {}: {}", file.filename().string(), e.source().begin.line, e.description()));
  }
  out.lines = base::text::lines(*text);
  return out;
}

base::Result<void> write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return base::write_atomic(file, text, 0600);
}

void drop_entry(Lines& l) {
  if (l.first == 0 || l.last < l.first || l.last > l.lines.size()) return;
  l.lines.erase(l.lines.begin() + static_cast<long>(l.first - 1), l.lines.begin() + static_cast<long>(l.last));
}

}  // namespace

base::Result<void> set_key(const fs::path& file, std::string_view name, std::string_view value) {
  if (value.empty() || !base::text::is_valid_utf8(value)) return base::err("密钥无效");
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return base::err("密钥不能包含换行或控制字符");
  auto l = read_lines(file, name);
  if (!l) return std::unexpected(l.error());
  std::string line = std::string(name) + " = " + config::quoted(value, config::QuoteStyle::Toml);
  if (l->first) {
    size_t at = l->first - 1;
    drop_entry(*l);
    l->lines.insert(l->lines.begin() + static_cast<long>(at), line);
  } else {
    l->lines.push_back(line);
  }
  return write_lines(file, l->lines);
}

base::Result<void> remove_key(const fs::path& file, std::string_view name) {
  auto l = read_lines(file, name);
  if (!l) return std::unexpected(l.error());
  if (!l->first) return {};
  drop_entry(*l);
  return write_lines(file, l->lines);
}

std::string masked_key(std::string_view key) {
  auto count = base::text::code_point_count(key);
  if (count <= 8) return "••••";
  return "••••" + base::text::code_point_slice(key, count - 4, 4);
}

}  // namespace nelvo::account
