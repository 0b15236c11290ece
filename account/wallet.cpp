#include "account/service.hpp"

namespace nelvo::account {
namespace {
class WalletModule final : public Module {
 public:
  explicit WalletModule(ServiceContext& context) : context_(context) {}
  void add_routes(Router&) override {}

 private:
  [[maybe_unused]] ServiceContext& context_;
};
}  // namespace

std::unique_ptr<Module> make_wallet_module(ServiceContext& context) { return std::make_unique<WalletModule>(context); }

}  // namespace nelvo::account
