// The wallet: balance, ledger and redemption codes. There is no payment
// provider, so no package is offered and orders are refused; the account page
// then offers redemption codes.
#include "account/codes.hpp"
#include "account/json_body.hpp"
#include "account/limits.hpp"
#include "account/service.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace nelvo::account {
namespace {
constexpr const char* kLog = "nelvo_lib::account::wallet";

constexpr const char* kCodeMissing = "请输入兑换码";
constexpr const char* kCodeUnknown = "兑换码无效，请检查后重试";
constexpr const char* kCodeTaken = "此兑换码已被其他账号使用";
constexpr const char* kTooManyCodes = "兑换尝试次数过多，请 15 分钟后再试";
constexpr const char* kNoTopUp = "充值暂未开放，可使用兑换码获取积分";
constexpr const char* kNoOrder = "订单不存在";

HttpResponse unavailable(const std::string& error) {
  LOG_ERROR(kLog, "account: database: {}", error);
  return message_reply(503, kUnavailable);
}

class WalletModule final : public Module {
 public:
  explicit WalletModule(ServiceContext& context) : c_(context) {}

  void add_routes(Router& router) override {
    using Work = HttpResponse (WalletModule::*)(const HttpRequest&, const std::string& account);
    // Keyed requests keep their outcome per account and route.
    auto add = [&](const char* method, const char* path, Work work) {
      const std::string route = std::string(method) + " " + path;
      router.add({method, path, kAccountBodyLimit, [this, work, route](Exchange& ex) {
                    const auto& request = ex.request();
                    auto account = require_account(*c_.tokens, request);
                    if (!account) return ex.reply(account.error());
                    if (!ex.read_body()) return;
                    auto key = idempotency_key(request);
                    if (!key) return ex.reply(key.error());
                    ex.reply(c_.idempotency->run(
                        *account, route, *key, request.body, [&] { return (this->*work)(request, *account); },
                        ex.client_gone()));
                  }});
    };
    add("GET", "/v1/wallet", &WalletModule::wallet);
    add("GET", "/v1/wallet/ledger", &WalletModule::ledger);
    add("POST", "/v1/wallet/redemptions", &WalletModule::redeem);
    add("GET", "/v1/recharge-packages", &WalletModule::packages);
    add("POST", "/v1/recharge-orders", &WalletModule::create_order);
    add("GET", "/v1/recharge-orders/{id}", &WalletModule::order);
  }

 private:
  HttpResponse wallet(const HttpRequest&, const std::string& account) {
    auto balance = c_.credits->balance(account);
    if (!balance) return unavailable(balance.error());
    return json_reply(200, {{"available", balance->available}, {"held", balance->held}});
  }

  HttpResponse ledger(const HttpRequest&, const std::string& account) {
    auto entries = c_.credits->ledger(account);
    if (!entries) return unavailable(entries.error());
    Json items = Json::array();
    for (const auto& e : *entries) {
      items.push_back({{"id", e.id}, {"kind", e.kind}, {"balance_delta", e.balance_delta}, {"created_at", e.created_at}});
    }
    return json_reply(200, {{"items", std::move(items)}});
  }

  HttpResponse redeem(const HttpRequest& request, const std::string& account) {
    const std::string from = client_key(request, c_.personal);
    auto wait = by_account_.blocked(account);
    if (!wait && !from.empty()) wait = by_client_.blocked(from);
    if (wait) return with_retry_after(message_reply(429, kTooManyCodes), *wait);
    auto body = json_object_body(request);
    if (!body) return body.error();
    auto code = string_member(*body, "code");
    if (!code) return code.error();
    if (base::text::is_blank(*code)) return message_reply(400, kCodeMissing);
    auto r = redeem_code(*c_.store, *c_.secrets, account, *code);
    if (!r) return unavailable(r.error());
    switch (r->outcome) {
      case Redemption::Outcome::Redeemed:
        LOG_INFO(kLog, "account: account {} redeemed a code worth {} credits", account, r->credits);
        [[fallthrough]];
      case Redemption::Outcome::AlreadyMine:
        return json_reply(200, {{"credits", r->credits},
                                {"already_redeemed", r->outcome == Redemption::Outcome::AlreadyMine}});
      case Redemption::Outcome::Full:
        return message_reply(409, kBalanceFull);
      case Redemption::Outcome::Taken:
      case Redemption::Outcome::Unknown:
        break;
    }
    by_account_.count(account);
    if (!from.empty()) by_client_.count(from);
    return r->outcome == Redemption::Outcome::Taken ? message_reply(409, kCodeTaken) : message_reply(404, kCodeUnknown);
  }

  HttpResponse packages(const HttpRequest&, const std::string&) {
    return json_reply(200, {{"items", Json::array()}});
  }
  HttpResponse create_order(const HttpRequest&, const std::string&) { return message_reply(501, kNoTopUp); }
  HttpResponse order(const HttpRequest&, const std::string&) { return message_reply(404, kNoOrder); }

  ServiceContext& c_;
  AttemptLimiter by_account_{kRedeemFailuresPerAccount, kLimitWindow};
  AttemptLimiter by_client_{kRedeemFailuresPerClient, kLimitWindow};
};

}  // namespace

std::unique_ptr<Module> make_wallet_module(ServiceContext& context) { return std::make_unique<WalletModule>(context); }

}  // namespace nelvo::account
