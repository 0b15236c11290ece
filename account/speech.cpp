#include "account/service.hpp"

namespace nelvo::account {
namespace {
class SpeechModule final : public Module {
 public:
  explicit SpeechModule(ServiceContext& context) : context_(context) {}
  void add_routes(Router&) override {}

 private:
  [[maybe_unused]] ServiceContext& context_;
};
}  // namespace

std::unique_ptr<Module> make_speech_module(ServiceContext& context) { return std::make_unique<SpeechModule>(context); }

}  // namespace nelvo::account
