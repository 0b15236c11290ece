// The 模型与语音 commands between the pages and the program's own service:
// when they are offered, what they let through, and pulls with their events.
#include "commands/service_settings.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/fs.hpp"
#include "platform/request.hpp"
#include "support/app_fixture.hpp"

namespace nelvo::commands::service_settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppFixture;

// The service as the program sees it, recording what reaches it.
struct FakeService final : platform::LocalService {
  std::vector<std::string> served{platform::kPersonalOrigin};
  std::optional<fs::path> reset_file = fs::path("/data/service/reset-codes.txt");
  std::vector<Json> changes;
  std::function<base::Result<void>(const std::string&, const PullProgress&, const base::CancellationToken&)> puller;

  void stop() override {}
  const std::vector<std::string>& origins() const override { return served; }
  std::optional<fs::path> reset_codes_file() const override { return reset_file; }
  base::Result<Json> settings_overview(const base::CancellationToken&) override { return Json{{"upstreams", Json::array()}}; }
  base::Result<Json> change_settings(const Json& change, const base::CancellationToken&) override {
    changes.push_back(change);
    return Json{{"upstreams", Json::array()}};
  }
  base::Result<void> pull_model(const std::string& name, const PullProgress& progress,
                                const base::CancellationToken& token) override {
    return puller(name, progress, token);
  }
};

struct ServiceSettingsCommands : ::testing::Test {
  void SetUp() override {
    auto& s = app.manage();
    s.local_service = service;
    s.whisper_models = std::make_shared<voice_models::WhisperModels>();
    s.whisper_models->root = store.path();
    platform::replace_session({});
  }
  void TearDown() override { platform::replace_session({}); }
  state::AppState& s() { return app.managed.get(); }

  AppFixture app;
  testing::ScopedEnv built_in{"ORLENDO_SERVER_URL", ""};
  testing::TempDir store;
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
};

TEST_F(ServiceSettingsCommands, TheSectionIsOfferedOnlyWhenThisStartSignsInToTheProgramsOwnService) {
  auto status = app.invoke("service_settings_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (json{{"personal", true}, {"reset_codes", "/data/service/reset-codes.txt"}}));
  // Mail configured: the reset view says the code was mailed.
  service->reset_file.reset();
  EXPECT_EQ(app.invoke("service_settings_status")->at("reset_codes"), nullptr);

  // A session of a team's service: nothing of the program's own.
  platform::replace_session(testing::hosted_session("tok", "", "https://accounts.example.org"));
  EXPECT_EQ(app.invoke("service_settings_status")->at("personal"), false);
  auto refused = app.invoke("service_settings_get");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "本版本的模型由服务端管理员设置");
  EXPECT_FALSE(app.invoke("service_settings_change", {{"change", {{"action", "remove_provider"}, {"id", "x"}}}}));
  EXPECT_TRUE(service->changes.empty());

  // Back on the personal origin, without any service running (a team build).
  platform::replace_session(testing::hosted_session("tok", "", platform::kPersonalOrigin));
  EXPECT_EQ(app.invoke("service_settings_status")->at("personal"), true);
  s().local_service.reset();
  EXPECT_EQ(*app.invoke("service_settings_status"), (json{{"personal", false}, {"reset_codes", nullptr}}));
}

TEST_F(ServiceSettingsCommands, ChangesAreCheckedBeforeTheServiceSeesThem) {
  const json refused[] = {
      "not an object",
      json::object(),
      {{"action", 3}},
      {{"action", "format_disk"}},
      {{"action", "add_provider"}},
      {{"action", "add_provider"}, {"kind", "openai"}, {"key", 42}},
      {{"action", "add_provider"}, {"kind", "openai"}, {"models", {"a", 1}}},
      {{"action", "add_provider"}, {"kind", "openai"}, {"secret", "x"}},
      {{"action", "mark_vision"}, {"model", "m"}},
      {{"action", "mark_vision"}, {"model", "m"}, {"vision", "yes"}},
      {{"action", "voice"}, {"recognizer", "deepgram"}, {"language", 5}},
      // Only a model of the program's own store, by its name.
      {{"action", "add_whisper_model"}, {"model", "ggml-base.bin"}},
      {{"action", "add_whisper_model"}, {"path", "/etc/passwd"}},
  };
  for (const auto& change : refused) {
    auto r = app.invoke("service_settings_change", {{"change", change}});
    EXPECT_FALSE(r) << change.dump();
  }
  EXPECT_TRUE(service->changes.empty());
  EXPECT_TRUE(app.shell.events_named("service:changed").empty());

  ASSERT_TRUE(base::write_atomic(store / "ggml-base.bin", "model"));
  auto copied = app.invoke("service_settings_change", {{"change", {{"action", "add_whisper_model"}, {"model", "ggml-base.bin"}}}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->at("store_models"), json::array({"ggml-base.bin"}));
  auto kept = app.invoke("service_settings_change",
                         {{"change", {{"action", "add_provider"}, {"kind", "openai"}, {"key", "sk"}, {"models", nullptr}}}});
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(service->changes.size(), 2u);
  EXPECT_EQ(service->changes[0], (Json{{"action", "add_whisper_model"}, {"path", (store / "ggml-base.bin").string()}}));
  EXPECT_EQ(service->changes[1]["kind"], "openai");
  // The bar's chooser hears of each change.
  EXPECT_EQ(app.shell.events_named("service:changed").size(), 2u);
}

TEST_F(ServiceSettingsCommands, APullSendsAnEventPerStepAndOnlyOneRunsAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  service->puller = [&](const std::string&, const platform::LocalService::PullProgress& progress,
                        const base::CancellationToken& token) -> base::Result<void> {
    for (int permille : {0, 0, 10, 10, 10, 500}) progress({{"status", "pulling"}, {"completed", permille}, {"total", 1000}, {"permille", permille}});
    {
      std::lock_guard lock(m);
      started = true;
    }
    cv.notify_all();
    token.wait();
    return base::err("已取消");
  };
  auto first = std::async(std::launch::async, [&] { return app.invoke("service_model_pull", {{"name", "qwen2.5vl:3b"}}); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
  }
  auto second = app.invoke("service_model_pull", {{"name", "qwen2.5:3b"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有模型正在下载，请等它完成或取消");
  ASSERT_TRUE(app.invoke("service_model_cancel"));
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "已取消");

  auto events = app.shell.events_named("service:pull");
  std::vector<int> steps;
  for (const auto& e : events) {
    EXPECT_EQ(e.payload["name"], "qwen2.5vl:3b");
    steps.push_back(e.payload["permille"]);
  }
  EXPECT_EQ(steps, (std::vector<int>{0, 10, 500}));
  EXPECT_TRUE(app.shell.events_named("service:changed").empty());

  // Done: the slot is free again, and a success tells the choosers.
  service->puller = [](const std::string&, const platform::LocalService::PullProgress&, const base::CancellationToken&) {
    return base::Result<void>();
  };
  ASSERT_TRUE(app.invoke("service_model_pull", {{"name", "qwen2.5:3b"}}));
  EXPECT_EQ(app.shell.events_named("service:changed").size(), 1u);
}

}  // namespace
}  // namespace nelvo::commands::service_settings
