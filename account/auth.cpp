#include "account/service.hpp"

namespace nelvo::account {
namespace {
class AuthModule final : public Module {
 public:
  explicit AuthModule(ServiceContext& context) : context_(context) {}
  void add_routes(Router&) override {}

 private:
  [[maybe_unused]] ServiceContext& context_;
};
}  // namespace

std::unique_ptr<Module> make_auth_module(ServiceContext& context) { return std::make_unique<AuthModule>(context); }

}  // namespace nelvo::account
