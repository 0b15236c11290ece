#include "account/service.hpp"

namespace nelvo::account {
namespace {
class AssistModule final : public Module {
 public:
  explicit AssistModule(ServiceContext& context) : context_(context) {}
  void add_routes(Router&) override {}

 private:
  [[maybe_unused]] ServiceContext& context_;
};
}  // namespace

std::unique_ptr<Module> make_assist_module(ServiceContext& context) { return std::make_unique<AssistModule>(context); }

}  // namespace nelvo::account
