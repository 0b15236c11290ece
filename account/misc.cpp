#include <cstdint>

#include "account/service.hpp"

namespace nelvo::account {
namespace {

// The routes with nothing behind them: no newer client to offer, and no
// general chat endpoint (the program's image describer asks it without a
// token). Its refusal comes as soon as the head is read, whatever the body
// declares: nothing of it is read.
class MiscModule final : public Module {
 public:
  void add_routes(Router& router) override {
    router.add({"GET", "/v1/updates/windows", 0, [](Exchange& ex) { ex.reply(no_content()); }});
    router.add({"POST", "/v1/chat/completions", SIZE_MAX,
                [](Exchange& ex) { ex.reply(message_reply(401, "该接口不对外开放")); }});
  }
};

}  // namespace

std::unique_ptr<Module> make_misc_module(ServiceContext&) { return std::make_unique<MiscModule>(); }

}  // namespace nelvo::account
