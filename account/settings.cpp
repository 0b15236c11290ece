#include "account/settings.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <span>

#include "account/addresses.hpp"
#include "account/choices.hpp"
#include "account/client_address.hpp"
#include "account/credits.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"

namespace nelvo::account {
namespace {
namespace fs = std::filesystem;
constexpr const char* kLog = "nelvo_lib::account::settings";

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

base::Result<std::optional<toml::table>> parse_file(const fs::path& file, const base::Trust& trust) {
  auto text = base::read_trusted(file, trust);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<toml::table>();
  try {
    return std::optional<toml::table>(toml::parse(**text, file.string()));
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} line {}: {}", file.filename().string(), e.source().begin.line,
                                       e.description()));
  }
}

// Every table service.toml may hold and its keys. A key or table not listed
// is an error: a misspelt one would be ignored and its default used instead.
constexpr std::string_view kServerKeys[] = {"listen", "certificate", "private_key", "trusted_proxies", "public_host",
                                            "token_idle_days"};
constexpr std::string_view kPricesKeys[] = {"answer_credits", "speech_block_seconds", "speech_credits", "signup_credits"};
constexpr std::string_view kSmtpKeys[] = {"url", "from", "user", "ca_file"};
constexpr std::string_view kSpeechKeys[] = {"recognizer", "language", "volcengine_stream_url", "volcengine_flash_url",
                                            "deepgram_url", "connections_per_account", "whisper_model"};
constexpr std::string_view kUpstreamKeys[] = {"kind", "base_url", "models", "vision_models", "key_name"};
constexpr std::string_view kRegistrationKeys[] = {"open", "confirm", "allowed_domains", "per_client_per_hour"};
constexpr std::string_view kLimitsKeys[] = {"answers_per_day", "speech_minutes_per_day"};
constexpr std::string_view kLogKeys[] = {"file"};
struct KnownTable {
  std::string_view name;
  std::span<const std::string_view> keys;
  bool list;  // [[name]]
};
constexpr KnownTable kKnownTables[] = {{"server", kServerKeys, false},
                                       {"prices", kPricesKeys, false},
                                       {"smtp", kSmtpKeys, false},
                                       {"speech", kSpeechKeys, false},
                                       {"upstream", kUpstreamKeys, true},
                                       {"registration", kRegistrationKeys, false},
                                       {"limits", kLimitsKeys, false},
                                       {"log", kLogKeys, false}};
// Keys that once meant something and now do nothing: a warning, not an error.
struct RemovedKey {
  std::string_view table;
  std::string_view key;
};
constexpr RemovedKey kRemovedKeys[] = {{"speech", "volcengine_app_key"}};

base::Result<void> check_table_keys(const fs::path& file, const KnownTable& known, const toml::table& table) {
  for (const auto& [key, node] : table) {
    const std::string_view k = key.str();
    if (std::ranges::find(known.keys, k) != known.keys.end()) continue;
    if (std::ranges::any_of(kRemovedKeys, [&](const RemovedKey& r) { return r.table == known.name && r.key == k; })) {
      LOG_WARN(kLog, "{}: {} in [{}] is no longer used; remove it", place(file, node), k, known.name);
      continue;
    }
    return std::unexpected(fmt::format("{}: unknown key {} in [{}]", place(file, node), k, known.name));
  }
  return {};
}

// Checks the names in service.toml against what the loader reads; a wrong
// form of a known table is the loader's to report.
base::Result<void> check_known_keys(const fs::path& file, const toml::table& root) {
  for (const auto& [key, node] : root) {
    const std::string_view k = key.str();
    auto known = std::ranges::find(kKnownTables, k, &KnownTable::name);
    if (known == std::end(kKnownTables)) {
      if (node.is_table() || node.is_array_of_tables()) {
        return std::unexpected(fmt::format("{}: unknown table [{}]", place(file, node), k));
      }
      return std::unexpected(fmt::format("{}: unknown key {}", place(file, node), k));
    }
    if (known->list && node.is_array()) {
      for (const auto& item : *node.as_array()) {
        if (auto* t = item.as_table()) {
          if (auto r = check_table_keys(file, *known, *t); !r) return r;
        }
      }
    } else if (!known->list && node.is_table()) {
      if (auto r = check_table_keys(file, *known, *node.as_table()); !r) return r;
    }
  }
  return {};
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
  void number(const char* key, int64_t& out, int64_t min, int64_t max) {
    if (auto* n = table_.get(key)) {
      auto v = n->value<int64_t>();
      if (!v || *v < min || *v > max) return fail(*n, key, fmt::format("a whole number from {} to {}", min, max));
      out = *v;
    }
  }
  void number(const char* key, std::optional<int64_t>& out, int64_t min, int64_t max) {
    if (table_.get(key)) {
      int64_t v = 0;
      number(key, v, min, max);
      out = v;
    }
  }
  void flag(const char* key, std::optional<bool>& out) {
    if (auto* n = table_.get(key)) {
      if (auto v = n->value<bool>()) {
        out = *v;
      } else {
        fail(*n, key, "true or false");
      }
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

struct KeyEntry {
  std::string value;
  std::string place;  // "keys.toml line N"
};

base::Result<std::map<std::string, KeyEntry>> read_keys(const fs::path& file, uid_t owner) {
  std::map<std::string, KeyEntry> out;
  auto parsed = parse_file(file, base::private_file(owner));
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return out;
  for (const auto& [key, node] : **parsed) {
    auto v = node.value<std::string>();
    if (!v) return std::unexpected(fmt::format("{}: {} must be a text", place(file, node), std::string(key.str())));
    out.emplace(std::string(key.str()), KeyEntry{*v, place(file, node)});
  }
  return out;
}

// A key that no setting asks for is most likely misnamed.
void warn_unused_keys(const std::map<std::string, KeyEntry>& keys, const std::set<std::string>& used) {
  for (const auto& [name, entry] : keys) {
    if (!used.contains(name)) LOG_WARN(kLog, "{}: no setting uses the key named {}", entry.place, name);
  }
}

}  // namespace

base::Result<void> check_registration(const Settings& s) {
  const bool confirm = s.confirm_registrations();
  if (!s.registration.allowed_domains.empty() && !confirm) {
    return base::err(
        "service.toml: [registration] allowed_domains needs confirm = true: without a confirmation mail anyone "
        "could register an address of those domains");
  }
  if (s.team && confirm && !s.smtp && (s.registration_open() || !s.registration.allowed_domains.empty())) {
    return base::err(
        "service.toml: open registration is confirmed by mail, and there is no [smtp] to send it: set [smtp], "
        "or close registration ([registration] open = false, with invites), or on a trusted network set "
        "[registration] confirm = false");
  }
  return {};
}

Environment process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

using KeyFor = std::function<std::optional<std::string>(const std::string& name, const char* env_name)>;

// service.toml's tables into `s`; every error is the file's.
base::Result<void> read_service_toml(const fs::path& file, const toml::table& root, const KeyFor& key_for,
                                     Settings& s) {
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
    f.text("public_host", s.server.public_host);
    f.number("token_idle_days", s.server.token_idle_days, 1, 36500);
    if (auto r = check(f); !r) return std::unexpected(r.error());
    for (const auto& proxy : s.server.trusted_proxies) {
      if (!parse_address_range(proxy)) {
        return std::unexpected(fmt::format("{}: trusted_proxies: \"{}\" is not an address or a range such as 10.0.0.0/8",
                                           place(file, *(*t)->get("trusted_proxies")), proxy));
      }
    }
    if (!s.server.public_host.empty()) {
      auto name = host_name(s.server.public_host);
      if (!name) {
        return std::unexpected(fmt::format("{}: public_host: \"{}\" is not a host name such as team.example.org",
                                           place(file, *(*t)->get("public_host")), s.server.public_host));
      }
      s.server.public_host = *name;
    }
  }
  if (auto t = section("prices"); !t) {
    return std::unexpected(t.error());
  } else if (*t) {
    // Capped, so that no balance can pass what SQLite keeps as an integer.
    Fields f(file, **t);
    f.number("answer_credits", s.prices.answer_credits, 0, kMaxCredits);
    f.number("speech_block_seconds", s.prices.speech_block_seconds, 1, 86400);
    f.number("speech_credits", s.prices.speech_credits, 0, kMaxCredits);
    f.number("signup_credits", s.prices.signup_credits, 0, kMaxCredits);
    if (auto r = check(f); !r) return std::unexpected(r.error());
  }
  if (auto t = section("registration"); !t) {
    return std::unexpected(t.error());
  } else if (*t) {
    Fields f(file, **t);
    f.flag("open", s.registration.open);
    f.flag("confirm", s.registration.confirm);
    f.texts("allowed_domains", s.registration.allowed_domains);
    f.number("per_client_per_hour", s.registration.per_client_per_hour, 0, 1'000'000);
    if (auto r = check(f); !r) return std::unexpected(r.error());
    for (auto& domain : s.registration.allowed_domains) {
      auto form = domain_form(domain);
      if (!form) {
        return std::unexpected(fmt::format("{}: allowed_domains: \"{}\" is no domain name",
                                           place(file, *(**t).get("allowed_domains")), domain));
      }
      domain = *form;
    }
  }
  if (auto t = section("limits"); !t) {
    return std::unexpected(t.error());
  } else if (*t) {
    Fields f(file, **t);
    f.number("answers_per_day", s.limits.answers_per_day, 0, 1'000'000'000);
    f.number("speech_minutes_per_day", s.limits.speech_minutes_per_day, 0, 1440);
    if (auto r = check(f); !r) return std::unexpected(r.error());
  }
  if (auto t = section("log"); !t) {
    return std::unexpected(t.error());
  } else if (*t) {
    Fields f(file, **t);
    std::string log_file;
    f.text("file", log_file);
    if (auto r = check(f); !r) return std::unexpected(r.error());
    if (!log_file.empty()) s.log.file = file.parent_path() / log_file;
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
    f.text("deepgram_url", s.speech.deepgram_url);
    f.number("connections_per_account", s.speech.connections_per_account, 1);
    f.text("whisper_model", s.speech.whisper_model);
    if (auto r = check(f); !r) return std::unexpected(r.error());
    const auto& r = s.speech.recognizer;
    if (r != "pocketsphinx" && r != "whisper" && r != "volcengine" && r != "deepgram" && r != "none") {
      return std::unexpected(file.filename().string() +
                             ": [speech] recognizer must be \"pocketsphinx\", \"whisper\", \"volcengine\", \"deepgram\" or \"none\"");
    }
  }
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
    s.upstreams_named = true;
  }
  if (const auto* speech = root.get("speech"); speech && speech->is_table() && speech->as_table()->contains("recognizer")) {
    s.speech.set_by = SetBy::ServiceToml;
  }
  return {};
}

// The automatic Ollama, at the section's address or its default one.
void add_ollama(Settings& s, const Choices& choices) {
  UpstreamSettings ollama;
  ollama.kind = "ollama";
  ollama.base_url = choices.ollama_url;
  ollama.automatic = true;
  ollama.set_by = choices.ollama_url.empty() ? SetBy::Default : SetBy::Section;
  s.upstreams.push_back(std::move(ollama));
}

// Each hosted kind whose key is in keys.toml or the environment.
void add_environment_keys(Settings& s, const KeyFor& key_for) {
  for (const auto& k : kKinds) {
    if (!k.env) continue;
    if (auto key = key_for(k.kind, k.env)) {
      UpstreamSettings u;
      u.kind = k.kind;
      u.key = std::move(key);
      u.automatic = true;
      u.set_by = SetBy::Environment;
      s.upstreams.push_back(std::move(u));
    }
  }
}

// What the section chose, where service.toml leaves it open.
void add_choices(Settings& s, const Choices& choices, const std::map<std::string, KeyEntry>& keys) {
  auto key = [&](const std::string& id) -> std::optional<std::string> {
    auto it = keys.find(chosen_key_name(id));
    if (it == keys.end() || it->second.value.empty()) return std::nullopt;
    return it->second.value;
  };
  for (const auto& c : choices.upstreams) {
    UpstreamSettings u;
    u.kind = c.kind;
    u.base_url = c.base_url;
    u.models = c.models;
    u.key = key(c.id);
    u.set_by = SetBy::Section;
    u.id = c.id;
    s.upstreams.push_back(std::move(u));
  }
  if (choices.speech && s.speech.set_by != SetBy::ServiceToml) {
    s.speech.recognizer = choices.speech->recognizer;
    s.speech.language = choices.speech->language.empty() ? s.speech.language : choices.speech->language;
    s.speech.whisper_model = choices.speech->whisper_model;
    s.speech.volcengine_key = key("volcengine");
    s.speech.deepgram_key = key("deepgram");
    s.speech.set_by = SetBy::Section;
  }
}

}  // namespace

SettingsLoad load_settings_from(const fs::path& data_dir, const Environment& env, bool leave_out_broken, uid_t owner) {
  SettingsLoad out;
  // A broken file is read as missing, or ends the load.
  auto broken = [&](const char* file, std::string reason) {
    out.problems.push_back({file, std::move(reason)});
    return leave_out_broken;
  };
  std::map<std::string, KeyEntry> keys;
  if (auto read = read_keys(data_dir / "keys.toml", owner); read) {
    keys = std::move(*read);
  } else if (!broken("keys.toml", read.error())) {
    return out;
  }
  std::set<std::string> used_keys = {"smtp", "volcengine", "deepgram"};
  for (const auto& k : kKinds) used_keys.insert(k.kind);
  KeyFor key_for = [&](const std::string& name, const char* env_name) -> std::optional<std::string> {
    used_keys.insert(name);
    if (auto it = keys.find(name); it != keys.end() && !it->second.value.empty()) return it->second.value;
    if (env_name) return env(env_name);
    return std::nullopt;
  };
  Choices choices;
  if (auto read = read_choices(data_dir / kChoicesFile, owner); read) {
    choices = std::move(*read);
  } else if (!broken(kChoicesFile, read.error())) {
    return out;
  }

  Settings s;
  s.speech.whisper_dir = data_dir / "whisper";
  const fs::path file = data_dir / "service.toml";
  // Root may own it too (a file the operator keeps in /etc); no one else may change it.
  auto parsed = parse_file(file, base::Trust{owner, true, 022, true});
  // Not a copy: a copied node forgets where it stood in the file.
  const toml::table no_settings;
  const toml::table& root = parsed && *parsed ? **parsed : no_settings;
  base::Result<void> read = !parsed ? std::unexpected(parsed.error()) : check_known_keys(file, root);
  if (read) read = read_service_toml(file, root, key_for, s);
  if (!read) {
    if (!broken("service.toml", read.error())) return out;
    Settings fresh;
    fresh.speech.whisper_dir = s.speech.whisper_dir;
    s = std::move(fresh);
  }
  s.speech.volcengine_key = key_for("volcengine", nullptr);
  s.speech.deepgram_key = key_for("deepgram", "DEEPGRAM_API_KEY");
  // The section's upstreams join the automatic ones (or the named ones), ahead of the environment's keys.
  if (!s.upstreams_named) add_ollama(s, choices);
  add_choices(s, choices, keys);
  if (!s.upstreams_named) add_environment_keys(s, key_for);
  // The user's own marks of models that read screenshots, whichever upstream offers them.
  for (auto& u : s.upstreams) u.vision_models.insert(u.vision_models.end(), choices.vision_models.begin(), choices.vision_models.end());
  // The section's own keys are its to use, even one whose upstream was removed.
  for (const auto& [name, entry] : keys) {
    if (is_chosen_key_name(name)) used_keys.insert(name);
  }
  warn_unused_keys(keys, used_keys);
  out.settings = std::move(s);
  return out;
}

base::Result<Settings> load_settings(const fs::path& data_dir, const Environment& env, uid_t owner) {
  auto loaded = load_settings_from(data_dir, env, false, owner);
  if (!loaded.problems.empty()) return std::unexpected(loaded.problems.front().reason);
  return std::move(*loaded.settings);
}

}  // namespace nelvo::account
