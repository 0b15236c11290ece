#include "storage/records.hpp"

#include <gtest/gtest.h>

#include "support/child.hpp"

namespace nelvo::storage {
namespace {

class StorageRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_at(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    exec("INSERT INTO sessions (id, type, session_token, started_at, last_active_at) VALUES"
         " (1, 'listen', 'A', 1, 1), (2, 'listen', 'B', 1, 1);"
         // Five turns; turns 2 and 3 share a ts and are ordered by id.
         "INSERT INTO transcripts (id, session_id, speaker, speaker_idx, audio_start_ms, content, ts) VALUES"
         " (10, 1, 'me', NULL, NULL, 't1', 100), (12, 1, 'them', 1, 500, 't3', 200), (11, 1, 'me', 0, 400, 't2', 200),"
         " (13, 1, 'me', NULL, 900, 't4', 300), (14, 1, 'them', 2, NULL, 't5', 400), (20, 2, 'me', NULL, NULL, 'x', 1)");
  }
  void exec(const std::string& sql) {
    auto r = db_->lock()->exec(sql);
    ASSERT_TRUE(r) << r.error();
  }
  static std::vector<std::string> contents(const base::Result<std::vector<TranscriptRow>>& rows) {
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<TranscriptRow>{})) out.push_back(r.content);
    return out;
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_{"ORLENDO_DATA_DIR", dir_.path()};
  DatabaseHandle db_;
};

using Texts = std::vector<std::string>;

TEST_F(StorageRecords, TranscriptReadersHonourLimitsAndOrder) {
  EXPECT_EQ(contents(recent_transcripts(*db_, 1, 3)), (Texts{"t3", "t4", "t5"}));
  EXPECT_EQ(contents(recent_transcripts(*db_, 1, 4)), (Texts{"t2", "t3", "t4", "t5"}));
  EXPECT_EQ(contents(recent_transcripts(*db_, 1, 0)), Texts{});
  EXPECT_EQ(contents(recent_transcripts(*db_, 1, -1)), (Texts{"t1", "t2", "t3", "t4", "t5"}));
  EXPECT_EQ(contents(session_transcripts(*db_, 1, std::nullopt)), (Texts{"t1", "t2", "t3", "t4", "t5"}));
  EXPECT_EQ(contents(session_transcripts(*db_, 1, 2)), (Texts{"t1", "t2"}));
  EXPECT_EQ(contents(session_transcripts(*db_, 1, 0)), Texts{});
  EXPECT_EQ(contents(session_transcripts(*db_, 99, std::nullopt)), Texts{});
  auto rows = session_transcripts(*db_, 1, 2);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[1], (TranscriptRow{11, 1, "me", 0, 400, "t2", 200}));
  EXPECT_EQ(nlohmann::ordered_json((*rows)[0]).dump(),
            R"({"id":10,"session_id":1,"speaker":"me","speaker_idx":null,"audio_start_ms":null,"content":"t1","ts":100})");
}

TEST_F(StorageRecords, TranscriptWithABadColumnFailsTheWholeRead) {
  exec("INSERT INTO transcripts (session_id, speaker, speaker_idx, content, ts) VALUES (1, 'me', 'two', 'bad', 500)");
  EXPECT_FALSE(session_transcripts(*db_, 1, std::nullopt));
  EXPECT_FALSE(recent_transcripts(*db_, 1, 1));
}

TEST_F(StorageRecords, LatestSummaryDecodesItsLists) {
  EXPECT_EQ(latest_summary(*db_, 1).value(), std::nullopt);
  exec("INSERT INTO summaries (session_id, tldr, bullets, follow_ups, topic, created_at, updated_at) VALUES"
       " (1, 'gist', ' [\"a\", \"b\"] ', '[]', NULL, 5, 6)");
  auto s = latest_summary(*db_, 1);
  ASSERT_TRUE(s && *s) << (s ? "nothing" : s.error());
  EXPECT_EQ(nlohmann::ordered_json(**s).dump(),
            R"({"id":1,"session_id":1,"tldr":"gist","bullets":["a","b"],"follow_ups":[],"topic":null,"created_at":5,"updated_at":6})");
  for (const char* bad : {"{\"a\": 1}", "\"text\"", "[1]", "[] x", ""}) {
    exec(std::string("UPDATE summaries SET follow_ups = '") + bad + "'");
    EXPECT_FALSE(latest_summary(*db_, 1)) << bad;
  }
}

TEST_F(StorageRecords, MemoryRowsAndTheirHistory) {
  exec("INSERT INTO memories (id, category, attribute, value, confidence, basis, source, created_at, updated_at)"
       " VALUES (1, 'work', 'role', 'dev', 1, 'explicit', 'manual', 2, 3)");
  {
    auto conn = db_->lock();
    auto stmt = conn->prepare(
        "SELECT id, category, attribute, value, confidence, basis, source, source_session_id, source_message_id,"
        " created_at, updated_at FROM memories");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    auto row = read_memory_row(*stmt);
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(nlohmann::ordered_json(*row).dump(),
              R"({"id":1,"category":"work","attribute":"role","value":"dev","confidence":1.0,"basis":"explicit",)"
              R"("source":"manual","source_session_id":null,"source_message_id":null,"created_at":2,"updated_at":3})");
    auto tx = base::sqlite::Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec("DELETE FROM memories WHERE id = 1"));
    ASSERT_TRUE(insert_memory_history(*conn, 1, "work", "role", "delete", "dev", std::nullopt, "manual"));
    ASSERT_TRUE(tx->commit());
  }
  auto conn = db_->lock();
  auto stmt = conn->prepare(
      "SELECT memory_id, category, attribute, event, old_value, new_value IS NULL, source FROM memory_history");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  int64_t memory_id = 0, new_null = 0;
  std::string category, attribute, event, old_value, source;
  ASSERT_TRUE(base::sqlite::ColumnReader(*stmt)(memory_id)(category)(attribute)(event)(old_value)(new_null)(source).finish(0));
  EXPECT_EQ(std::tie(memory_id, category, attribute, event, old_value, new_null, source),
            std::make_tuple(int64_t{1}, "work", "role", "delete", "dev", int64_t{1}, "manual"));
}

TEST_F(StorageRecords, MemoryRowWithATextConfidenceIsAColumnError) {
  exec("INSERT INTO memories (category, attribute, value, confidence, basis, source, created_at, updated_at)"
       " VALUES ('c', 'a', 'v', 'high', 'b', 'automatic', 1, 1)");
  auto conn = db_->lock();
  auto stmt = conn->prepare(
      "SELECT id, category, attribute, value, confidence, basis, source, source_session_id, source_message_id,"
      " created_at, updated_at FROM memories");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_FALSE(read_memory_row(*stmt));
}

}  // namespace
}  // namespace nelvo::storage
