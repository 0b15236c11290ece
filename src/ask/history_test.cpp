#include "ask/history.hpp"

#include <gtest/gtest.h>

#include "support/child.hpp"

namespace nelvo::ask::history {
namespace {

TEST(StorageHistory, MessagesOldestFirstWithAttachmentsInPositionOrder) {
  testing::TempDir dir;
  testing::ScopedEnv env("ORLENDO_DATA_DIR", dir.path());
  auto db = storage::open_at(dir.path());
  ASSERT_TRUE(db) << db.error();
  auto r = (*db)->lock()->exec(
      "INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (1, 'ask', 'A', 1, 1),"
      " (2, 'ask', 'B', 1, 1), (3, 'ask', 'C', 1, 1);"
      "INSERT INTO messages (id, session_id, role, content, provider, model, tokens_in, tokens_out, preset, ts) VALUES"
      " (5, 1, 'assistant', 'answer', 'openai', 'gpt', 10, 20, NULL, 20),"
      " (4, 1, 'user', 'second', NULL, NULL, NULL, NULL, 'p', 10),"
      " (3, 1, 'user', 'first', NULL, NULL, NULL, NULL, NULL, 10),"
      " (9, 2, 'user', 'other session', NULL, NULL, NULL, NULL, NULL, 1);"
      "INSERT INTO message_attachments (id, message_id, name, path, mime, bytes, position) VALUES"
      " (1, 3, 'b.png', '/b', 'image/png', 2, 1), (2, 3, 'a.png', '/a', 'image/png', 1, 0),"
      " (3, 4, 'c.png', '/c', 'image/png', 3, 0), (4, 9, 'x.png', '/x', 'image/png', 4, 0);");
  ASSERT_TRUE(r) << r.error();
  auto messages = load_messages(**db, 1);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 3u);
  nlohmann::ordered_json j = *messages;
  EXPECT_EQ(j[0].dump(),
            R"({"id":3,"session_id":1,"role":"user","content":"first","attachments":[)"
            R"({"id":2,"message_id":3,"name":"a.png","path":"/a","mime":"image/png","bytes":1,"position":0},)"
            R"({"id":1,"message_id":3,"name":"b.png","path":"/b","mime":"image/png","bytes":2,"position":1}],)"
            R"("provider":null,"model":null,"tokens_in":null,"tokens_out":null,"preset":null,"ts":10})");
  EXPECT_EQ(j[1]["preset"], "p");
  EXPECT_EQ(j[1]["attachments"].size(), 1u);
  EXPECT_EQ(j[2]["attachments"].dump(), "[]");
  EXPECT_EQ(j[2]["tokens_out"], 20);
  EXPECT_TRUE(load_messages(**db, 3).value().empty());
  EXPECT_TRUE(load_messages(**db, 404).value().empty());
}

}  // namespace
}  // namespace nelvo::ask::history
