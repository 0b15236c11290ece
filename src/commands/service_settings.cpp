#include "commands/service_settings.hpp"

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "platform/request.hpp"
#include "platform/session.hpp"
#include "stt/whisper_files.hpp"

namespace nelvo::commands::service_settings {
namespace {

constexpr const char* kLog = "nelvo_lib::commands::service_settings";
constexpr const char* kNotPersonal = "本版本的模型由服务端管理员设置";

// The address this start signs in to: the stored session's, else the built-in one.
std::string signed_in_base() {
  std::string base = platform::current_session().base_url;
  if (!base.empty()) return base;
  auto built_in = platform::normalize_base_url("");
  return built_in ? *built_in : std::string();
}

platform::LocalService* personal(state::AppState& s) {
  auto* service = s.local_service.get();
  if (!service) return nullptr;
  const auto& origins = service->origins();
  return std::find(origins.begin(), origins.end(), signed_in_base()) != origins.end() ? service : nullptr;
}

std::vector<std::string> store_models(state::AppState& s) {
  if (!s.whisper_models) return {};
  return stt::whisper::installed_models(s.whisper_models->root);
}

Json with_store(Json overview, state::AppState& s) {
  Json models = Json::array();
  for (const auto& m : store_models(s)) models.push_back(m);
  overview["store_models"] = std::move(models);
  return overview;
}

bool is_text(const Json& v) { return v.is_string(); }
bool is_text_or_null(const Json& v) { return v.is_null() || v.is_string(); }

// The fields each action takes and their types; anything else is refused.
base::Result<void> check_change(const Json& change) {
  if (!change.is_object()) return base::err("设置内容无效");
  auto action = change.find("action");
  if (action == change.end() || !action->is_string()) return base::err("缺少 action");
  using Check = bool (*)(const Json&);
  struct Field {
    const char* name;
    Check ok;
    bool required;
  };
  auto texts = [](const Json& v) {
    return v.is_null() || (v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& i) { return i.is_string(); }));
  };
  auto boolean = [](const Json& v) { return v.is_boolean(); };
  std::vector<Field> fields;
  const std::string& a = action->get_ref<const std::string&>();
  if (a == "add_provider") {
    fields = {{"kind", is_text, true}, {"base_url", is_text_or_null, false}, {"key", is_text_or_null, false},
              {"models", texts, false}, {"id", is_text_or_null, false}};
  } else if (a == "remove_provider") {
    fields = {{"id", is_text, true}};
  } else if (a == "ollama_url") {
    fields = {{"base_url", is_text_or_null, false}};
  } else if (a == "mark_vision") {
    fields = {{"model", is_text, true}, {"vision", boolean, true}};
  } else if (a == "voice") {
    fields = {{"recognizer", is_text, true}, {"key", is_text_or_null, false}, {"language", is_text_or_null, false},
              {"whisper_model", is_text_or_null, false}};
  } else if (a == "add_whisper_model") {
    fields = {{"model", is_text, true}};
  } else {
    return base::err("未知的设置：" + a);
  }
  for (const auto& [key, value] : change.items()) {
    if (key == "action") continue;
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return key == x.name; });
    if (f == fields.end()) return base::err("设置 " + a + " 不接受 " + key);
    if (!f->ok(value)) return base::err(key + " 的类型不对");
  }
  for (const auto& f : fields)
    if (f.required && !change.contains(f.name)) return base::err(std::string("缺少 ") + f.name);
  return {};
}

}  // namespace

Json local_status(state::AppState& s) {
  auto* service = personal(s);
  Json out = Json::object();
  out["personal"] = service != nullptr;
  auto file = service ? service->reset_codes_file() : std::nullopt;
  out["reset_codes"] = file ? Json(file->string()) : Json(nullptr);
  return out;
}

base::Result<Json> overview(state::AppState& s, const base::CancellationToken& token) {
  auto* service = personal(s);
  if (!service) return base::err(kNotPersonal);
  auto view = service->settings_overview(token);
  if (!view) return std::unexpected(view.error());
  return with_store(std::move(*view), s);
}

base::Result<Json> change(state::AppState& s, shell::Shell& shell, const Json& change,
                          const base::CancellationToken& token) {
  auto* service = personal(s);
  if (!service) return base::err(kNotPersonal);
  if (auto checked = check_change(change); !checked) return std::unexpected(checked.error());
  Json sent = change;
  if (sent["action"] == "add_whisper_model") {
    // Only a model of the program's own store, by its file name.
    std::string model = sent["model"].get<std::string>();
    auto models = store_models(s);
    if (std::find(models.begin(), models.end(), model) == models.end()) return base::err("语音模型库中没有 " + model);
    sent = Json{{"action", "add_whisper_model"}, {"path", (s.whisper_models->root / model).string()}};
  }
  auto view = service->change_settings(sent, token);
  if (!view) return std::unexpected(view.error());
  (void)shell.emit("service:changed", Json::object());
  return with_store(std::move(*view), s);
}

base::Result<Json> pull(state::AppState& s, shell::Shell& shell, const std::string& name,
                        const base::CancellationToken& token) {
  auto* service = personal(s);
  if (!service) return base::err(kNotPersonal);
  base::CancellationToken mine = token.child();
  bool taken = s.model_pull.write([&](std::optional<base::CancellationToken>& running) {
    if (running) return false;
    running = mine;
    return true;
  });
  if (!taken) return base::err("已有模型正在下载，请等它完成或取消");
  int shown = -1;
  std::string status;
  auto pulled = service->pull_model(
      name,
      [&](const Json& p) {
        // One event per step of the bar or change of status, not per line Ollama writes.
        int permille = p.value("permille", 0);
        std::string now = p.value("status", "");
        if (permille == shown && now == status) return;
        shown = permille;
        status = now;
        Json event = p;
        event["name"] = name;
        (void)shell.emit("service:pull", event);
      },
      mine);
  s.model_pull.write([](std::optional<base::CancellationToken>& running) { running.reset(); });
  if (!pulled) return std::unexpected(pulled.error());
  LOG_INFO(kLog, "service_settings: {} was pulled", name);
  (void)shell.emit("service:changed", Json::object());
  return overview(s, token);
}

void cancel_pull(state::AppState& s) {
  s.model_pull.read([](const std::optional<base::CancellationToken>& running) {
    if (running) running->cancel();
  });
}

}  // namespace nelvo::commands::service_settings
