// A thin RAII layer over libsqlite3: a database handle that keeps a small
// pool of connections (each set up the same way), prepared statements with
// bound arguments only, row cursors with typed scanning, and transactions.
// SQLite's own error texts travel unchanged as Error values; busy and
// constraint failures can be recognised with Is(ErrBusy()) and
// Is(ErrConstraint()).
//
// SQL text is always a constant of the program. Values reach the database
// only as bound arguments, never pasted into a statement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmar::sqlite {

using core::Context;
using core::Error;
using core::Result;
using core::Status;

// "sql: database is closed": every use of a handle after Close.
const Error& ErrDatabaseClosed();
// "sql: connection is already closed": a store that is not open yet.
const Error& ErrConnDone();
// "sql: transaction has already been committed or rolled back".
const Error& ErrTxDone();
// "sql: no rows in result set": QueryRow found nothing.
const Error& ErrNoRows();
// Classes of SQLite failures; the error's text is SQLite's own message.
const Error& ErrBusy();        // SQLITE_BUSY, SQLITE_LOCKED
const Error& ErrConstraint();  // SQLITE_CONSTRAINT (unique, foreign key, not null...)

// One bound argument.
class Arg {
 public:
  struct Blob {
    std::string bytes;
  };
  Arg(std::nullptr_t) {}
  Arg(bool v) : v_(int64_t{v ? 1 : 0}) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  Arg(T v) : v_(static_cast<int64_t>(v)) {}
  Arg(double v) : v_(v) {}
  Arg(std::string v) : v_(std::move(v)) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const char* v) : v_(std::string(v ? v : "")) {}
  Arg(Blob b) : v_(std::move(b)) {}
  // An empty optional binds NULL.
  template <typename T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }

  using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};
using Args = std::vector<Arg>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// How a connection is opened and set up.
struct Options {
  int busyTimeoutMs = 5000;
  bool foreignKeys = true;
  size_t maxIdle = 4;  // idle connections kept for reuse
};

namespace detail {
struct Pool;
struct Lease;  // one connection taken from the pool
}  // namespace detail

// A cursor over the rows of one query. Holds its connection until it is
// destroyed or reaches the end.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row: true on a row, false at the end.
  Result<bool> Next();

  // Reads the current row's columns, from the first, into dest in order.
  // Supported: std::string, int64_t/int/other integers, bool, double,
  // std::optional of those (NULL gives nullopt), Arg::Blob.
  template <typename... T>
  Status Scan(T&... dest) {
    if (sizeof...(T) != static_cast<size_t>(ColumnCount())) return core::Fail(ColumnCountError(sizeof...(T)));
    int i = 0;
    Status st;
    ((st = st ? ScanOne(i++, dest) : st), ...);
    return st;
  }

  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;

  // Releases the statement and the connection.
  void Close();

 private:
  friend class Conn;
  Rows(Context ctx, std::shared_ptr<detail::Lease> lease, sqlite3_stmt* stmt);

  Status ScanOne(int i, std::string& v);
  Status ScanOne(int i, int64_t& v);
  Status ScanOne(int i, double& v);
  Status ScanOne(int i, bool& v);
  Status ScanOne(int i, Arg::Blob& v);
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                                    !std::is_same_v<T, int64_t>>>
  Status ScanOne(int i, T& v) {
    int64_t x = 0;
    auto st = ScanOne(i, x);
    if (st) v = static_cast<T>(x);
    return st;
  }
  template <typename T>
  Status ScanOne(int i, std::optional<T>& v) {
    if (IsNull(i)) {
      v.reset();
      return {};
    }
    T x{};
    auto st = ScanOne(i, x);
    if (st) v = std::move(x);
    return st;
  }
  Error ColumnCountError(size_t want) const;
  Error ScanError(int i, const std::string& what) const;

  Context ctx_;
  std::shared_ptr<detail::Lease> lease_;
  sqlite3_stmt* stmt_ = nullptr;
  bool onRow_ = false;
};

// The first row of a query. Scan reads it and releases the statement and
// its connection.
class Row {
 public:
  template <typename... T>
  Status Scan(T&... dest) {
    auto st = rows_.Scan(dest...);
    rows_.Close();
    return st;
  }

 private:
  friend class Executor;
  explicit Row(Rows rows) : rows_(std::move(rows)) {}
  Rows rows_;
};

// Steps through every row of rows, appending what scan(rows, item) makes of
// each; the first failure of a step or of scan ends the collection.
template <class T, class Scan>
Result<std::vector<T>> CollectRows(Rows& rows, Scan scan) {
  std::vector<T> out;
  for (;;) {
    auto more = rows.Next();
    if (!more) return core::Fail(more.error());
    if (!*more) return out;
    T item{};
    if (auto st = scan(rows, item); !st) return core::Fail(st.error());
    out.push_back(std::move(item));
  }
}

// What both the database handle and an open transaction offer, so that a
// statement helper runs alone or inside a caller's transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one statement.
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Runs one query; step through the rows with Rows::Next.
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Runs one query and steps to its first row; ErrNoRows when there is none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
};

// Statements on one leased connection (used by Tx and the handle).
class Conn {
 public:
  explicit Conn(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args);
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args);
  // Runs a text of several statements without arguments.
  Status ExecScript(const Context& ctx, std::string_view script);
  const std::shared_ptr<detail::Lease>& lease() const { return lease_; }

 private:
  Result<sqlite3_stmt*> Prepare(std::string_view sql, const Args& args, bool single);
  std::shared_ptr<detail::Lease> lease_;
};

enum class TxMode {
  Deferred,   // BEGIN: takes the write lock at the first write
  Immediate,  // BEGIN IMMEDIATE: takes the write lock at once (read, then write)
};

// A transaction on one connection. Rolled back when destroyed unfinished.
class Tx : public Executor {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx() override;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status ExecScript(const Context& ctx, std::string_view script);
  // A failed COMMIT rolls back; the transaction is over either way.
  Status Commit();
  Status Rollback();

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<detail::Lease> lease) : conn_(std::make_unique<Conn>(std::move(lease))) {}
  std::unique_ptr<Conn> conn_;  // null once finished
};

// A database handle, safe for use from several tasks at once: each call
// takes a connection from the pool (opening one when none is idle) and
// gives it back afterwards. Every connection gets the busy timeout and the
// foreign-key setting of Options.
class DB : public Executor {
 public:
  // Opens path as a plain file name (never as a URI), read-write, creating
  // the file when missing. The first connection is opened at once; its
  // failure is SQLite's error text.
  static Result<std::shared_ptr<DB>> Open(const std::string& path, Options opts = {});
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status ExecScript(const Context& ctx, std::string_view script);
  Result<Tx> Begin(const Context& ctx, TxMode mode = TxMode::Deferred);

  // Closes idle connections now and busy ones when they come back; every
  // later call fails with ErrDatabaseClosed. Closing twice is no error.
  Status Close();
  bool Closed() const;
  const std::string& path() const;

 private:
  explicit DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  Result<Conn> Acquire();
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace quillmar::sqlite
