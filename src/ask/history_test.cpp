#include "ask/history.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/text.hpp"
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

struct HistoryDb {
  testing::TempDir dir;
  testing::ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  storage::DatabaseHandle db = *storage::open_at(dir.path());
  std::filesystem::path folder = dir / "attachments";

  HistoryDb() { std::filesystem::create_directories(folder); }
  void exec(const std::string& sql) {
    auto r = db->lock()->exec(sql);
    if (!r) throw std::runtime_error(r.error());
  }
  // Messages 1..n alternating user and assistant, each saying its number.
  void turns(int n) {
    exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES (1, 'ask', 'T', 1, 1)");
    for (int i = 1; i <= n; ++i) {
      exec("INSERT INTO messages (id, session_id, role, content, ts) VALUES (" + std::to_string(i) + ", 1, '" +
           (i % 2 ? "user" : "assistant") + "', 'm" + std::to_string(i) + "', " + std::to_string(i) + ")");
    }
  }
};

std::string text_of(const llm::ChatMessage& m) { return std::get<llm::TextPart>(m.content.at(0)).text; }

TEST(AskHistory, TheNewestTwelveInsideTheWindowOldestFirst) {
  HistoryDb h;
  h.turns(20);
  struct Case {
    HistoryWindow window;
    std::string first;
    std::string last;
    size_t size;
  };
  for (const auto& c : std::vector<Case>{{{}, "m9", "m20", 12},
                                         {{14, std::nullopt}, "m15", "m20", 6},
                                         {{std::nullopt, 19}, "m7", "m18", 12},
                                         {{2, 6}, "m3", "m5", 3}}) {
    auto history = load_chat_history(*h.db, 1, h.folder, c.window);
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->size(), c.size);
    EXPECT_EQ(text_of(history->front()), c.first);
    EXPECT_EQ(text_of(history->back()), c.last);
  }
  auto all = load_chat_history(*h.db, 1, h.folder).value();
  EXPECT_EQ(all[0].role, llm::ChatRole::User);  // odd numbers are the user's turns
  EXPECT_EQ(all[1].role, llm::ChatRole::Assistant);
}

TEST(AskHistory, LongTurnsKeepTheirLastCharactersAndScreenshotsComeFromTheFolder) {
  HistoryDb h;
  h.turns(1);
  std::string long_text = "start" + std::string(20'000, 'x') + "末尾";
  {
    auto conn = h.db->lock();
    ASSERT_TRUE(conn->run("UPDATE messages SET content = ?1 WHERE id = 1", long_text));
  }
  ASSERT_TRUE(base::write_atomic(h.folder / "s.jpg", "\xFF\xD8\xFFimage"));
  h.exec("INSERT INTO message_attachments (message_id, name, path, mime, bytes, position) VALUES (1, 's.jpg', '" +
         (h.folder / "s.jpg").string() + "', 'image/jpeg', 9, 0)");
  auto history = load_chat_history(*h.db, 1, h.folder).value();
  ASSERT_EQ(history.size(), 1u);
  const std::string text = text_of(history[0]);
  EXPECT_EQ(base::text::code_point_count(text), kHistoryChars);
  EXPECT_TRUE(text.ends_with("x末尾"));
  ASSERT_EQ(history[0].content.size(), 2u);
  EXPECT_EQ(std::get<llm::ImagePart>(history[0].content[1]).bytes, "\xFF\xD8\xFFimage");

  // A stored path that leads out of the folder is never read.
  ASSERT_TRUE(base::write_atomic(h.dir / "elsewhere.jpg", "secret"));
  h.exec("UPDATE message_attachments SET path = '" + (h.folder / ".." / "elsewhere.jpg").string() + "'");
  EXPECT_EQ(load_chat_history(*h.db, 1, h.folder).error(), "无法读取会话截图，请检查本地存储");
  h.exec("UPDATE message_attachments SET path = '" + (h.folder / "gone.jpg").string() + "'");
  EXPECT_EQ(load_chat_history(*h.db, 1, h.folder).error(), "无法读取会话截图，请检查本地存储");
  h.exec("DROP TABLE message_attachments");
  EXPECT_EQ(load_chat_history(*h.db, 1, h.folder).error(), "无法读取会话历史，请重试");
}

}  // namespace
}  // namespace nelvo::ask::history
