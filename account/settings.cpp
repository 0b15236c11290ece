#include "account/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>

#include "account/client_address.hpp"
#include "base/fs.hpp"

namespace nelvo::account {
namespace {
namespace fs = std::filesystem;

struct KindInfo {
  const char* kind;
  const char* env;  // the usual environment variable of its key; nullptr: none
};
constexpr KindInfo kKinds[] = {{"openai", "OPENAI_API_KEY"},         {"anthropic", "ANTHROPIC_API_KEY"},
                               {"gemini", "GEMINI_API_KEY"},         {"openrouter", "OPENROUTER_API_KEY"},
                               {"ollama", nullptr},                  {"compatible", nullptr}};

const KindInfo* kind_info(std::string_view kind) {
  for (const auto& k : kKinds)
    if (kind == k.kind) return &k;
  return nullptr;
}

std::string place(const fs::path& file, const toml::node& n) {
  const auto& at = n.source().begin;
  if (at.line == 0) return file.filename().string();
  return fmt::format("{} line {}", file.filename().string(), at.line);
}

base::Result<std::optional<toml::table>> parse_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::optional<toml::table>();
  auto text = base::read_file(file);
  if (!text) return std::unexpected(file.string() + ": " + text.error());
  try {
    return std::optional<toml::table>(toml::parse(*text, file.string()));
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} line {}: {}", file.filename().string(), e.source().begin.line,
                                       e.description()));
  }
}

// Reads the fields of one table, each checked against its type.
class Fields {
 public:
  Fields(const fs::path& file, const toml::table& table) : file_(file), table_(table) {}

  void text(const char* key, std::string& out) {
    if (auto* n = table_.get(key)) {
      if (auto v = n->value<std::string>()) {
        out = *v;
      } else {
        fail(*n, key, "a text");
      }
    }
  }
  void number(const char* key, int64_t& out, int64_t min) {
    if (auto* n = table_.get(key)) {
      auto v = n->value<int64_t>();
      if (!v || *v < min) return fail(*n, key, fmt::format("a whole number of at least {}", min));
      out = *v;
    }
  }
  void texts(const char* key, std::vector<std::string>& out) {
    if (auto* n = table_.get(key)) {
      auto* array = n->as_array();
      if (!array) return fail(*n, key, "a list of texts");
      out.clear();
      for (const auto& item : *array) {
        auto v = item.value<std::string>();
        if (!v) return fail(item, key, "a list of texts");
        out.push_back(*v);
      }
    }
  }
  void fail(const toml::node& n, const char* key, const std::string& what) {
    if (!error_) error_ = fmt::format("{}: {} must be {}", place(file_, n), key, what);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const fs::path& file_;
  const toml::table& table_;
  std::optional<std::string> error_;
};

base::Result<std::map<std::string, std::string>> read_keys(const fs::path& file) {
  std::map<std::string, std::string> out;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return out;
  if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
    return std::unexpected(file.string() + " must belong to this user with mode 0600: other users could read its keys");
  }
  auto parsed = parse_file(file);
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return out;
  for (const auto& [key, node] : **parsed) {
    auto v = node.value<std::string>();
    if (!v) return std::unexpected(fmt::format("{}: {} must be a text", place(file, node), std::string(key.str())));
    out.emplace(std::string(key.str()), *v);
  }
  return out;
}

}  // namespace

Environment process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
}

base::Result<Settings> load_settings(const fs::path& data_dir, const Environment& env) {
  Settings s;
  const fs::path file = data_dir / "service.toml";
  auto keys = read_keys(data_dir / "keys.toml");
  if (!keys) return std::unexpected(keys.error());
  auto key_for = [&](const std::string& name, const char* env_name) -> std::optional<std::string> {
    if (auto it = keys->find(name); it != keys->end() && !it->second.empty()) return it->second;
    if (env_name) return env(env_name);
    return std::nullopt;
  };

  auto parsed = parse_file(file);
  if (!parsed) return std::unexpected(parsed.error());
  // Not a copy: a copied node forgets where it stood in the file.
  const toml::table no_settings;
  const toml::table& root = *parsed ? **parsed : no_settings;

  auto section = [&](const char* name) -> base::Result<const toml::table*> {
    auto* n = root.get(name);
    if (!n) return nullptr;
    if (!n->is_table()) return std::unexpected(fmt::format("{}: [{}] must be a table", place(file, *n), name));
    return n->as_table();
  };
  auto check = [](const Fields& f) -> base::Result<void> {
    if (f.error()) return std::unexpected(*f.error());
    return {};
  };

  if (auto t = section("server"); !t) {
    return std::unexpected(t.error());
  } else if (*t) {
    Fields f(file, **t);
    f.text("listen", s.server.listen);
    f.text("certificate", s.server.certificate);
    f.text("private_key", s.server.private_key);
    f.texts("trusted_proxies", s.server.trusted_proxies);
    if (auto r = check(f); !r) return std::unexpected(r.error());
    for (const auto& proxy : s.server.trusted_proxies) {
      if (!parse_address_range(proxy)) {
        return std::unexpected(fmt::format("{}: trusted_proxies: \"{}\" is not an address or a range such as 10.0.0.0/8",
                                           place(file, *(*t)->get("trusted_proxies")), proxy));
      }
    }
  }
  if (auto t = section("prices"); !t) {
    return std::unexpected(t.error());
  } else if (*t) {
    Fields f(file, **t);
    f.number("answer_credits", s.prices.answer_credits, 0);
    f.number("speech_block_seconds", s.prices.speech_block_seconds, 1);
    f.number("speech_credits", s.prices.speech_credits, 0);
    f.number("signup_credits", s.prices.signup_credits, 0);
    if (auto r = check(f); !r) return std::unexpected(r.error());
  }
  if (auto t = section("smtp"); !t) {
    return std::unexpected(t.error());
  } else if (*t) {
    SmtpSettings smtp;
    Fields f(file, **t);
    f.text("url", smtp.url);
    f.text("from", smtp.from);
    f.text("user", smtp.user);
    f.text("ca_file", smtp.ca_file);
    if (auto r = check(f); !r) return std::unexpected(r.error());
    if (smtp.url.empty() || smtp.from.empty()) return std::unexpected(file.filename().string() + ": [smtp] needs url and from");
    // Codes go out encrypted or not at all: smtp:// must take STARTTLS.
    if (!smtp.url.starts_with("smtps://") && !smtp.url.starts_with("smtp://")) {
      return std::unexpected(file.filename().string() + ": [smtp] url must begin with smtps:// or smtp://");
    }
    smtp.password = key_for("smtp", nullptr);
    s.smtp = std::move(smtp);
  }
  if (auto t = section("speech"); !t) {
    return std::unexpected(t.error());
  } else if (*t) {
    Fields f(file, **t);
    f.text("recognizer", s.speech.recognizer);
    f.text("language", s.speech.language);
    f.text("volcengine_stream_url", s.speech.volcengine_stream_url);
    f.text("volcengine_flash_url", s.speech.volcengine_flash_url);
    f.text("volcengine_app_key", s.speech.volcengine_app_key);
    f.text("deepgram_url", s.speech.deepgram_url);
    f.number("connections_per_account", s.speech.connections_per_account, 1);
    if (auto r = check(f); !r) return std::unexpected(r.error());
    const auto& r = s.speech.recognizer;
    if (r != "pocketsphinx" && r != "volcengine" && r != "deepgram" && r != "none") {
      return std::unexpected(file.filename().string() +
                             ": [speech] recognizer must be \"pocketsphinx\", \"volcengine\", \"deepgram\" or \"none\"");
    }
  }
  s.speech.volcengine_key = key_for("volcengine", nullptr);
  s.speech.deepgram_key = key_for("deepgram", "DEEPGRAM_API_KEY");

  if (auto* n = root.get("upstream")) {
    auto* list = n->as_array();
    if (!list) return std::unexpected(place(file, *n) + ": upstream must be a list of tables ([[upstream]])");
    for (const auto& item : *list) {
      auto* t = item.as_table();
      if (!t) return std::unexpected(place(file, item) + ": upstream must be a list of tables ([[upstream]])");
      UpstreamSettings u;
      std::string key_name;
      Fields f(file, *t);
      f.text("kind", u.kind);
      f.text("base_url", u.base_url);
      f.texts("models", u.models);
      f.texts("vision_models", u.vision_models);
      f.text("key_name", key_name);
      if (auto r = check(f); !r) return std::unexpected(r.error());
      const KindInfo* info = kind_info(u.kind);
      if (!info) {
        return std::unexpected(place(file, item) +
                               ": kind must be openai, anthropic, gemini, openrouter, ollama or compatible");
      }
      if (u.kind == "compatible" && u.base_url.empty()) return std::unexpected(place(file, item) + ": a compatible upstream needs base_url");
      u.key = key_for(key_name.empty() ? u.kind : key_name, key_name.empty() ? info->env : nullptr);
      s.upstreams.push_back(std::move(u));
    }
  } else {
    UpstreamSettings ollama;
    ollama.kind = "ollama";
    ollama.automatic = true;
    s.upstreams.push_back(std::move(ollama));
    for (const auto& k : kKinds) {
      if (!k.env) continue;
      if (auto key = key_for(k.kind, k.env)) {
        UpstreamSettings u;
        u.kind = k.kind;
        u.key = std::move(key);
        u.automatic = true;
        s.upstreams.push_back(std::move(u));
      }
    }
  }
  return s;
}

}  // namespace nelvo::account
