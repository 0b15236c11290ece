#include "memory/store.hpp"

#include <gtest/gtest.h>

#include "memory/extract.hpp"
#include "storage/sessions.hpp"
#include "support/child.hpp"

namespace nelvo::memory {
namespace {

struct Facts {
  testing::TempDir dir;
  testing::ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  storage::DatabaseHandle db = *storage::open_at(dir.path());

  void exec(const std::string& sql) {
    auto r = db->lock()->exec(sql);
    if (!r) throw std::runtime_error(r.error());
  }
  int64_t count(const std::string& table) {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT COUNT(*) FROM " + table);
    (void)stmt->step();
    return stmt->get<int64_t>(0).value();
  }
};

Fact fact(std::string attribute, std::string value, double confidence = 0.9) {
  return Fact{"identity", std::move(attribute), std::move(value), confidence, "explicit"};
}

TEST(MemoryStore, ExtractedFactsAddUpdateAndLeaveManualOnesAlone) {
  Facts f;
  ASSERT_EQ(store_extracted(*f.db, {fact("name", "Ada"), fact("city", "Oslo")}, std::nullopt, std::nullopt).value(), 2u);
  // The same value again changes nothing; a new value updates the fact.
  ASSERT_EQ(store_extracted(*f.db, {fact("name", "Ada"), fact("city", "Bergen")}, std::nullopt, std::nullopt).value(), 1u);
  auto facts = list_facts(*f.db).value();
  ASSERT_EQ(facts.size(), 2u);
  auto city = std::find_if(facts.begin(), facts.end(), [](const auto& r) { return r.attribute == "city"; });
  EXPECT_EQ(city->value, "Bergen");
  EXPECT_EQ(city->source, "automatic");
  auto history = fact_history(*f.db, city->id).value();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].event, "update");  // newest first
  EXPECT_EQ(history[0].old_value, "Oslo");
  EXPECT_EQ(history[0].new_value, "Bergen");
  EXPECT_EQ(history[1].event, "add");
  EXPECT_EQ(history[1].old_value, std::nullopt);

  // A value the user set by hand is kept.
  ASSERT_TRUE(update_fact(*f.db, city->id, "Trondheim"));
  ASSERT_EQ(store_extracted(*f.db, {fact("city", "Oslo")}, std::nullopt, std::nullopt).value(), 0u);
  auto kept = list_facts(*f.db).value();
  EXPECT_EQ(kept[0].value, "Trondheim");  // newest first
  EXPECT_EQ(kept[0].source, "manual");
  EXPECT_EQ(kept[0].basis, "explicit");
  EXPECT_EQ(kept[0].confidence, 1.0);
}

TEST(MemoryStore, SourcesThatAreGoneAreStoredAsNull) {
  Facts f;
  int64_t session = *storage::session_get_or_create_active(*f.db, "ask");
  auto token = (*storage::load_session_incarnation(*f.db, session))->session_token;
  int64_t message = **storage::verify_and_touch_session(*f.db, session, token, "user", "I am Ada", {});
  ASSERT_TRUE(store_extracted(*f.db, {fact("name", "Ada")}, session, message));
  // Both gone: the foreign keys would refuse the ids.
  ASSERT_TRUE(store_extracted(*f.db, {fact("city", "Oslo")}, session + 10, message + 10));
  auto rows = list_facts(*f.db).value();
  auto by = [&](const std::string& a) {
    return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.attribute == a; });
  };
  EXPECT_EQ(by("name").source_session_id, session);
  EXPECT_EQ(by("name").source_message_id, message);
  EXPECT_EQ(by("city").source_session_id, std::nullopt);
  EXPECT_EQ(by("city").source_message_id, std::nullopt);
  // Deleting the session keeps the fact and unlinks it.
  f.exec("DELETE FROM sessions");
  EXPECT_EQ(list_facts(*f.db).value().size(), 2u);
}

TEST(MemoryStore, AFailedWriteLeavesNothingBehind) {
  Facts f;
  f.exec("CREATE TRIGGER no_history BEFORE INSERT ON memory_history WHEN NEW.attribute = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'history refused'); END;");
  auto r = store_extracted(*f.db, {fact("good", "1"), fact("bad", "2")}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "history refused");
  EXPECT_EQ(f.count("memories"), 0);
  EXPECT_EQ(f.count("memory_history"), 0);
  EXPECT_EQ(update_fact(*f.db, 1, "x").error(), kNotFound);
  EXPECT_EQ(delete_fact(*f.db, 1).error(), kNotFound);
}

TEST(MemoryExtract, RepliesAreReadForFactsAboveTheConfidenceBar) {
  struct Case {
    std::string reply;
    size_t facts;
  };
  const std::string one = R"({"category":" Identity ","attribute":"Name","value":" Ada ","confidence":0.5,"basis":"explicit"})";
  for (const auto& c : std::vector<Case>{
           {"[" + one + "]", 1},
           {"```json\n[" + one + "]\n```", 1},
           {R"([{"category":"x","attribute":"y","value":"z","confidence":0.49}])", 0},
           {R"([{"category":"x","attribute":"y","value":"","confidence":0.9}])", 0},
           {R"([{"category":"x","attribute":"y","value":"z","confidence":"high"}])", 0},
           {R"([{"category":"x","attribute":"y","value":"z","confidence":7}, 3, null])", 1},
           {"[{\"category\": ", 0},
           {"no facts here", 0},
           {"][", 0},
           {"{}", 0},
       }) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parse_facts(c.reply).size(), c.facts);
  }
  auto facts = parse_facts("[" + one + "]");
  EXPECT_EQ(facts[0].category, "identity");
  EXPECT_EQ(facts[0].attribute, "name");
  EXPECT_EQ(facts[0].value, "Ada");
  EXPECT_EQ(parse_facts(R"([{"category":"x","attribute":"y","value":"z","confidence":7}])")[0].confidence, 1.0);
  EXPECT_EQ(parse_facts(R"([{"category":"x","attribute":"y","value":"z","confidence":1,"basis":"??"}])")[0].basis,
            "inferred");
}

}  // namespace
}  // namespace nelvo::memory
