// The SQLite layer: bound values, SQLite's own error texts, scanning,
// transactions, the connection pool and cancellation.
#include "core/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

using namespace quillmar;
using sqlite::Args;
using sqlite::DB;

namespace {

const core::Context kCtx;

// Each test gets a fresh directory with its own database file holding the two tables, so no rows
// carry over between tests. A test that needs a second, independent handle calls Open again, which
// reaches the same file through dir_.
class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "sqlitetest-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so the name is copied to dir_
    // only after the call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    db_ = Open();
    ASSERT_TRUE(db_->ExecScript(kCtx,
                                "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB);"
                                "CREATE TABLE child (k TEXT REFERENCES t(k));"));
  }
  void TearDown() override {
    // The fixture gives up its handle before the directory holding the database file is deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<DB> Open(sqlite::Options opts = {}) {
    auto db = DB::Open(dir_ + "/t.db", opts);
    EXPECT_TRUE(db.has_value()) << db.error().text();
    return db ? *db : nullptr;
  }
  // Counts through db_, not through a transaction a test may hold. n starts at -1 so that a failed
  // scan can't pass for an empty table.
  int64_t Count() {
    auto row = db_->QueryRow(kCtx, "SELECT count(*) FROM t");
    EXPECT_TRUE(row.has_value());
    int64_t n = -1;
    EXPECT_TRUE(row->Scan(n));
    return n;
  }

  std::string dir_;
  std::shared_ptr<DB> db_;
};

}  // namespace

TEST_F(Sqlite, ValuesTravelAsBoundArguments) {
  std::string hostile = "x'); DROP TABLE t; --";
  // The explicit length keeps the NUL and the byte after it; built from the literal alone, the
  // string would end at "a".
  std::string bytes("a\0b", 3);
  // 1 << 40 doesn't fit in 32 bits, so a narrowed integer would show, and 2.5 is exact in binary,
  // so the read-back can be compared with plain equality.
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t (k, n, r, b) VALUES (?, ?, ?, ?)",
                        {hostile, int64_t{1} << 40, 2.5, sqlite::Arg::Blob{bytes}}));
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t (k, n) VALUES (?, ?)", {std::optional<std::string>("opt"), nullptr}));
  auto row = db_->QueryRow(kCtx, "SELECT k, n, r, b FROM t WHERE k = ?", {hostile});
  ASSERT_TRUE(row.has_value()) << row.error().text();
  std::string k;
  int64_t n = 0;
  double r = 0;
  sqlite::Arg::Blob b;
  ASSERT_TRUE(row->Scan(k, n, r, b));
  EXPECT_EQ(k, hostile);
  EXPECT_EQ(n, int64_t{1} << 40);
  EXPECT_EQ(r, 2.5);
  EXPECT_EQ(b.bytes, bytes);
  EXPECT_EQ(Count(), 2);

  // Both keys match a row only if the first was stored literally and the optional was bound as its
  // content, hence two rows affected.
  auto exec = db_->Exec(kCtx, "UPDATE t SET n = 7 WHERE k IN (?, ?)", {hostile, "opt"});
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->rowsAffected, 2);
}

TEST_F(Sqlite, ErrorsCarrySQLiteTexts) {
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t (k) VALUES ('a')"));
  struct {
    std::string sql;
    Args args;
    std::string want;
    // Null where only the text is checked; otherwise the error must also match this sentinel.
    const core::Error* is;
  } cases[] = {
      {"INSERT INTO t (k) VALUES (?)", {"a"}, "UNIQUE constraint failed: t.k", &sqlite::ErrConstraint()},
      {"INSERT INTO child (k) VALUES (?)", {"zz"}, "FOREIGN KEY constraint failed", &sqlite::ErrConstraint()},
      {"SELEC 1", {}, "near \"SELEC\": syntax error", nullptr},
      {"SELECT * FROM missing", {}, "no such table: missing", nullptr},
      {"INSERT INTO t (k, n) VALUES (?, ?)", {"b"}, "sql: expected 2 arguments, got 1", nullptr},
      {"SELECT 1; SELECT 2", {}, "sql: one statement expected, found more", nullptr},
  };
  // The first case collides with the row 'a' inserted above. The foreign key case depends on
  // enforcement being on for the connection, which SQLite leaves off by default.
  for (const auto& c : cases) {
    auto r = db_->Exec(kCtx, c.sql, c.args);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().text(), c.want);
    if (c.is) {
      EXPECT_TRUE(r.error().Is(*c.is)) << c.sql;
    }
  }
  // A trailing comment or semicolon is not a second statement.
  EXPECT_TRUE(db_->Exec(kCtx, "SELECT 1; -- done"));
  EXPECT_EQ(Count(), 1);
}

TEST_F(Sqlite, ScanConversions) {
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t (k, n, r) VALUES ('12', NULL, 1.0)"));
  auto row = db_->Query(kCtx, "SELECT k, n, r, k AS again FROM t");
  ASSERT_TRUE(row.has_value());
  // The cursor must stand on a row before Scan. It isn't advanced again, so the later Scan calls
  // read this same row.
  ASSERT_TRUE(row->Next().value_or(false));
  int64_t fromText = 0, fromReal = 0;
  std::optional<int64_t> null;
  std::string again;
  // Text '12' becomes 12, real 1.0 becomes 1, and NULL is accepted because its destination is an
  // optional.
  ASSERT_TRUE(row->Scan(fromText, null, fromReal, again));
  EXPECT_EQ(fromText, 12);
  EXPECT_FALSE(null.has_value());
  EXPECT_EQ(fromReal, 1);

  std::string s;
  int64_t i = 0;
  double d = 0;
  bool flag = false;
  // Column 0 converts, then the NULL in column 1 meets a plain string. The index in the message
  // counts from zero, and the name is the column's.
  auto nullToString = row->Scan(again, s, d, flag);
  ASSERT_FALSE(nullToString.has_value());
  EXPECT_EQ(nullToString.error().text(),
            "sql: Scan error on column index 1, name \"n\": converting NULL to string is unsupported");
  EXPECT_EQ(row->Scan(i).error().text(), "sql: expected 4 destination arguments in Scan, not 1");

  auto none = db_->QueryRow(kCtx, "SELECT k FROM t WHERE k = ?", {"absent"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(sqlite::ErrNoRows()));
}

TEST_F(Sqlite, Transactions) {
  {
    auto tx = db_->Begin(kCtx);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO t (k) VALUES ('dropped')"));
    // Destroyed without commit: rolled back.
  }
  EXPECT_EQ(Count(), 0);

  auto tx = db_->Begin(kCtx, sqlite::TxMode::Immediate);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(kCtx, "INSERT INTO t (k) VALUES ('kept')"));
  // The transaction sees its own uncommitted insert: one row, since 'dropped' was rolled back.
  auto inside = tx->QueryRow(kCtx, "SELECT count(*) FROM t");
  int64_t n = 0;
  ASSERT_TRUE(inside && inside->Scan(n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(tx->Commit().error().Is(sqlite::ErrTxDone()));
  EXPECT_TRUE(tx->Exec(kCtx, "SELECT 1").error().Is(sqlite::ErrTxDone()));
  EXPECT_EQ(Count(), 1);

  // A script fails part-way: nothing of it stays.
  auto script = db_->Begin(kCtx, sqlite::TxMode::Immediate);
  ASSERT_TRUE(script.has_value());
  // 's1' goes in first, then 'kept' collides with the row committed above, so the failure comes
  // with one insert already done. The rollback must take 's1' away and leave the count at 1.
  auto st = script->ExecScript(kCtx, "INSERT INTO t (k) VALUES ('s1'); INSERT INTO t (k) VALUES ('kept');");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "UNIQUE constraint failed: t.k");
  ASSERT_TRUE(script->Rollback());
  EXPECT_EQ(Count(), 1);
}

TEST_F(Sqlite, ImmediateTransactionHoldsOffOtherWriters) {
  // The short busy timeout belongs to this handle alone and bounds how long its blocked insert
  // waits.
  auto other = Open({.busyTimeoutMs = 100});
  // In WAL mode a reader isn't blocked by the writer, which the count further down relies on. The
  // mode is stored in the database file, so it holds for the other handle too.
  ASSERT_TRUE(db_->Exec(kCtx, "PRAGMA journal_mode=WAL"));
  // Immediate takes the write lock at the start, so the other handle is blocked although this
  // transaction writes nothing.
  auto tx = db_->Begin(kCtx, sqlite::TxMode::Immediate);
  ASSERT_TRUE(tx.has_value());
  auto start = std::chrono::steady_clock::now();
  auto blocked = other->Exec(kCtx, "INSERT INTO t (k) VALUES ('other')");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text(), "database is locked");
  EXPECT_TRUE(blocked.error().Is(sqlite::ErrBusy()));
  // The lower bound shows that the insert waited for its timeout instead of failing at once; 90 ms
  // leaves some slack below the 100 ms set.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  // Readers still read beside the writer.
  auto read = other->QueryRow(kCtx, "SELECT count(*) FROM t");
  EXPECT_TRUE(read.has_value());
  ASSERT_TRUE(tx->Rollback());
  EXPECT_TRUE(other->Exec(kCtx, "INSERT INTO t (k) VALUES ('other')"));
}

TEST_F(Sqlite, ConcurrentWritersThroughOneHandle) {
  ASSERT_TRUE(db_->Exec(kCtx, "PRAGMA journal_mode=WAL"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < 8; ++w) {
    // w is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because every thread is joined before the test leaves this scope.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        auto tx = db_->Begin(kCtx, sqlite::TxMode::Immediate);
        // Evaluation stops at the first failure, so a transaction that didn't begin is never used.
        // Keys such as "3/17" are unique per thread and round, so 8 × 25 inserts give 200 rows.
        if (!tx || !tx->Exec(kCtx, "INSERT INTO t (k) VALUES (?)", {std::to_string(w) + "/" + std::to_string(i)}) ||
            !tx->Commit())
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(), 200);
}

TEST_F(Sqlite, ContextEndsALongStatement) {
  auto [ctx, cancel] = core::WithTimeout(kCtx, std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // The count yields its single row only after the whole recursion, so the deadline has to
  // interrupt the statement while it is still computing.
  auto r = db_->Exec(ctx,
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000)"
                     " SELECT count(*) FROM c");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded())) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  cancel();
  // The connection serves the next caller normally.
  EXPECT_TRUE(db_->Exec(kCtx, "INSERT INTO t (k) VALUES ('after')"));
  EXPECT_EQ(Count(), 1);
}

TEST_F(Sqlite, ClosedHandle) {
  // Two rows are pending and none has been read when the handle closes.
  auto rows = db_->Query(kCtx, "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(db_->Close());
  // Closing a second time succeeds too.
  EXPECT_TRUE(db_->Close());
  auto r = db_->Exec(kCtx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sql: database is closed");
  EXPECT_TRUE(db_->Begin(kCtx).error().Is(sqlite::ErrDatabaseClosed()));
  // A cursor opened before the close still finishes.
  int n = 0;
  while (rows->Next().value_or(false)) ++n;
  // The loop also stops on an error, so it is this count that shows both rows arrived.
  EXPECT_EQ(n, 2);
}
