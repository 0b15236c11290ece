#include "platform/account.hpp"

#include "base/crypto.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "paths.hpp"
#include "platform/request.hpp"

namespace nelvo::platform {
namespace {
constexpr const char* kBadAccount = "账号返回无效";
constexpr const char* kCannotSaveAccount = "无法保存账号设置";

using base::json_read::string_member;

// The catalogue's model for this sign-in: the previous one while it is still
// offered (same account), else the first entry.
base::Result<std::string> choose_model(const Json& catalogue, bool same_account, const std::string& previous) {
  const Json* list = base::json_read::array_member(catalogue, "data");
  if (!list) return base::err("模型目录返回无效");
  const Json& data = *list;
  if (data.empty()) return std::string();
  const Json* chosen = &data.front();
  if (same_account) {
    for (const Json& entry : data) {
      if (string_member(entry, "id") == previous) {
        chosen = &entry;
        break;
      }
    }
  }
  return string_member(*chosen, "id").value_or("");
}

}  // namespace

base::Result<std::string> derive_account_key(std::string_view base_url, std::string_view account_id) {
  if (!paths::is_account_key(account_id)) return base::err(kBadAccount);
  std::string text = std::string(base_url) + "\n" + base::text::ascii_lower(account_id);
  return base::crypto::sha256_hex(text).substr(0, 32);
}

Json platform_status() {
  Session s = current_session();
  Json answers = Json::object();
  for (const auto& [workflow, model] : s.answer_models) answers[workflow] = model;
  return {{"base_url", s.base_url}, {"logged_in", !s.token.empty()}, {"model", s.model}, {"answer_models", answers}};
}

Answer platform_login(Host& host, const std::string& base, const std::string& email, const std::string& password) {
  std::lock_guard op(host.operation_lock());
  Session previous = current_session();
  auto normalized = normalize_base_url(base);
  if (!normalized) return base::err(normalized.error());
  Session next;
  next.base_url = *normalized;

  auto reply = request_json({"POST", "/auth/login", next,
                             Json{{"device_name", "Windows"}, {"email", email}, {"password", password}},
                             std::nullopt, Limits{}});
  if (!reply) return base::err(reply.error());
  auto token = string_member(*reply, "access_token");
  if (!token || token->empty()) return base::err("登录返回无效");
  next.token = *token;
  const Json* user = base::json_read::member(*reply, "user");
  auto id = user ? string_member(*user, "id") : std::nullopt;
  if (!id) return base::err(kBadAccount);
  auto key = derive_account_key(next.base_url, *id);
  if (!key) return base::err(key.error());
  next.account_key = *key;
  const bool same_account = next.account_key == previous.account_key;
  if (same_account) next.answer_models = previous.answer_models;

  auto catalogue = request_json({"GET", "/models", next, std::nullopt, std::nullopt, Limits{}});
  if (!catalogue) return base::err(catalogue.error());
  auto model = choose_model(*catalogue, same_account, previous.model);
  if (!model) return base::err(model.error());
  next.model = *model;

  if (!same_account) {
    auto file = paths::account_dir(host.folders(), next.account_key) / "config.toml";
    if (auto written = host.write_account_config(file, next.base_url, next.model); !written) {
      return base::err(written.error() == ConfigFailure::Read ? "无法读取账号设置" : kCannotSaveAccount);
    }
    if (auto stored = store_session(host.session_backend(), next); !stored) return base::err(stored.error());
    host.restart();
    return std::nullopt;
  }

  if (auto stored = store_session(host.session_backend(), next); !stored) return base::err(stored.error());
  if (auto applied = host.apply_live_preset(next.base_url, next.model, nullptr); !applied) {
    return base::err(kCannotSaveAccount);
  }
  host.refresh_voice_status();
  host.mark_account_ready();
  return *user;
}

base::Result<Json> platform_public(const std::string& base, const std::string& action, const Json& payload) {
  const char* path = action == "register"        ? "/auth/register"
                     : action == "request_reset" ? "/auth/password-reset-requests"
                     : action == "reset"         ? "/auth/password-resets"
                                                 : nullptr;
  if (!path) return base::err("操作无效");
  auto normalized = normalize_base_url(base);
  if (!normalized) return base::err(normalized.error());
  Session transient;
  transient.base_url = *normalized;
  return request_json({"POST", path, transient, payload, std::nullopt, Limits{}});
}

base::Result<Json> platform_resume(Host& host, const base::CancellationToken& token) {
  std::lock_guard op(host.operation_lock());
  Session stored = current_session();
  if (stored.token.empty()) return platform_status();
  auto response = send_request({"GET", "/me", stored, std::nullopt, std::nullopt, Limits{}}, token);
  if (!response) return base::err(response.error());
  uint16_t status = (*response)->status();
  if (status == 401 || status == 403) {
    Session cleared = stored;
    cleared.token.clear();
    if (auto ok = store_session(host.session_backend(), cleared); !ok) return base::err(ok.error());
    host.clear_account_ready();
    return platform_status();
  }
  if (status < 200 || status > 299) return base::err("暂时无法验证账号，请稍后重试");
  auto body = (*response)->read_all();
  if (!body) return base::err(kBadAccount);
  Json me = Json::parse(*body, nullptr, false);
  auto id = me.is_discarded() ? std::nullopt : string_member(me, "id");
  if (!id) return base::err(kBadAccount);
  auto key = derive_account_key(stored.base_url, *id);
  if (!key) return base::err(key.error());
  if (*key != stored.account_key) return base::err("登录信息需要更新，请重新登录");
  host.mark_account_ready();
  return platform_status();
}

}  // namespace nelvo::platform
