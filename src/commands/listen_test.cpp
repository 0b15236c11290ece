#include "commands/listen.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "support/hosted_service.hpp"
#include "support/listen_fixture.hpp"

namespace nelvo::commands::listen {
namespace {

using testing::HostedService;
using testing::ListenFixture;
using testing::ServiceReply;
using namespace std::chrono_literals;

constexpr const char* kIdleReply =
    R"({"state":"idle","provider":null,"session_id":null,"audio_file":null,"turns":0,"mic":false,"error":null,)"
    R"("started_at":null,"paused_secs":0,"paused_since":null})";

TEST(ListenStatus, IdleBeforeAnyStartInBothForms) {
  ListenFixture f;
  auto r = f.invoke("listen_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), kIdleReply);
  // The event form carries no `turns`; an absent error is null there too.
  auto payload = nelvo::listen::listen_state_payload({});
  EXPECT_EQ(payload.dump(),
            R"({"state":"idle","provider":null,"session_id":null,"audio_file":null,"mic":false,"error":null,)"
            R"("started_at":null,"paused_secs":0,"paused_since":null})");
  EXPECT_TRUE(f.events().empty());
}

TEST(ListenStatus, ListeningRepliesCarryTurnsAndEventsDoNot) {
  ListenFixture f;
  auto first = f.start();
  int64_t id = first["session_id"].get<int64_t>();
  for (int i = 0; i < 3; ++i)
    f.app.exec("INSERT INTO transcripts (session_id, speaker, content, ts) VALUES (" + std::to_string(id) +
               ", 'me', 'x', 1)");
  ASSERT_TRUE(f.invoke("listen_microphone_stop"));
  f.clear_events();
  auto reply = f.start();
  EXPECT_EQ(reply["session_id"], id);
  EXPECT_EQ(reply["state"], "listening");
  EXPECT_EQ(reply["provider"], "deepgram");
  EXPECT_EQ(reply["mic"], true);
  EXPECT_EQ(reply["turns"], 3);
  EXPECT_EQ(reply.size(), 10u);
  auto states = f.named("listen:state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].label, "bar");
  EXPECT_FALSE(states[0].payload.contains("turns"));
  EXPECT_EQ(states[0].payload.size(), 9u);
  EXPECT_TRUE(f.app.services.called("refresh_tray_menu"));
  auto again = f.invoke("listen_status");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["session_id"], reply["session_id"]);
}

// The hosted speech check, the gate and dictation refuse before anything is touched.
TEST(ListenStart, RefusalsTouchNothing) {
  HostedService service;
  struct Case {
    const char* name;
    std::optional<ServiceReply> catalog;  // with a hosted address
    bool gate_open = true;
    std::string dictation = "idle";
    std::string error;
  } cases[] = {
      {"gate", std::nullopt, false, "idle", "Listen is unavailable until setup is complete"},
      {"disabled", ServiceReply::json(200, {{"speech_enabled", false}}), true, "idle",
       "服务端尚未启用语音识别，请联系管理员完成语音配置。"},
      {"text", ServiceReply::json(200, {{"speech_enabled", "yes"}}), true, "idle", "无法确认语音服务状态，请稍后重试。"},
      {"array", ServiceReply::json(200, nlohmann::json::array({true})), true, "idle",
       "无法确认语音服务状态，请稍后重试。"},
      {"missing", ServiceReply::json(200, nlohmann::json::object()), true, "idle",
       "无法确认语音服务状态，请稍后重试。"},
      {"failing", ServiceReply::json(503, {{"message", "维护中"}}), true, "idle", "维护中"},
      {"dictating", std::nullopt, true, "listening", "Stop dictation before listening"},
  };
  for (const auto& c : cases) {
    ListenFixture f;
    base::log::Capture logs;
    if (c.catalog) {
      service.set("GET", "/v1/catalog", *c.catalog);
      platform::replace_session(testing::hosted_session("tok", "", service.base()));
    }
    if (!c.gate_open) f.app.set_gate(state::Gate::NeedsPermission);
    f.s->dictation->status->value.state = c.dictation;
    auto r = f.invoke("listen_start");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(f.status(), nelvo::listen::ListenStatus{}) << c.name;
    EXPECT_TRUE(f.events().empty()) << c.name;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions"), 0) << c.name;
    EXPECT_EQ(f.fakes.system().starts, 0) << c.name;
    for (const auto& rec : logs.records()) {
      EXPECT_GT(rec.level, base::log::Level::Info) << c.name << ": " << rec.message;
      EXPECT_NE(rec.target.rfind("nelvo_lib::listen", 0), 0u) << c.name << ": " << rec.message;
    }
    platform::replace_session({});
  }
}

TEST(ListenStart, CatalogAskedOnlyWithAHostedAddress) {
  {
    ListenFixture f;
    platform::replace_session(testing::hosted_session("tok"));
    auto r = f.invoke("listen_start");
    ASSERT_TRUE(r) << r.error();
  }
  HostedService service;
  service.set("GET", "/v1/catalog", ServiceReply::json(200, {{"speech_enabled", true}}));
  ListenFixture f;
  platform::replace_session(testing::hosted_session("tok", "", service.base()));
  f.s->keystore.store.entries.clear();
  f.app.configure([](config::Config& c) { c.models.stt_provider = "volcengine"; c.models.stt_model = "volc.seedasr.sauc.duration"; });
  auto r = f.invoke("listen_start");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["state"], "listening");
  auto asked = service.requests_to("GET", "/v1/catalog");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("authorization"), "Bearer tok");
}

// A stop while the catalog request is in flight wins, even over a refusal.
TEST(ListenStart, StopDuringTheCatalogRequestRepliesTheStatus) {
  HostedService service;
  ServiceReply hanging = ServiceReply::json(200, {{"speech_enabled", false}});
  hanging.hang = true;
  service.set("GET", "/v1/catalog", hanging);
  ListenFixture f;
  platform::replace_session(testing::hosted_session("tok", "", service.base()));
  auto start = std::async(std::launch::async, [&] { return f.invoke("listen_start"); });
  ASSERT_TRUE(service.wait_requests(1, 10s));
  ASSERT_TRUE(f.invoke("listen_stop"));
  service.release_hangs();
  auto r = start.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), kIdleReply);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST(ListenStart, DictationInErrorDoesNotBlockAndRefusedMicrophoneListensWithout) {
  ListenFixture f;
  f.s->dictation->status->value = {"error", "deepgram", dictation::StatusError{"boom", false}};
  f.app.mic.access = sys::MicAccess::Denied;
  auto r = f.start();
  EXPECT_EQ(r["state"], "listening");
  EXPECT_EQ(r["mic"], false);
  EXPECT_EQ(f.fakes.mic().starts, 0);
  EXPECT_EQ(f.fakes.system().starts, 1);
}

// A sign-out (or exit) while the start task runs: the start undoes its capture
// and replies the status it publishes, without an error; the row stays open.
TEST(ListenStart, OvertakenDuringTheStartTaskCancels) {
  ListenFixture f;
  auto& slot = *f.s->listen;
  auto inner = f.s->listen_backend.system_audio;
  f.s->listen_backend.system_audio = [&slot, inner] {
    slot.generation.fetch_add(1);
    return inner();
  };
  auto r = f.invoke("listen_start");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), kIdleReply);
  EXPECT_EQ(f.event_names(), std::vector<std::string>{"listen:state"});
  EXPECT_FALSE(f.s->listen->session);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(f.fakes.system().stops, 1);
}

TEST(ListenStart, GateLeavingMainDuringTheStartStopsWithFinalize) {
  ListenFixture f;
  auto inner = f.s->listen_backend.system_audio;
  f.s->listen_backend.system_audio = [&f, inner] {
    f.app.set_gate(state::Gate::NeedsPermission);
    return inner();
  };
  auto r = f.invoke("listen_start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请先登录后再开启语音");
  EXPECT_EQ(f.status(), nelvo::listen::ListenStatus{});
  auto states = f.named("listen:state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].payload["state"], "idle");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
}

TEST(ListenStart, StartingAgainWhileListeningContinuesTheSameRow) {
  ListenFixture f;
  auto first = f.start();
  auto second = f.start();
  EXPECT_EQ(second["state"], "listening");
  EXPECT_EQ(second["session_id"], first["session_id"]);
  EXPECT_EQ(f.fakes.system().starts, 2);
  EXPECT_EQ(f.fakes.system().stops, 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace nelvo::commands::listen
