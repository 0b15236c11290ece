#include "base/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/child.hpp"

namespace nelvo::base::sqlite {
namespace {

class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_ / "t.db");
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT)"));
  }
  int64_t count() {
    auto stmt = db_->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->get<int64_t>(0).value_or(-1);
  }
  testing::TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(Sqlite, BindsAndReadsTypedValuesAndNulls) {
  ASSERT_TRUE(db_->run("INSERT INTO t VALUES (?1, ?2, ?3)", int64_t{7}, 2.5, std::string("h\0i", 3)));
  ASSERT_TRUE(db_->run("INSERT INTO t VALUES (?1, ?2, ?3)", std::optional<int64_t>{}, 3, std::optional<std::string>{}));
  auto stmt = db_->prepare("SELECT i, r, s FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt);
  auto rows = stmt->collect([](const Statement& row) {
    std::optional<int64_t> i;
    double r = 0;
    std::optional<std::string> s;
    return ColumnReader(row)(i)(r)(s).finish(std::make_tuple(i, r, s));
  });
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], std::make_tuple(std::optional<int64_t>{7}, 2.5, std::optional<std::string>{std::string("h\0i", 3)}));
  // A stored integer reads as a real; NULLs read as nothing.
  EXPECT_EQ((*rows)[1], std::make_tuple(std::optional<int64_t>{}, 3.0, std::optional<std::string>{}));
}

// A cached statement given back mid-rows must not keep its read open: the
// next use sees what another connection wrote since, with no old bindings.
TEST_F(Sqlite, CachedStatementsComeBackResetAndCleared) {
  ASSERT_TRUE(db_->exec("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(db_->run("INSERT INTO t (i) VALUES (1), (2)"));
  const char* sql = "SELECT COUNT(*) FROM t WHERE ?1 IS NULL OR i = ?1 UNION ALL SELECT 0";
  auto rows_of = [&](std::optional<int64_t> i) -> std::vector<int64_t> {
    auto stmt = db_->prepare_cached(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (i) stmt->bind(1, *i);
    // Only the first row is read: the second is left behind, unread.
    EXPECT_TRUE(stmt->step().value_or(false));
    return {stmt->get<int64_t>(0).value_or(-1)};
  };
  EXPECT_EQ(rows_of(2), std::vector<int64_t>{1});
  auto other = Database::open(dir_ / "t.db");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->run("INSERT INTO t (i) VALUES (3)"));
  EXPECT_EQ(rows_of(std::nullopt), std::vector<int64_t>{3});

  // Two at once with the same SQL are each whole.
  auto a = db_->prepare_cached(sql);
  auto b = db_->prepare_cached(sql);
  ASSERT_TRUE(a && b);
  a->bind(1, int64_t{1});
  b->bind(1, int64_t{3});
  ASSERT_TRUE(a->step().value_or(false) && b->step().value_or(false));
  EXPECT_EQ(a->get<int64_t>(0).value_or(-1), 1);
  EXPECT_EQ(b->get<int64_t>(0).value_or(-1), 1);
  EXPECT_FALSE(db_->prepare_cached("SELECT nope FROM t"));
}

TEST_F(Sqlite, ColumnTypeMismatchIsAnError) {
  ASSERT_TRUE(db_->run("INSERT INTO t VALUES (NULL, 1.5, 'x')"));
  auto stmt = db_->prepare("SELECT i, r, s FROM t");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->get<int64_t>(0).error(), "Invalid column type Null at index: 0, name: i");
  EXPECT_FALSE(stmt->get<int64_t>(1));
  EXPECT_FALSE(stmt->get<std::string>(1));
  EXPECT_FALSE(stmt->get<std::optional<int64_t>>(2));
  EXPECT_FALSE(stmt->get<std::string>(9));
  // The reader stops at the first failure and reports it.
  int64_t i = 0;
  std::string s;
  auto r = ColumnReader(*stmt)(s)(i).finish(0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("index: 0"), std::string::npos);
}

TEST_F(Sqlite, ErrorsCarrySqliteMessages) {
  EXPECT_EQ(db_->exec("SELECT * FROM missing").error(), "no such table: missing");
  EXPECT_EQ(db_->prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
  auto stmt = db_->prepare("SELECT ?1");
  ASSERT_TRUE(stmt);
  stmt->bind(5, int64_t{1});  // out of range: reported by the step
  EXPECT_EQ(stmt->step().error(), "column index out of range");
}

TEST_F(Sqlite, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->run("INSERT INTO t (i) VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->run("INSERT INTO t (i) VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  // A failing statement inside leaves the connection usable and nothing applied.
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->run("INSERT INTO t (i) VALUES (3)"));
    EXPECT_FALSE(db_->exec("INSERT INTO nowhere VALUES (1)"));
  }
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(Transaction::begin(*db_));
}

TEST_F(Sqlite, OpenFailsWithSqliteMessageForAFolder) {
  auto opened = Database::open(dir_.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "unable to open database file");
}

}  // namespace
}  // namespace nelvo::base::sqlite
