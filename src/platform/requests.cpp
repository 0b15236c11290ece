#include "platform/requests.hpp"

#include <map>

#include "base/json_read.hpp"
#include "base/log.hpp"
#include "paths.hpp"
#include "platform/account.hpp"
#include "platform/request.hpp"

namespace nelvo::platform {
namespace {
constexpr const char* kUnavailable = "模型不可用，请刷新模型目录";
constexpr const char* kSignInFirst = "请先登录";

std::optional<std::string> text_member(const std::optional<Json>& payload, const char* key) {
  return payload ? base::json_read::string_member(*payload, key) : std::nullopt;
}

bool lists_id(const Json& list, const std::string& id) {
  if (!list.is_array()) return false;
  for (const Json& entry : list) {
    if (base::json_read::string_member(entry, "id") == id) return true;
  }
  return false;
}

base::Result<Json> catalogue_for(const Session& session) {
  return request_json({"GET", "/models", session, std::nullopt, std::nullopt, Limits{}});
}

base::Result<Json> select_answer_model(Host& host, const std::optional<Json>& payload) {
  if (!payload) return base::err("模型选择无效");
  auto workflow = text_member(payload, "workflow");
  if (!workflow) return base::err("回答模式无效");
  auto model = text_member(payload, "model");
  if (!model) return base::err("模型无效");
  std::lock_guard op(host.operation_lock());
  Session session = current_session();
  if (session.token.empty()) return base::err(kSignInFirst);
  auto catalogue = catalogue_for(session);
  if (!catalogue) return base::err(catalogue.error());
  if (auto ok = check_answer_model(*catalogue, *workflow, *model); !ok) return base::err(ok.error());
  if (model->empty()) {
    session.answer_models.erase(*workflow);
  } else {
    session.answer_models[*workflow] = *model;
  }
  if (auto stored = store_session(host.session_backend(), session); !stored) return base::err(stored.error());
  Json status = platform_status();
  (void)host.shell().emit("platform:changed", status);
  return status;
}

Answer logout(Host& host) {
  std::unique_lock op(host.operation_lock());
  Session previous = current_session();
  Session signed_out;
  signed_out.base_url = previous.base_url;
  if (auto stored = store_session(host.session_backend(), signed_out); !stored) return base::err(stored.error());
  host.clear_account_ready();
  host.reconcile_after_logout();
  host.stop_listening();
  // The outcome does not matter: the local sign-out has happened.
  (void)request_json({"POST", "/auth/logout", previous, std::nullopt, std::nullopt, Limits{}});
  host.restart();
  return std::nullopt;
}

base::Result<Json> check_updates() {
  Session session = current_session();
  auto base = normalize_base_url(session.base_url);
  if (!base) return base::err(base.error());
  session.base_url = *base;
  session.token.clear();
  return request_json({"GET", std::string("/updates/windows?version=") + NELVO_VERSION, session, std::nullopt,
                       std::nullopt, Limits{}});
}

}  // namespace

base::Result<void> check_answer_model(const Json& catalogue, const std::string& workflow, const std::string& model) {
  if (workflow != "written" && workflow != "interview") return base::err("回答模式无效");
  const Json* answers = base::json_read::object_member(catalogue, "answer_models");
  const Json* list = answers ? base::json_read::array_member(*answers, workflow) : nullptr;
  if (!list) return base::err("服务端尚不支持分别选择回答模型，请更新服务端");
  if (model.empty() || lists_id(*list, model)) return {};
  return base::err(kUnavailable);
}

base::Result<void> select_model(Host& host, const std::string& model) {
  std::lock_guard op(host.operation_lock());
  Session session = current_session();
  if (session.token.empty()) return base::err(kSignInFirst);
  auto catalogue = catalogue_for(session);
  if (!catalogue) return base::err(catalogue.error());
  if (const Json* data = base::json_read::member(*catalogue, "data"); !data || !lists_id(*data, model)) {
    return base::err(kUnavailable);
  }
  session.model = model;
  auto applied = host.apply_live_preset(session.base_url, model,
                                        [&] { return store_session(host.session_backend(), session); });
  if (!applied) {
    return base::err(applied.error().step == LiveConfigError::Step::Save ? "无法保存模型选择" : applied.error().text);
  }
  return {};
}

Answer platform_request(Host& host, UpdatePromptState& prompts, const std::string& label, const std::string& action,
                        const std::optional<Json>& payload, const std::optional<std::string>& key) {
  static const std::map<std::string, std::string, std::less<>> kGets = {{"me", "/me"},
                                                                       {"models", "/models"},
                                                                       {"wallet", "/wallet"},
                                                                       {"ledger", "/wallet/ledger"},
                                                                       {"packages", "/recharge-packages"}};
  if (auto it = kGets.find(action); it != kGets.end()) return session_request("GET", it->second, std::nullopt, key);
  if (action == "order") {
    auto id = text_member(payload, "id");
    if (!id || !paths::is_account_key(*id)) return base::err("订单无效");  // 32 hexadecimal digits, either case
    return session_request("GET", "/recharge-orders/" + *id, std::nullopt, key);
  }
  if (action == "redeem") return session_request("POST", "/wallet/redemptions", payload, key);
  if (action == "create_order") return session_request("POST", "/recharge-orders", payload, key);
  if (action == "updates") return check_updates();
  if (action == "logout") return logout(host);
  if (action == "select_model") {
    auto model = text_member(payload, "model");
    if (!model) return base::err("模型无效");
    // select_model takes the operation lock itself.
    if (auto ok = select_model(host, *model); !ok) return base::err(ok.error());
    return platform_status();
  }
  if (action == "select_answer_model") return select_answer_model(host, payload);
  if (action == "update_prompt_claim") {
    return update_prompt_claim(prompts, visible_window_labels(host.shell()), label, payload);
  }
  if (action == "update_prompt_dismiss") return update_prompt_give_up(prompts, label, payload, true);
  if (action == "update_prompt_release") return update_prompt_give_up(prompts, label, payload, false);
  return base::err("操作无效");
}

}  // namespace nelvo::platform
