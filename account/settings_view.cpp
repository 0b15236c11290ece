#include "account/settings_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "account/choices.hpp"
#include "account/key_file.hpp"
#include "account/service.hpp"
#include "account/speech/factory.hpp"
#include "account/speech/whisper.hpp"
#include "account/upstream_check.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "llm/connection_urls.hpp"
#include "llm/factory.hpp"
#include "net/url.hpp"

namespace nelvo::account {
namespace {
namespace fs = std::filesystem;
using OJson = SettingsView::Json;

constexpr const char* kLog = "nelvo_lib::account::settings";
// What the section waits for each upstream it shows, and for a key's test.
const llm::ListingLimits kShowLimits{std::chrono::seconds(2), std::chrono::seconds(5)};
const llm::ListingLimits kTestLimits{std::chrono::seconds(5), std::chrono::seconds(20)};
constexpr size_t kMaxModels = 50;
constexpr size_t kMaxText = 2000;

const char* set_by_name(SetBy by) {
  switch (by) {
    case SetBy::Default: return "default";
    case SetBy::Environment: return "environment";
    case SetBy::ServiceToml: return "service.toml";
    case SetBy::Section: return "section";
  }
  return "default";
}

std::string kind_label(const std::string& kind) {
  if (kind == "openai") return "OpenAI";
  if (kind == "anthropic") return "Anthropic";
  if (kind == "gemini") return "Gemini";
  if (kind == "openrouter") return "OpenRouter";
  if (kind == "ollama") return "Ollama";
  return "兼容接口";
}

bool hosted_kind(const std::string& kind) {
  return kind == "openai" || kind == "anthropic" || kind == "gemini" || kind == "openrouter";
}

std::string ollama_address(const UpstreamSettings& u) {
  return u.base_url.empty() ? llm::PublicBases{}.ollama : llm::connection_urls::trim_base_url(u.base_url);
}

// The section's name for an upstream it shows.
std::string view_id(const UpstreamSettings& u, size_t index) {
  if (u.automatic) return "auto-" + u.kind;
  if (u.set_by == SetBy::Section) return u.id;
  return "service-toml-" + std::to_string(index + 1);
}

OJson masked(const std::optional<std::string>& key) { return key ? OJson(masked_key(*key)) : OJson(nullptr); }

// ---- what a change carries, each field checked

base::Result<std::string> text_of(const OJson& change, const char* key, bool required) {
  auto it = change.find(key);
  if (it == change.end() || it->is_null()) {
    if (required) return base::err(std::string("缺少 ") + key);
    return std::string();
  }
  if (!it->is_string()) return base::err(std::string(key) + " 必须是文字");
  std::string v = base::text::trim(it->get<std::string>());
  if (v.size() > kMaxText || !base::text::is_valid_utf8(v)) return base::err(std::string(key) + " 无效");
  if (required && v.empty()) return base::err(std::string("缺少 ") + key);
  return v;
}

base::Result<std::vector<std::string>> texts_of(const OJson& change, const char* key) {
  std::vector<std::string> out;
  auto it = change.find(key);
  if (it == change.end() || it->is_null()) return out;
  if (!it->is_array() || it->size() > kMaxModels) return base::err(std::string(key) + " 必须是至多 50 个名称的列表");
  for (const auto& item : *it) {
    if (!item.is_string()) return base::err(std::string(key) + " 必须是名称的列表");
    std::string v = base::text::trim(item.get<std::string>());
    if (v.empty()) continue;
    if (v.size() > 200 || !base::text::is_valid_utf8(v)) return base::err("模型名称无效：" + v);
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

// An http(s) address without user, query or fragment, its trailing slashes dropped.
base::Result<std::string> address_of(const std::string& text) {
  auto url = net::parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment) {
    return base::err("地址无效：请填写 http:// 或 https:// 开头的地址");
  }
  std::string out = url->href();
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// A key as typed: one line of printable text.
base::Result<std::string> key_of(const OJson& change) {
  auto it = change.find("key");
  if (it == change.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::err("密钥必须是文字");
  std::string key = base::text::trim(it->get<std::string>());
  if (key.size() > 4096 || !base::text::is_valid_utf8(key)) return base::err("密钥无效");
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return base::err("密钥不能包含换行或控制字符");
  return key;
}

const UpstreamSettings* section_upstream(const Settings& s, const std::string& id) {
  for (const auto& u : s.upstreams)
    if (u.set_by == SetBy::Section && u.id == id) return &u;
  return nullptr;
}

const UpstreamSettings* used_ollama(const Settings& s) {
  for (const auto& u : s.upstreams)
    if (u.kind == "ollama") return &u;
  return nullptr;
}

std::string fresh_compatible_id(const Choices& c) {
  for (int n = 1;; ++n) {
    std::string id = "compatible-" + std::to_string(n);
    if (std::none_of(c.upstreams.begin(), c.upstreams.end(), [&](const ChosenUpstream& u) { return u.id == id; })) return id;
  }
}

// Links the file into the folder where it can, copies it where it cannot
// (another file system); the name appears whole or not at all.
base::Result<void> link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::path temp = to;
  temp += ".part";
  fs::remove(temp, ec);
  if (::link(from.c_str(), temp.c_str()) != 0) {
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fs::remove(temp, ec);
      return base::err("无法复制模型：" + ec.message());
    }
  }
  fs::rename(temp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return base::err("无法复制模型：" + ec.message());
  }
  return {};
}

}  // namespace

OJson SettingsView::overview(const base::CancellationToken& token) {
  const ServiceContext& c = service_.context();
  auto settings = c.settings.get();
  auto offered = c.offered();
  auto choices = read_choices(c.data_dir / kChoicesFile);
  const std::vector<std::string> marks = choices ? choices->vision_models : std::vector<std::string>{};

  // Every upstream is asked at once.
  std::vector<base::Task<UpstreamCheck>> checks;
  for (const auto& u : settings->upstreams) {
    checks.push_back(base::spawn_blocking(
        [u](const base::CancellationToken& t) { return check_upstream(u, kShowLimits, t); }, token.child()));
  }
  std::optional<base::Result<std::vector<OllamaModel>>> installed;
  const UpstreamSettings* ollama = used_ollama(*settings);
  if (ollama) installed = ollama_models(ollama_address(*ollama), kShowLimits, token);

  OJson upstreams = OJson::array();
  for (size_t i = 0; i < settings->upstreams.size(); ++i) {
    const auto& u = settings->upstreams[i];
    auto check = checks[i].join();
    OJson models = OJson::array();
    for (const auto& m : *offered)
      if (m.upstream == i) models.push_back(m.id);
    const char* state = "answering";
    std::string message;
    if (hosted_kind(u.kind) && !u.key) {
      state = "no_key";
    } else if (!check || !check->ok) {
      state = u.kind == "ollama" ? "not_found" : "failing";
      message = check ? check->message : check.error();
    }
    upstreams.push_back(OJson{{"id", view_id(u, i)},
                             {"kind", u.kind},
                             {"label", kind_label(u.kind)},
                             {"base_url", u.kind == "ollama" ? ollama_address(u) : u.base_url},
                             // An automatic one at the section's address is still found by itself.
                             {"set_by", set_by_name(u.automatic && u.set_by == SetBy::Section ? SetBy::Default : u.set_by)},
                             {"removable", !u.automatic && u.set_by == SetBy::Section},
                             {"key", masked(u.key)},
                             {"state", state},
                             {"message", message},
                             {"models", models}});
  }

  OJson all = OJson::array();
  for (const auto& m : *offered) {
    bool marked = std::find(marks.begin(), marks.end(), m.id) != marks.end();
    all.push_back(OJson{{"id", m.id},
                       {"vision", m.vision},
                       {"marked", marked},
                       {"upstream", m.upstream < settings->upstreams.size()
                                        ? kind_label(settings->upstreams[m.upstream].kind)
                                        : std::string()}});
  }
  auto pick = [&](const char* workflow, bool images) -> OJson {
    auto choice = choose_model(*offered, workflow, workflow, std::nullopt, images);
    if (!choice) return nullptr;
    return OJson{{"model", choice->model.id}, {"reads_images", choice->model.vision}};
  };

  OJson ollama_view = {{"used", ollama != nullptr}};
  if (ollama) {
    OJson models = OJson::array();
    if (installed && *installed) {
      for (const auto& m : **installed) {
        bool vision = known_vision_model(m.name);
        for (const auto& o : *offered)
          if (o.id == m.name) vision = o.vision;
        models.push_back(OJson{{"name", m.name}, {"size", m.size}, {"vision", vision}});
      }
    }
    ollama_view["base_url"] = ollama_address(*ollama);
    ollama_view["set_by"] = set_by_name(ollama->set_by);
    ollama_view["editable"] = ollama->automatic;
    ollama_view["found"] = installed->has_value();
    ollama_view["message"] = *installed ? std::string() : installed->error();
    ollama_view["models"] = models;
  }

  const auto& sp = settings->speech;
  auto folder = speech::look_in_whisper_folder(sp.whisper_dir);
  OJson whisper_models = OJson::array();
  for (const auto& m : folder.models) whisper_models.push_back(m);
  std::optional<std::string> voice_key;
  if (sp.recognizer == "deepgram") voice_key = sp.deepgram_key;
  if (sp.recognizer == "volcengine") voice_key = sp.volcengine_key;
  auto failure = c.speech_failure();
  OJson voice = {{"recognizer", sp.recognizer},
                {"set_by", set_by_name(sp.set_by)},
                {"editable", sp.set_by != SetBy::ServiceToml},
                {"language", sp.language},
                {"key", masked(voice_key)},
                {"failure", failure ? OJson(*failure) : OJson(nullptr)},
                {"whisper",
                 {{"cli", folder.cli ? OJson(folder.cli->string()) : OJson(nullptr)},
                  {"folder", sp.whisper_dir.string()},
                  {"models", whisper_models},
                  {"model", sp.whisper_model}}}};

  OJson problems = OJson::array();
  for (const auto& p : service_.problems()) problems.push_back(OJson{{"file", p.file}, {"reason", p.reason}});
  return OJson{{"problems", problems},
              {"upstreams_named", settings->upstreams_named},
              {"upstreams", upstreams},
              {"models", all},
              {"picks", {{"written", pick("written", true)}, {"interview", pick("interview", false)}}},
              {"ollama", ollama_view},
              {"voice", voice}};
}

base::Result<OJson> SettingsView::change(const OJson& change, const base::CancellationToken& token) {
  if (!change.is_object()) return base::err("设置内容无效");
  auto action = text_of(change, "action", true);
  if (!action) return std::unexpected(action.error());
  const ServiceContext& c = service_.context();
  const fs::path keys_file = c.data_dir / "keys.toml";
  const fs::path choices_file = c.data_dir / kChoicesFile;

  std::unique_lock lock(m_);
  auto settings = c.settings.get();
  auto choices = read_choices(choices_file);
  if (!choices) return base::err("无法读取 " + std::string(kChoicesFile) + "：" + choices.error());
  Choices next = *choices;
  std::optional<std::pair<std::string, std::string>> new_key;  // keys.toml name and value
  std::optional<std::string> dropped_key;

  if (*action == "add_provider") {
    auto kind = text_of(change, "kind", true);
    auto base_url = text_of(change, "base_url", false);
    auto models = texts_of(change, "models");
    auto key = key_of(change);
    auto id = text_of(change, "id", false);
    for (const auto* r : {&kind, &base_url, &id})
      if (!*r) return std::unexpected(r->error());
    if (!models) return std::unexpected(models.error());
    if (!key) return std::unexpected(key.error());
    if (!hosted_kind(*kind) && *kind != "compatible") return base::err("服务商无效：" + *kind);
    std::string url;
    if (!base_url->empty()) {
      auto checked = address_of(*base_url);
      if (!checked) return std::unexpected(checked.error());
      url = *checked;
    } else if (*kind == "compatible") {
      return base::err("兼容接口需要填写地址");
    }
    // One entry per hosted kind; a compatible address is new unless named.
    std::string chosen = hosted_kind(*kind) ? *kind : (id->empty() ? fresh_compatible_id(next) : *id);
    auto at = std::find_if(next.upstreams.begin(), next.upstreams.end(), [&](const ChosenUpstream& u) { return u.id == chosen; });
    if (!id->empty() && at == next.upstreams.end() && !hosted_kind(*kind)) return base::err("没有这个服务：" + *id);
    UpstreamSettings candidate;
    candidate.kind = *kind;
    candidate.base_url = url;
    candidate.models = *models;
    candidate.set_by = SetBy::Section;
    candidate.id = chosen;
    if (!key->empty()) {
      candidate.key = *key;
    } else if (const auto* kept = section_upstream(*settings, chosen)) {
      candidate.key = kept->key;
    }
    if (hosted_kind(*kind) && !candidate.key) return base::err("请填写密钥");
    auto tested = check_upstream(candidate, kTestLimits, token);
    if (!tested.ok) {
      LOG_INFO(kLog, "account: a {} key did not pass its test", *kind);
      return base::err("测试未通过：" + tested.message);
    }
    ChosenUpstream entry{chosen, *kind, url, *models};
    if (at == next.upstreams.end()) {
      next.upstreams.push_back(std::move(entry));
    } else {
      *at = std::move(entry);
    }
    if (!key->empty()) new_key = {chosen_key_name(chosen), *key};
  } else if (*action == "remove_provider") {
    auto id = text_of(change, "id", true);
    if (!id) return std::unexpected(id.error());
    auto before = next.upstreams.size();
    std::erase_if(next.upstreams, [&](const ChosenUpstream& u) { return u.id == *id; });
    if (next.upstreams.size() == before) return base::err("没有这个服务：" + *id);
    dropped_key = chosen_key_name(*id);
  } else if (*action == "ollama_url") {
    auto base_url = text_of(change, "base_url", false);
    if (!base_url) return std::unexpected(base_url.error());
    if (settings->upstreams_named) return base::err("上游由 service.toml 设置，Ollama 地址请在那里修改");
    if (base_url->empty()) {
      next.ollama_url.clear();
    } else {
      auto checked = address_of(*base_url);
      if (!checked) return std::unexpected(checked.error());
      next.ollama_url = *checked == llm::PublicBases{}.ollama ? std::string() : *checked;
    }
  } else if (*action == "mark_vision") {
    auto model = text_of(change, "model", true);
    if (!model) return std::unexpected(model.error());
    auto vision = change.find("vision");
    if (vision == change.end() || !vision->is_boolean()) return base::err("vision 必须是 true 或 false");
    std::erase(next.vision_models, *model);
    if (vision->get<bool>()) next.vision_models.push_back(*model);
  } else if (*action == "voice") {
    if (settings->speech.set_by == SetBy::ServiceToml) return base::err("语音识别由 service.toml 设置");
    auto recognizer = text_of(change, "recognizer", true);
    auto language = text_of(change, "language", false);
    auto model = text_of(change, "whisper_model", false);
    auto key = key_of(change);
    for (const auto* r : {&recognizer, &language, &model})
      if (!*r) return std::unexpected(r->error());
    if (!key) return std::unexpected(key.error());
    const std::set<std::string> known = {"pocketsphinx", "whisper", "deepgram", "volcengine", "none"};
    if (!known.contains(*recognizer)) return base::err("识别方式无效：" + *recognizer);
    if (language->size() > 16 || !std::all_of(language->begin(), language->end(), [](char ch) {
          return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-';
        })) {
      return base::err("语言代码无效：" + *language);
    }
    SpeechSettings candidate = settings->speech;
    candidate.recognizer = *recognizer;
    if (!language->empty()) candidate.language = *language;
    candidate.whisper_model = *model;
    bool keyed = *recognizer == "deepgram" || *recognizer == "volcengine";
    if (keyed && !key->empty()) {
      (*recognizer == "deepgram" ? candidate.deepgram_key : candidate.volcengine_key) = *key;
    } else if (keyed && settings->speech.set_by != SetBy::Section) {
      // A key the operator gave for service.toml's own choice is not the section's.
      (*recognizer == "deepgram" ? candidate.deepgram_key : candidate.volcengine_key) = std::nullopt;
    }
    if (keyed && !(*recognizer == "deepgram" ? candidate.deepgram_key : candidate.volcengine_key)) {
      return base::err("请填写密钥");
    }
    auto made = speech::make_recognizer(candidate);
    if (!made) return base::err("测试未通过：" + made.error());
    if (keyed && *made) {
      // The key is tried on the stream a meeting would open.
      auto decoder = (*made)->open();
      if (!decoder) {
        LOG_INFO(kLog, "account: a {} key did not pass its test", *recognizer);
        return base::err("测试未通过：" + decoder.error());
      }
      (void)(*decoder)->finish();
    }
    next.speech = ChosenSpeech{*recognizer, *language, *model};
    if (keyed && !key->empty()) new_key = {chosen_key_name(*recognizer), *key};
  } else if (*action == "add_whisper_model") {
    auto path = text_of(change, "path", true);
    if (!path) return std::unexpected(path.error());
    fs::path from(*path);
    std::string name = from.filename().string();
    if (!from.is_absolute() || !name.starts_with("ggml-") || !name.ends_with(".bin") || !fs::is_regular_file(from)) {
      return base::err("不是 Whisper 模型文件：" + *path);
    }
    fs::path models = settings->speech.whisper_dir / "models";
    if (auto made = base::create_private_dir(models); !made) return base::err(models.string() + "：" + made.error());
    if (auto linked = link_or_copy(from, models / name); !linked) return std::unexpected(linked.error());
    lock.unlock();
    return overview(token);
  } else {
    return base::err("未知的设置：" + *action);
  }

  // The key first: choices that name a key never come without it.
  if (new_key) {
    if (auto r = set_key(keys_file, new_key->first, new_key->second); !r) return base::err("无法保存密钥：" + r.error());
  }
  if (next != *choices) {
    if (auto r = write_choices(choices_file, next); !r) return base::err("无法保存设置：" + r.error());
  }
  if (dropped_key) {
    if (auto r = remove_key(keys_file, *dropped_key); !r) LOG_WARN(kLog, "account: a removed key stays in keys.toml: {}", r.error());
  }
  if (auto reloaded = service_.reload(); !reloaded) {
    LOG_WARN(kLog, "account: the change is saved and waits for the files to load");
  }
  lock.unlock();
  return overview(token);
}

base::Result<void> SettingsView::pull(const std::string& name, const std::function<void(const PullProgress&)>& on_progress,
                                      const base::CancellationToken& token) {
  if (!valid_ollama_name(name)) return base::err("模型名称无效：" + name);
  auto settings = service_.context().settings.get();
  const UpstreamSettings* ollama = used_ollama(*settings);
  if (!ollama) return base::err("服务没有使用 Ollama");
  LOG_INFO(kLog, "account: pulling {} into Ollama", name);
  if (auto pulled = pull_ollama_model(ollama_address(*ollama), name, on_progress, token); !pulled) {
    LOG_WARN(kLog, "account: pulling {} failed: {}", name, pulled.error());
    return pulled;
  }
  // Offered before the section shows the pull as done.
  service_.context().relist(token);
  return {};
}

}  // namespace nelvo::account
