#include "ask/compact.hpp"

#include <gtest/gtest.h>

#include "ask/title.hpp"
#include "base/log.hpp"
#include "storage/sessions.hpp"
#include "support/child.hpp"

namespace nelvo::ask {
namespace {

// A model that answers every turn with one text and counts the turns.
class CannedModel : public llm::ChatProvider {
 public:
  explicit CannedModel(std::string text) : text_(std::move(text)) {}
  llm::ChatResult stream_chat(const std::vector<llm::ChatMessage>&, const std::vector<llm::ToolDef>&,
                              const llm::OnDelta& on_delta, const base::CancellationToken&) const override {
    ++turns;
    on_delta(text_);
    return llm::ChatReply{text_, {}, std::nullopt};
  }
  llm::ValidateResult validate(const base::CancellationToken&) const override { return {}; }
  mutable std::atomic<int> turns{0};

 private:
  std::string text_;
};

struct Session {
  testing::TempDir dir;
  testing::ScopedEnv env{"ORLENDO_DATA_DIR", dir.path()};
  storage::DatabaseHandle db = *storage::open_at(dir.path());
  std::shared_ptr<session_lifecycle::SessionLifecycle> lifecycle =
      std::make_shared<session_lifecycle::SessionLifecycle>();
  int64_t id = *storage::session_get_or_create_active(*db, "ask");
  std::string token = (*storage::load_session_incarnation(*db, id))->session_token;

  void turns(int n) {
    for (int i = 0; i < n; ++i) {
      (void)storage::verify_and_touch_session(*db, id, token, i % 2 ? "assistant" : "user", "t" + std::to_string(i), {});
    }
  }
  storage::SessionIncarnation incarnation() { return **storage::load_session_incarnation(*db, id); }
  std::optional<std::string> title() {
    auto conn = db->lock();
    auto stmt = conn->prepare("SELECT title FROM sessions WHERE id = ?1");
    stmt->bind(1, id);
    (void)stmt->step();
    return stmt->get<std::optional<std::string>>(0).value();
  }
};

TEST(AskCompact, TheDigestIsWrittenOnlyOverTheMarkItWasBuiltOn) {
  Session s;
  EXPECT_TRUE(write_digest(*s.db, s.id, s.token, "d1", 12, std::nullopt).value());
  EXPECT_FALSE(write_digest(*s.db, s.id, s.token, "stale", 24, std::nullopt).value());
  EXPECT_FALSE(write_digest(*s.db, s.id, "OTHER", "d2", 24, 12).value());
  EXPECT_TRUE(write_digest(*s.db, s.id, s.token, "d2", 24, 12).value());
  EXPECT_EQ(s.incarnation().compact, "d2");
  EXPECT_EQ(s.incarnation().compact_through, 24);
  ASSERT_TRUE(clear_digest(*s.db, s.id, "OTHER"));
  EXPECT_EQ(s.incarnation().compact, "d2");
  ASSERT_TRUE(clear_digest(*s.db, s.id, s.token));
  EXPECT_EQ(s.incarnation().compact, std::nullopt);
  EXPECT_EQ(s.incarnation().compact_through, std::nullopt);
}

TEST(AskCompact, TwelveTurnsAtATimeAndOnlyPastTheWindow) {
  Session s;
  auto model = std::make_shared<CannedModel>("digest");
  auto lock = std::make_shared<std::timed_mutex>();
  CompactJob job{s.db, s.lifecycle, lock, s.id, model};
  s.turns(12);
  compact_session(job);
  EXPECT_EQ(model->turns, 0);
  EXPECT_EQ(s.incarnation().compact, std::nullopt);
  s.turns(1);
  compact_session(job);
  EXPECT_EQ(model->turns, 1);
  EXPECT_EQ(s.incarnation().compact, "digest");
  EXPECT_EQ(s.incarnation().compact_through, 12);  // the first twelve of thirteen
  // One left past the mark: nothing more to fold.
  compact_session(job);
  EXPECT_EQ(model->turns, 1);
  // A deletion in progress keeps it away from the session.
  s.turns(24);
  ASSERT_TRUE(s.lifecycle->delete_session(s.id, [] {}, [&]() -> base::Result<void> {
    compact_session(job);
    return {};
  }));
  EXPECT_EQ(model->turns, 1);
}

TEST(AskTitle, TheTitleIsWrittenOnceAndOnlyIntoTheSameSession) {
  Session s;
  auto model = std::make_shared<CannedModel>("\"Rome trip\"");
  std::vector<int64_t> announced;
  TitleJob job{s.db, s.lifecycle, s.id, "plan a trip", "sure", model, [&](int64_t id) { announced.push_back(id); }};
  generate_title(job);
  EXPECT_EQ(s.title(), "Rome trip");
  EXPECT_EQ(announced, (std::vector<int64_t>{s.id}));
  // A titled session is left alone, without asking the model.
  generate_title(job);
  EXPECT_EQ(model->turns, 1);
  // Without a model the question names it; a session that is gone gets nothing.
  Session other;
  TitleJob plain{other.db, other.lifecycle, other.id, "What is the capital of France and why?", "", nullptr, {}};
  generate_title(plain);
  EXPECT_EQ(other.title(), "What is the capital of France and why?");
  TitleJob gone{s.db, s.lifecycle, s.id + 100, "q", "a", model, {}};
  generate_title(gone);
  EXPECT_EQ(model->turns, 1);
}

// A model that holds every turn until the turn's token fires.
class HeldModel : public llm::ChatProvider {
 public:
  HeldModel() {
    auto [tx, rx] = base::channel<bool>(1);
    entered_tx_ = std::move(tx);
    entered = std::move(rx);
  }
  llm::ChatResult stream_chat(const std::vector<llm::ChatMessage>&, const std::vector<llm::ToolDef>&,
                              const llm::OnDelta&, const base::CancellationToken& token) const override {
    (void)entered_tx_.try_send(true);
    token.wait();
    return std::unexpected(llm::LlmError::net(net::http::Error{net::http::Error::Kind::Cancelled, "cancelled"}));
  }
  llm::ValidateResult validate(const base::CancellationToken&) const override { return {}; }
  base::Receiver<bool> entered;  // a turn has begun

 private:
  mutable base::Sender<bool> entered_tx_;
};

TEST(AskCompact, TheStopTokenEndsTitlesAndCompactionsAtOnce) {
  // A stop during the title's model call: the question names the session.
  Session s;
  auto held = std::make_shared<HeldModel>();
  base::CancellationToken stop;
  TitleJob title{s.db, s.lifecycle, s.id, "plan a trip", "sure", held, {}, stop};
  base::log::Capture logs;
  auto task = base::spawn([title] { generate_title(title); });
  ASSERT_TRUE(held->entered.recv_for(std::chrono::seconds(10)));
  stop.cancel();
  ASSERT_TRUE(task.join_for(std::chrono::seconds(10)));
  EXPECT_EQ(s.title(), "plan a trip");
  EXPECT_FALSE(logs.contains("title generation"));

  // A compaction that starts after the stop asks no model.
  auto model = std::make_shared<CannedModel>("digest");
  s.turns(13);
  compact_session(CompactJob{s.db, s.lifecycle, std::make_shared<std::timed_mutex>(), s.id, model, stop});
  EXPECT_EQ(model->turns, 0);
  EXPECT_EQ(s.incarnation().compact, std::nullopt);
}

}  // namespace
}  // namespace nelvo::ask
