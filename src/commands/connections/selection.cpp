#include "commands/connections/selection.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "commands/connections/editing.hpp"
#include "config/profile.hpp"
#include "platform/request.hpp"
#include "platform/requests.hpp"
#include "platform/session.hpp"
#include "state.hpp"

namespace nelvo::commands::connections {
namespace {

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Json text_map(const config::TextMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;  // std::map walks in byte order
  return out;
}

Json hosted_entry(const platform::Session& session) {
  Json models = Json::array();
  std::map<std::string, Json> names;
  auto catalogue = platform::session_request("GET", "/models");
  if (catalogue && catalogue->is_object()) {
    if (auto data = catalogue->find("data"); data != catalogue->end() && data->is_array()) {
      for (auto& [id, name] : hosted_model_name_pairs(*data)) {
        models.push_back(id);
        names[id] = std::move(name);  // a repeated id: the later item's name wins
      }
    }
  }
  Json model_names = Json::object();
  for (auto& [id, name] : names) model_names[id] = std::move(name);
  Json entry = Json::object();
  entry["active"] = true;
  entry["api_mode"] = "chat";
  entry["base_url"] = session.base_url;
  entry["credential"] = "platform";
  entry["endpoints"] = Json::object();
  entry["headers"] = Json::object();
  entry["id"] = "platform";
  entry["key_mask"] = nullptr;
  entry["model"] = session.model;
  entry["model_names"] = std::move(model_names);
  entry["model_protocols"] = Json::object();
  entry["models"] = std::move(models);
  entry["name"] = "Orlendo";
  return entry;
}

Json saved_entry(const CompatProfile& p, const std::string& active_id,
                 const std::vector<std::pair<std::string, std::string>>& masks) {
  const std::string credential = config::connection_provider_key(p.id);
  Json mask = nullptr;
  for (const auto& [entry_id, masked] : masks) {
    if (entry_id == credential) mask = masked;
  }
  Json entry = Json::object();
  entry["active"] = p.id == active_id;
  entry["api_mode"] = p.api_mode;
  entry["base_url"] = p.base_url;
  entry["credential"] = credential;
  entry["endpoints"] = text_map(p.endpoints);
  entry["headers"] = text_map(p.headers);
  entry["id"] = p.id;
  entry["key_mask"] = std::move(mask);
  entry["model"] = p.model;
  entry["model_protocols"] = text_map(p.model_protocols);
  entry["models"] = p.models;
  entry["name"] = p.name;
  return entry;
}

}  // namespace

base::Result<void> select_in_config(config::Config& copy, const std::string& id,
                                    const std::optional<std::string>& model) {
  auto found = std::find_if(copy.compat.profiles.begin(), copy.compat.profiles.end(),
                            [&](const CompatProfile& p) { return p.id == id; });
  if (found == copy.compat.profiles.end()) return base::err("连接不存在。");
  CompatProfile& connection = *found;
  if (connection.api_mode == "system_one") return base::err("Dadiru Zuv 用于结构化决策，请选择一个对话模型。");
  if ((model ? *model : connection.model).empty()) return base::err("请先在供应商设置中填写或勾选模型 ID。");
  if (model && *model != connection.model) {
    if (!listed(connection.models, *model)) return base::err("此模型已不在该供应商的模型列表中。");
    // The model chosen before stays selectable.
    if (!connection.model.empty() && !listed(connection.models, connection.model)) {
      connection.models.push_back(connection.model);
    }
    connection.model = *model;
  }
  if (auto activated = activate_connection(copy, id); !activated) return activated;
  auto& order = copy.providers.order;
  std::erase(order, "compatible");
  order.insert(order.begin(), "compatible");
  std::erase(copy.providers.disabled, "compatible");
  return {};
}

base::Result<config::Config> connection_select(platform::Host& host, state::AppState& s, const std::string& id,
                                               const std::optional<std::string>& model) {
  if (!platform::current_session().base_url.empty()) {
    if (!model) return base::err("请选择模型");
    if (auto selected = platform::select_model(host, *model); !selected) return base::err(selected.error());
    return s.read_config([](const config::Config& c) { return config::clone_config(c); });
  }
  std::unique_lock lock(s.config->mutex);
  config::Config copy = config::clone_config(s.config->record);
  if (auto selected = select_in_config(copy, id, model); !selected) return base::err(selected.error());
  auto written = save_config_locked(s, copy);
  if (!written) return base::err("Unable to save connection selection");
  s.config->record = std::move(copy);
  lock.unlock();
  s.config_publisher->announce(*written);
  return std::move(written->snapshot);
}

std::vector<std::pair<std::string, nlohmann::json>> hosted_model_name_pairs(const nlohmann::json& data) {
  std::vector<std::pair<std::string, nlohmann::json>> pairs;
  for (const auto& item : data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    auto name = item.find("name");
    pairs.emplace_back(id->get<std::string>(), name == item.end() ? nlohmann::json(nullptr) : *name);
  }
  return pairs;
}

Json connection_list(state::AppState& s) {
  if (platform::Session session = platform::current_session(); !session.base_url.empty()) {
    return Json::array({hosted_entry(session)});
  }
  Json entries = Json::array();
  std::lock_guard config_lock(s.config->mutex);
  std::vector<std::pair<std::string, std::string>> masks;
  {
    std::lock_guard key_lock(s.keystore.mutex);
    masks = keystore::masked_entries(s.keystore.store);
  }
  const auto& compat = s.config->record.compat;
  for (const auto& p : compat.profiles) entries.push_back(saved_entry(p, compat.active_profile_id, masks));
  return entries;
}

}  // namespace nelvo::commands::connections
