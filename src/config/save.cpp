#include "config/save.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/fs.hpp"
#include "config/json.hpp"
#include "config/normalize.hpp"

namespace nelvo::config {
namespace {

using Json = nlohmann::ordered_json;

std::string toml_string(std::string_view s) { return quoted(s, QuoteStyle::Toml); }

std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  return bare ? std::string(key) : toml_string(key);
}

std::string toml_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string toml_scalar(const Json& v) {
  if (v.is_string()) return toml_string(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return toml_float(v.get<double>());
  return v.dump();  // integers
}

// Lists of strings: inline up to one element, else one element per line.
std::string toml_value(const Json& v) {
  if (!v.is_array()) return toml_scalar(v);
  if (v.size() <= 1) return v.empty() ? "[]" : "[" + toml_scalar(v[0]) + "]";
  std::string out = "[\n";
  for (const auto& e : v) out += "    " + toml_scalar(e) + ",\n";
  return out + "]";
}

bool is_sub_table(const Json& v) { return v.is_object() || (v.is_array() && !v.empty() && v[0].is_object()); }

class Writer {
 public:
  void table(const std::string& path, const Json& obj, bool array_element) {
    bool has_plain = false;
    for (const auto& [k, v] : obj.items()) has_plain = has_plain || !is_sub_table(v);
    // A table of only sub-tables needs no header of its own.
    if (array_element) {
      header("[[" + path + "]]");
    } else if (has_plain || obj.empty()) {
      header("[" + path + "]");
    }
    for (const auto& [k, v] : obj.items()) {
      if (!is_sub_table(v)) out_ += toml_key(k) + " = " + toml_value(v) + "\n";
    }
    for (const auto& [k, v] : obj.items()) {
      if (!is_sub_table(v)) continue;
      const std::string sub = path + "." + toml_key(k);
      if (v.is_object()) {
        table(sub, v, false);
      } else {
        for (const auto& element : v) table(sub, element, true);
      }
    }
  }
  std::string take() { return std::move(out_); }

 private:
  void header(const std::string& line) {
    if (!out_.empty()) out_ += "\n";
    out_ += line + "\n";
  }
  std::string out_;
};

}  // namespace

std::string to_toml(const Config& config) {
  Writer w;
  const auto tree = to_json(config);
  for (const auto& [section, value] : tree.items()) w.table(toml_key(section), value, false);
  return w.take();
}

base::Result<void> save(const Config& config, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return base::err(ec.message());
  }
  // Connection headers may carry credentials: owner-only like the key store.
  return base::write_atomic(path, to_toml(config), 0600);
}

}  // namespace nelvo::config
