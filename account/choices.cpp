#include "account/choices.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fs.hpp"
#include "config/normalize.hpp"

namespace nelvo::account {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kKeyPrefix = "chosen-";
constexpr const char* kKinds[] = {"openai", "anthropic", "gemini", "openrouter", "compatible"};
constexpr const char* kRecognizers[] = {"pocketsphinx", "whisper", "deepgram", "volcengine", "none"};

std::string toml_string(std::string_view s) { return config::quoted(s, config::QuoteStyle::Toml); }

std::string toml_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + toml_string(items[i]);
  return out + "]";
}

template <size_t N>
bool one_of(std::string_view v, const char* const (&list)[N]) {
  for (const char* item : list)
    if (v == item) return true;
  return false;
}

// An id names a key in keys.toml, so it keeps to a bare key's letters.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

class Reader {
 public:
  explicit Reader(const fs::path& file) : name_(file.filename().string()) {}

  std::string at(const toml::node& n) const {
    auto line = n.source().begin.line;
    return line ? fmt::format("{} line {}", name_, line) : name_;
  }
  base::Result<std::string> text(const toml::table& t, const char* key) const {
    const toml::node* n = t.get(key);
    if (!n) return std::string();
    if (auto v = n->value<std::string>()) return *v;
    return base::err(fmt::format("{}: {} must be a text", at(*n), key));
  }
  base::Result<std::vector<std::string>> texts(const toml::table& t, const char* key) const {
    std::vector<std::string> out;
    const toml::node* n = t.get(key);
    if (!n) return out;
    const auto* list = n->as_array();
    if (!list) return base::err(fmt::format("{}: {} must be a list of texts", at(*n), key));
    for (const auto& item : *list) {
      auto v = item.value<std::string>();
      if (!v) return base::err(fmt::format("{}: {} must be a list of texts", at(item), key));
      out.push_back(*v);
    }
    return out;
  }
  base::Result<const toml::table*> table(const toml::table& root, const char* key) const {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) return base::err(fmt::format("{}: [{}] must be a table", at(*n), key));
    return n->as_table();
  }

 private:
  std::string name_;
};

}  // namespace

std::string chosen_key_name(std::string_view id) { return std::string(kKeyPrefix) + std::string(id); }

bool is_chosen_key_name(std::string_view name) { return name.starts_with(kKeyPrefix) && valid_id(name.substr(kKeyPrefix.size())); }

base::Result<Choices> read_choices(const fs::path& file, uid_t owner) {
  Choices out;
  // It steers where questions go: no one else may change it (it holds no key).
  auto bytes = base::read_trusted(file, base::Trust{owner, false, 022, false});
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return out;
  toml::table root;
  try {
    root = toml::parse(**bytes, file.string());
  } catch (const toml::parse_error& e) {
    return base::err(fmt::format("{} line {}: {}", file.filename().string(), e.source().begin.line, e.description()));
  }
  Reader r(file);
#define NELVO_TAKE(var, expr)        \
  auto var = (expr);                 \
  if (!var) return std::unexpected(var.error())

  NELVO_TAKE(ollama, r.table(root, "ollama"));
  if (*ollama) {
    NELVO_TAKE(url, r.text(**ollama, "base_url"));
    out.ollama_url = *url;
  }
  if (const toml::node* n = root.get("upstream")) {
    const auto* list = n->as_array();
    if (!list) return base::err(r.at(*n) + ": upstream must be a list of tables ([[upstream]])");
    for (const auto& item : *list) {
      const auto* t = item.as_table();
      if (!t) return base::err(r.at(item) + ": upstream must be a list of tables ([[upstream]])");
      ChosenUpstream u;
      NELVO_TAKE(id, r.text(*t, "id"));
      NELVO_TAKE(kind, r.text(*t, "kind"));
      NELVO_TAKE(base_url, r.text(*t, "base_url"));
      NELVO_TAKE(models, r.texts(*t, "models"));
      if (!valid_id(*id)) return base::err(r.at(item) + ": id must be lower-case letters, digits and -");
      for (const auto& other : out.upstreams)
        if (other.id == *id) return base::err(r.at(item) + ": id " + *id + " is used twice");
      if (!one_of(*kind, kKinds)) return base::err(r.at(item) + ": kind must be openai, anthropic, gemini, openrouter or compatible");
      if (*kind == "compatible" && base_url->empty()) return base::err(r.at(item) + ": a compatible upstream needs base_url");
      out.upstreams.push_back({std::move(*id), std::move(*kind), std::move(*base_url), std::move(*models)});
    }
  }
  NELVO_TAKE(models, r.table(root, "models"));
  if (*models) {
    NELVO_TAKE(vision, r.texts(**models, "vision"));
    out.vision_models = std::move(*vision);
  }
  NELVO_TAKE(speech, r.table(root, "speech"));
  if (*speech) {
    ChosenSpeech s;
    NELVO_TAKE(recognizer, r.text(**speech, "recognizer"));
    NELVO_TAKE(language, r.text(**speech, "language"));
    NELVO_TAKE(model, r.text(**speech, "whisper_model"));
    if (!one_of(*recognizer, kRecognizers)) {
      return base::err(r.at(**speech) + ": recognizer must be pocketsphinx, whisper, deepgram, volcengine or none");
    }
    out.speech = ChosenSpeech{std::move(*recognizer), std::move(*language), std::move(*model)};
  }
#undef NELVO_TAKE
  return out;
}

std::string choices_text(const Choices& c) {
  std::string out =
      "# Written by Orlendo's 模型与语音 settings; edits here are read at the next change.\n"
      "# service.toml, beside it, is the operator's file and wins where both name a setting.\n";
  if (!c.ollama_url.empty()) out += "\n[ollama]\nbase_url = " + toml_string(c.ollama_url) + "\n";
  for (const auto& u : c.upstreams) {
    out += "\n[[upstream]]\nid = " + toml_string(u.id) + "\nkind = " + toml_string(u.kind) + "\n";
    if (!u.base_url.empty()) out += "base_url = " + toml_string(u.base_url) + "\n";
    if (!u.models.empty()) out += "models = " + toml_list(u.models) + "\n";
  }
  if (!c.vision_models.empty()) out += "\n[models]\nvision = " + toml_list(c.vision_models) + "\n";
  if (c.speech) {
    out += "\n[speech]\nrecognizer = " + toml_string(c.speech->recognizer) + "\n";
    if (!c.speech->language.empty()) out += "language = " + toml_string(c.speech->language) + "\n";
    if (!c.speech->whisper_model.empty()) out += "whisper_model = " + toml_string(c.speech->whisper_model) + "\n";
  }
  return out;
}

base::Result<void> write_choices(const fs::path& file, const Choices& choices) {
  return base::write_atomic(file, choices_text(choices), 0600);
}

}  // namespace nelvo::account
