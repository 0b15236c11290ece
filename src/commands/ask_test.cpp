#include "commands/ask.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "memory/store.hpp"
#include "support/app_fixture.hpp"

namespace nelvo::commands::ask {
namespace {

using testing::AppFixture;
using OJ = nlohmann::ordered_json;

OJ call(AppFixture& app, const std::string& command, OJ args = OJ::object()) {
  auto r = app.shell.invoke("bar", command, std::move(args));
  EXPECT_TRUE(r) << command << ": " << r.error();
  return r ? *r : OJ();
}

TEST(DispatchAsk, WindowAndRunCommandsGoThroughTheAskService) {
  AppFixture app;
  app.manage();
  app.set_gate(state::Gate::Main);
  EXPECT_EQ(call(app, "ask_close"), nullptr);
  EXPECT_TRUE(app.services.called("windows::set_chat_open false"));
  EXPECT_EQ(call(app, "ask_stop", {{"sessionId", 12}}), nullptr);
  EXPECT_TRUE(app.services.called("ask::cancel_session_run 12"));
  EXPECT_EQ(call(app, "ask_send_screen_only"), true);
  ASSERT_EQ(app.services.sends.size(), 1u);
  EXPECT_EQ(app.services.sends[0].text, kScreenOnlyQuestion);
  EXPECT_EQ(app.services.sends[0].with_screen, true);

  app.set_gate(state::Gate::NeedsPermission);
  base::log::Capture logs;
  EXPECT_EQ(call(app, "ask_send_screen_only"), false);
  EXPECT_TRUE(logs.contains("ask_send_screen_only dropped while gate != Main"));
  EXPECT_EQ(app.services.sends.size(), 1u);

  auto r = app.shell.invoke("bar", "ask_stop", OJ::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `sessionId` for command `ask_stop`: command ask_stop missing required key sessionId");
}

TEST(DispatchAsk, ToolDecisionsReachTheWaitingCall) {
  AppFixture app;
  auto& s = app.manage();
  auto [tx, rx] = base::channel<std::string>(1);
  s.ask_runtime->add_pending(nelvo::ask::PendingToolCall{7, "c1", "read_clipboard", "read it", tx});
  auto bad = app.shell.invoke("bar", "ask_tool_respond", {{"run", 7}, {"callId", "c1"}, {"decision", "maybe"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown tool decision maybe");
  EXPECT_EQ(call(app, "ask_tool_respond", {{"run", 6}, {"callId", "c1"}, {"decision", "deny"}}), nullptr);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(call(app, "ask_tool_respond", {{"run", 7}, {"callId", "c1"}, {"decision", "deny"}}), nullptr);
  EXPECT_EQ(rx.try_recv(), "deny");
  EXPECT_EQ(call(app, "ask_runs"), OJ::array());
}

TEST(DispatchAsk, MemoryCommandsReplyRecordsInFieldOrder) {
  AppFixture app;
  auto& s = app.manage_with_data();
  app.exec("INSERT INTO memories (id, category, attribute, value, confidence, basis, source, created_at, updated_at)"
           " VALUES (1, 'identity', 'name', 'Ada', 1, 'explicit', 'automatic', 10, 10),"
           " (2, 'work', 'role', 'dev', 0.75, 'inferred', 'automatic', 20, 20)");
  auto list = call(app, "memory_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":2,"category":"work","attribute":"role","value":"dev","confidence":0.75,"basis":"inferred",)"
            R"("source":"automatic","source_session_id":null,"source_message_id":null,"created_at":20,"updated_at":20})");
  // A stored integer confidence is a JSON number all the same.
  EXPECT_TRUE(list[1]["confidence"].is_number_float());

  auto updated = call(app, "memory_update", {{"id", 1}, {"value", "Ada L."}});
  EXPECT_EQ(updated["value"], "Ada L.");
  EXPECT_EQ(updated["source"], "manual");
  EXPECT_EQ(updated["basis"], "explicit");
  EXPECT_EQ(call(app, "memory_delete", {{"id", 2}}), nullptr);
  EXPECT_EQ(app.shell.events_named("memory:changed").size(), 2u);
  auto history = call(app, "memory_history", {{"id", 2}});
  ASSERT_EQ(history.size(), 1u);
  auto& row = history[0];
  EXPECT_EQ(row["event"], "delete");
  EXPECT_EQ(row["old_value"], "dev");
  EXPECT_EQ(row["new_value"], nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "memory_id", "category", "attribute", "event", "old_value",
                                            "new_value", "source", "created_at"}));

  for (const auto& [command, args, error] : std::vector<std::tuple<std::string, OJ, std::string>>{
           {"memory_update", {{"id", 99}, {"value", "x"}}, "memory not found"},
           {"memory_update", {{"id", 1}, {"value", "  "}}, "memory value must not be empty"},
           {"memory_delete", {{"id", 99}}, "memory not found"},
       }) {
    auto r = app.shell.invoke("bar", command, args);
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(app.shell.events_named("memory:changed").size(), 2u);

  // An unreadable table gives the list's own text.
  s.db->lock()->exec("DROP TABLE memories").value();
  auto r = app.shell.invoke("bar", "memory_list", OJ::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMemoriesUnreadable);
}

}  // namespace
}  // namespace nelvo::commands::ask
