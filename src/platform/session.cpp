#include "platform/session.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "paths.hpp"
#include "platform/request.hpp"

namespace nelvo::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCannotSave = "登录信息无法保存";

struct Cell {
  std::shared_mutex lock;
  Session value;
};

Cell& cell() {
  static Cell* c = new Cell();
  return *c;
}

}  // namespace

base::Result<std::string> session_to_json(const Session& s) {
  nlohmann::ordered_json answers = nlohmann::ordered_json::object();
  for (const auto& [workflow, model] : s.answer_models) answers[workflow] = model;  // std::map: ascending bytes
  nlohmann::ordered_json j = {{"base_url", s.base_url},
                              {"token", s.token},
                              {"model", s.model},
                              {"answer_models", std::move(answers)},
                              {"account_key", s.account_key}};
  try {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return base::err(kCannotSave);
  }
}

base::Result<Session> session_from_json(std::string_view text) {
  // Duplicate keys of the record and of answer_models make it unreadable;
  // members of skipped keys are not looked into.
  struct Open {
    bool checked;
    std::set<std::string> keys;
    std::string last;
  };
  std::vector<Open> open;
  bool duplicate = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open.push_back({open.empty() || (open.size() == 1 && open.back().last == "answer_models"), {}, {}});
    } else if (event == E::object_end) {
      open.pop_back();
    } else if (event == E::key) {
      Open& o = open.back();
      o.last = value.get<std::string>();
      if (o.checked && !o.keys.insert(o.last).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception&) {
    return base::err("invalid type: expected struct Session");
  }
  if (duplicate || !j.is_object()) return base::err("invalid type: expected struct Session");
  Session s;
  for (auto& [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"base_url", &s.base_url}, {"token", &s.token}, {"model", &s.model}, {"account_key", &s.account_key}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return base::err(std::string("invalid type for ") + key + ", expected a string");
    *field = it->get<std::string>();
  }
  if (auto it = j.find("answer_models"); it != j.end()) {
    if (!it->is_object()) return base::err("invalid type for answer_models, expected a map");
    for (auto& [workflow, model] : it->items()) {
      if (!model.is_string()) return base::err("invalid type in answer_models, expected a string");
      s.answer_models[workflow] = model.get<std::string>();
    }
  }
  return s;
}

base::Result<std::string> dpapi_transform(sys::DataProtection& protection, std::string_view bytes, Transform direction) {
  // The Windows blob length is a 32-bit count; the same bound keeps files portable.
  if (bytes.size() >= (uint64_t{1} << 32)) return base::err("登录信息过大");
  auto out = direction == Transform::Protect ? protection.protect(bytes) : protection.unprotect(bytes);
  if (!out) return base::err("无法保护登录凭据，请重新登录");
  return out;
}

Session read_stored_session(const SessionBackend& backend) {
  auto bytes = base::read_file(paths::data_dir(backend.folders) / kSessionFile);
  if (!bytes) return {};
  auto plain = dpapi_transform(backend.protection, *bytes, Transform::Unprotect);
  if (!plain) return {};
  auto session = session_from_json(*plain);
  if (!session) return {};
  if (!session->base_url.empty() && !normalize_base_url(session->base_url)) return {};
  return std::move(*session);
}

Session current_session() {
  std::shared_lock lock(cell().lock);
  return cell().value;
}

void replace_session(Session session) {
  std::unique_lock lock(cell().lock);
  cell().value = std::move(session);
}

base::Result<void> store_session(const SessionBackend& backend, Session session) {
  auto json = session_to_json(session);
  if (!json) return base::err(json.error());
  auto sealed = dpapi_transform(backend.protection, *json, Transform::Protect);
  if (!sealed) return base::err(sealed.error());
  auto temp = base::TempName::named("platform-session." + base::crypto::uuid_v4() + ".tmp");
  if (!base::write_atomic(paths::data_dir(backend.folders) / kSessionFile, *sealed, 0600, temp)) return base::err(kCannotSave);
  std::unique_lock lock(cell().lock);
  cell().value = std::move(session);
  return {};
}

}  // namespace nelvo::platform
