/*
 * Wraps SQLite connections in a pool and gives out statements, rows and transactions on top of it.
 * A DB call acquires a Lease from the Pool, a Conn prepares and steps statements on it, and Rows
 * or Tx share that lease for as long as they need the connection. When the last holder lets go,
 * the lease's destructor returns the connection, which is then kept idle or closed. Statements
 * must be finalized before their lease is dropped, and error text must be taken before the
 * connection is closed. A context can interrupt a running step.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "core/gofmt.h"

namespace quillmar::sqlite {

namespace detail {

// Leases hold a shared_ptr to the pool, so it outlives the connections it has lent out, and its
// destructor has just the idle ones to close. mu guards idle and closed; path and opts are set
// before the pool is shared and are read without the lock.
struct Pool : std::enable_shared_from_this<Pool> {
  std::string path;
  Options opts;
  std::mutex mu;
  std::vector<sqlite3*> idle;
  bool closed = false;

  ~Pool() {
    for (sqlite3* c : idle) sqlite3_close_v2(c);
  }

  Result<sqlite3*> OpenConn();
  Result<std::shared_ptr<Lease>> Acquire();
  void Release(sqlite3* c);
};

// One connection on loan. Conn, Rows and Tx share it through shared_ptr, and the destructor gives
// the connection back once the last of them is gone.
struct Lease {
  std::shared_ptr<Pool> pool;
  sqlite3* db = nullptr;
  ~Lease() {
    if (pool && db) pool->Release(db);
  }
};

}  // namespace detail

namespace {

using detail::Lease;
using detail::Pool;

Error SqliteError(sqlite3* db, int rc) {
  // The message belongs to the connection and is copied here, so callers must build the error
  // before they finalize or close anything.
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code. Connections report extended codes, so a unique violation
  // arrives as 2067, and 2067 & 0xff = 19 is SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Error::WrapWithText(ErrBusy(), std::move(text));
    case SQLITE_CONSTRAINT: return Error::WrapWithText(ErrConstraint(), std::move(text));
    default: return Error::New(std::move(text));
  }
}

// Interrupts the connection's running statement when ctx ends while the
// guard is alive; never afterwards (the connection may serve someone else
// by then).
class InterruptGuard {
 public:
  InterruptGuard(const Context& ctx, sqlite3* db) : scope_(ctx, [db] { sqlite3_interrupt(db); }) {}
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  // Once released, the interrupt is not running and never will.
  core::OnDoneScope scope_;
};

// One sqlite3_step bounded by ctx. Returns the result code; an interrupt
// caused by ctx is reported through ctxErr.
int Step(const Context& ctx, sqlite3* db, sqlite3_stmt* stmt) {
  // The guard is destroyed after sqlite3_step has returned and before the caller goes on, so the
  // interrupt covers this one step and not the time between steps.
  InterruptGuard guard(ctx, db);
  return sqlite3_step(stmt);
}

Error StepError(const Context& ctx, sqlite3* db, int rc) {
  // An interrupt is reported as the context's error if the context has ended; otherwise SQLite's
  // own message is kept.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return SqliteError(db, rc);
}

Status Bind(sqlite3* db, sqlite3_stmt* stmt, const Args& args) {
  int want = sqlite3_bind_parameter_count(stmt);
  // SQLite would treat an unbound parameter as NULL, so a wrong count is refused before anything
  // runs.
  if (want != static_cast<int>(args.size())) {
    return core::Fail("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  for (size_t k = 0; k < args.size(); ++k) {
    // SQLite numbers parameters from 1.
    int i = static_cast<int>(k) + 1;
    const auto& v = args[k].value();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy. This is needed because a Rows goes on
      // stepping the statement after Query has returned, when the arguments may be gone.
      rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Arg::Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, i, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return core::Fail(SqliteError(db, rc));
  }
  return {};
}

// Prepares the first statement of sql; *rest gets the text after it.
Result<sqlite3_stmt*> PrepareOne(sqlite3* db, std::string_view sql, std::string_view* rest) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db, rc);
    sqlite3_finalize(stmt);
    return core::Fail(e);
  }
  // The tail points into the caller's text, so the difference is an offset: for "SELECT 1; SELECT
  // 2" it is 9, and rest begins at the space after the semicolon.
  if (rest) *rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : std::string_view();
  // A null statement is a success too: the text held nothing but space or comments. Callers must
  // test for it before stepping.
  return stmt;
}

// A semicolon counts as space, so "SELECT 1;;" is still a single statement.
bool IsSpaceOnly(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != ';') return false;
  }
  return true;
}

}  // namespace

QUILLMAR_SENTINEL(ErrDatabaseClosed, "sql: database is closed")
QUILLMAR_SENTINEL(ErrConnDone, "sql: connection is already closed")
QUILLMAR_SENTINEL(ErrTxDone, "sql: transaction has already been committed or rolled back")
QUILLMAR_SENTINEL(ErrNoRows, "sql: no rows in result set")
QUILLMAR_SENTINEL(ErrBusy, "database is locked")
QUILLMAR_SENTINEL(ErrConstraint, "constraint failed")

// ---- pool ----

namespace detail {

Result<sqlite3*> Pool::OpenConn() {
  // A plain file name: with URI names switched on in the library, a name
  // that starts with "file:" would still be read as a URI, so such a
  // relative name is given as "./file:...".
  std::string name = path;
  if (name.rfind("file:", 0) == 0) name = "./" + name;
  sqlite3* db = nullptr;
  // With NOMUTEX SQLite does not serialize use of the connection, so the holder of a lease must
  // not run calls on it from two threads at once. sqlite3_interrupt is an exception and may come
  // from another thread.
  int rc =
      sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db, rc);
    // A failed open can still leave a handle that has to be closed; on null this call does
    // nothing.
    sqlite3_close_v2(db);
    return core::Fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts.busyTimeoutMs);
  // SQLite keeps this setting per connection, so it is applied to each new one and stated even
  // when off, whatever the library's default.
  const char* fk = opts.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF";
  rc = sqlite3_exec(db, fk, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return core::Fail(e);
  }
  return db;
}

Result<std::shared_ptr<Lease>> Pool::Acquire() {
  sqlite3* db = nullptr;
  {
    // The lock covers just the look at the idle list. Opening a connection can be slow and happens
    // outside it. If the pool is closed in the meantime, the lease is still handed out and Release
    // closes the connection later.
    std::lock_guard lk(mu);
    if (closed) return core::Fail(ErrDatabaseClosed());
    // The most recently returned connection is reused first. With none idle a new one is opened:
    // maxIdle limits what is kept, not how many are in use.
    if (!idle.empty()) {
      db = idle.back();
      idle.pop_back();
    }
  }
  if (!db) {
    auto opened = OpenConn();
    if (!opened) return core::Fail(opened.error());
    db = *opened;
  }
  auto lease = std::make_shared<Lease>();
  // shared_from_this requires that a shared_ptr already owns the pool, as DB::Open arranges.
  lease->pool = shared_from_this();
  lease->db = db;
  return lease;
}

void Pool::Release(sqlite3* db) {
  // A connection never goes back to the pool inside a transaction.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  {
    std::lock_guard lk(mu);
    // Autocommit is tested again because the ROLLBACK above may have failed; such a connection is
    // closed instead of being passed to the next user with a transaction open.
    if (!closed && idle.size() < opts.maxIdle && sqlite3_get_autocommit(db)) {
      idle.push_back(db);
      return;
    }
  }
  sqlite3_close_v2(db);
}

}  // namespace detail

// ---- rows ----

Rows::Rows(Context ctx, std::shared_ptr<Lease> lease, sqlite3_stmt* stmt)
    : ctx_(std::move(ctx)), lease_(std::move(lease)), stmt_(stmt) {}

Rows::Rows(Rows&& o) noexcept : ctx_(std::move(o.ctx_)), lease_(std::move(o.lease_)), stmt_(o.stmt_), onRow_(o.onRow_) {
  // The source must lose its statement, or its destructor would finalize it a second time.
  o.stmt_ = nullptr;
  o.onRow_ = false;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The old statement has to be finalized while its own lease is still held, so this comes
    // before the members are overwritten.
    Close();
    ctx_ = std::move(o.ctx_);
    lease_ = std::move(o.lease_);
    stmt_ = o.stmt_;
    onRow_ = o.onRow_;
    o.stmt_ = nullptr;
    o.onRow_ = false;
  }
  return *this;
}

Rows::~Rows() { Close(); }

// The statement goes before the lease, since dropping the lease may roll back, close the
// connection or hand it to another user. Calling this again does nothing.
void Rows::Close() {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  onRow_ = false;
  lease_.reset();
}

Result<bool> Rows::Next() {
  // After the last row, a failure or Close there is no statement left, so further calls return
  // false without an error.
  if (!stmt_) return false;
  // Catches a context that ended between two steps, when no guard was in place to interrupt
  // anything.
  if (ctx_.Done()) {
    Error e = ctx_.Err();
    Close();
    return core::Fail(e);
  }
  int rc = Step(ctx_, lease_->db, stmt_);
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  if (rc == SQLITE_DONE) {
    Close();
    return false;
  }
  // Built before Close, which drops the lease that leads to the connection.
  Error e = StepError(ctx_, lease_->db, rc);
  Close();
  return core::Fail(e);
}

// Gives 0 before the first row and after the last one, not just for a statement without columns.
int Rows::ColumnCount() const { return stmt_ && onRow_ ? sqlite3_column_count(stmt_) : 0; }

std::string Rows::ColumnName(int i) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
  return n ? n : "";
}

bool Rows::IsNull(int i) const { return !stmt_ || sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

Error Rows::ColumnCountError(size_t want) const {
  if (!onRow_) return Error::New("sql: Scan called without calling Next");
  return Error::New("sql: expected " + std::to_string(ColumnCount()) + " destination arguments in Scan, not " +
                    std::to_string(want));
}

Error Rows::ScanError(int i, const std::string& what) const {
  return Error::New("sql: Scan error on column index " + std::to_string(i) + ", name " + core::GoQuote(ColumnName(i)) +
                    ": " + what);
}

Status Rows::ScanOne(int i, std::string& v) {
  // The type is read first because sqlite3_column_text may convert the value in place, after which
  // its reported type is undefined.
  int t = sqlite3_column_type(stmt_, i);
  if (t == SQLITE_NULL) return core::Fail(ScanError(i, "converting NULL to string is unsupported"));
  const char* p = t == SQLITE_BLOB ? static_cast<const char*>(sqlite3_column_blob(stmt_, i))
                                   : reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Must follow the text or blob call: a conversion changes the length, as when the integer 42
  // becomes the two bytes "42".
  int n = sqlite3_column_bytes(stmt_, i);
  v.assign(p ? p : "", p ? static_cast<size_t>(n) : 0);
  return {};
}

Status Rows::ScanOne(int i, Arg::Blob& v) {
  // Here NULL is not an error but becomes an empty blob, so the caller cannot tell the two apart
  // without IsNull.
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
    v.bytes.clear();
    return {};
  }
  const char* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  // SQLite gives a null pointer for a blob of length zero, which is read as empty.
  v.bytes.assign(p ? p : "", p ? static_cast<size_t>(n) : 0);
  return {};
}

Status Rows::ScanOne(int i, int64_t& v) {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL: return core::Fail(ScanError(i, "converting NULL to int64 is unsupported"));
    case SQLITE_INTEGER: v = sqlite3_column_int64(stmt_, i); return {};
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, i);
      // The upper bound is excluded because 2^63 does not fit in int64_t, while -2^63 does. 4.0
      // passes as 4; 4.5 is refused.
      if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        return core::Fail(ScanError(i, "converting float64 to int64: value out of range or not whole"));
      }
      v = static_cast<int64_t>(d);
      return {};
    }
    default: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
      int64_t x = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
      // The whole text must be a number: "12" passes, while "12x" leaves end short and " 12" fails
      // at once, since from_chars skips no space. v is written on success only.
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return core::Fail(ScanError(i, "converting " + core::GoQuote(s) + " to int64: invalid syntax"));
      }
      v = x;
      return {};
    }
  }
}

Status Rows::ScanOne(int i, double& v) {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL: return core::Fail(ScanError(i, "converting NULL to float64 is unsupported"));
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: v = sqlite3_column_double(stmt_, i); return {};
    default: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod stops at the first byte it cannot use, including an embedded zero byte, so end must
      // reach the full length: "1e3" gives 1000 and "1.5x" is refused.
      if (s.empty() || end != s.c_str() + s.size()) {
        return core::Fail(ScanError(i, "converting " + core::GoQuote(s) + " to float64: invalid syntax"));
      }
      v = d;
      return {};
    }
  }
}

Status Rows::ScanOne(int i, bool& v) {
  // Tested here so that the message names bool; the int64 scan below would name its own type.
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
    return core::Fail(ScanError(i, "converting NULL to bool is unsupported"));
  }
  int64_t x = 0;
  // The value goes through the integer scan, so 2 and the text "1" are true, while the text "true"
  // fails.
  auto st = ScanOne(i, x);
  if (!st) return st;
  v = x != 0;
  return {};
}

// ---- executor ----

Result<Row> Executor::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = Query(ctx, sql, args);
  if (!rows) return core::Fail(rows.error());
  auto more = rows->Next();
  if (!more) return core::Fail(more.error());
  if (!*more) return core::Fail(ErrNoRows());
  // The Rows is handed over standing on its first row. Further rows are neither fetched nor
  // reported here.
  return Row(std::move(*rows));
}

// ---- connection ----

Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql, const Args& args, bool single) {
  sqlite3* db = lease_->db;
  std::string_view rest;
  auto stmt = PrepareOne(db, sql, &rest);
  if (!stmt) return stmt;
  // A null statement needs no finalize.
  if (!*stmt) return core::Fail("sql: empty statement");
  if (single && !IsSpaceOnly(rest)) {
    // Something follows: refuse a second statement (comments are fine).
    std::string_view after;
    auto next = PrepareOne(db, rest, &after);
    // The remainder is compiled but not run. A trailing "-- note" yields a null statement and
    // passes; a second statement or text that does not compile is refused.
    if (!next || *next) {
      if (next) sqlite3_finalize(*next);
      sqlite3_finalize(*stmt);
      return core::Fail("sql: one statement expected, found more");
    }
  }
  auto bound = Bind(db, *stmt, args);
  if (!bound) {
    // The caller gets no handle on failure, so the statement is finalized here.
    sqlite3_finalize(*stmt);
    return core::Fail(bound.error());
  }
  return stmt;
}

Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  auto stmt = Prepare(sql, args, true);
  if (!stmt) return core::Fail(stmt.error());
  sqlite3* db = lease_->db;
  int rc;
  // Rows are discarded, but stepping goes on to the end so that the statement completes.
  while ((rc = Step(ctx, db, *stmt)) == SQLITE_ROW) {}
  if (rc != SQLITE_DONE) {
    Error e = StepError(ctx, db, rc);
    sqlite3_finalize(*stmt);
    return core::Fail(e);
  }
  sqlite3_finalize(*stmt);
  // Both counters belong to the connection and must be read before it is released. They keep their
  // earlier values after a statement that is no INSERT, UPDATE or DELETE.
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Args& args) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  auto stmt = Prepare(sql, args, true);
  if (!stmt) return core::Fail(stmt.error());
  // The Rows shares the lease, so the connection stays on loan even after this Conn is gone;
  // DB::Query relies on that.
  return Rows(ctx, lease_, *stmt);
}

Status Conn::ExecScript(const Context& ctx, std::string_view script) {
  sqlite3* db = lease_->db;
  std::string_view rest = script;
  while (!IsSpaceOnly(rest)) {
    if (ctx.Done()) return core::Fail(ctx.Err());
    std::string_view next;
    // Each statement is compiled after the one before it has run, so it can use tables just
    // created. There is no transaction around the script: after a failure the earlier statements
    // keep their effect unless the caller opened one.
    auto stmt = PrepareOne(db, rest, &next);
    if (!stmt) return core::Fail(stmt.error());
    // Must move forward before the comment check, or a comment would be compiled again forever.
    rest = next;
    if (!*stmt) continue;  // a comment
    int rc;
    while ((rc = Step(ctx, db, *stmt)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) {
      Error e = StepError(ctx, db, rc);
      sqlite3_finalize(*stmt);
      return core::Fail(e);
    }
    sqlite3_finalize(*stmt);
  }
  return {};
}

// ---- transaction ----

Tx::~Tx() {
  // A Tx dropped without Commit is rolled back. The result is ignored because a destructor has no
  // way to return it.
  if (conn_) (void)Rollback();
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (!conn_) return core::Fail(ErrTxDone());
  return conn_->Exec(ctx, sql, args);
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Args& args) {
  if (!conn_) return core::Fail(ErrTxDone());
  return conn_->Query(ctx, sql, args);
}

Status Tx::ExecScript(const Context& ctx, std::string_view script) {
  if (!conn_) return core::Fail(ErrTxDone());
  return conn_->ExecScript(ctx, script);
}

Status Tx::Commit() {
  if (!conn_) return core::Fail(ErrTxDone());
  // conn_ is given up before COMMIT is tried, whatever its outcome, and the local conn lets go of
  // the lease on return.
  auto conn = std::move(conn_);
  sqlite3* db = conn->lease()->db;
  if (sqlite3_get_autocommit(db)) {
    // SQLite already ended the transaction (a failed statement rolled it back).
    return core::Fail(ErrTxDone());
  }
  // Run under the background context, so a caller's ended context cannot interrupt the commit.
  auto r = conn->Exec(Context::Background(), "COMMIT", {});
  if (!r) {
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open; it is ended here so that its locks are not kept.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return core::Fail(r.error());
  }
  return {};
}

Status Tx::Rollback() {
  if (!conn_) return core::Fail(ErrTxDone());
  auto conn = std::move(conn_);
  sqlite3* db = conn->lease()->db;
  // A transaction that SQLite has already ended counts as rolled back, whereas Commit reports the
  // same state as an error.
  if (sqlite3_get_autocommit(db)) return {};
  auto r = conn->Exec(Context::Background(), "ROLLBACK", {});
  if (!r) return core::Fail(r.error());
  return {};
}

// ---- database handle ----

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, Options opts) {
  auto pool = std::make_shared<Pool>();
  pool->path = path;
  pool->opts = opts;
  // Opens one connection at once, so a path that cannot be opened fails here and not at the first
  // query.
  auto first = pool->Acquire();
  if (!first) return core::Fail(first.error());
  first->reset();  // back into the pool
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() { (void)Close(); }

Result<Conn> DB::Acquire() {
  auto lease = pool_->Acquire();
  if (!lease) return core::Fail(lease.error());
  return Conn(std::move(*lease));
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  // The connection is borrowed for this call alone, and the next call may get another. Temporary
  // tables or a BEGIN issued here do not reliably carry over; Acquire or Begin keeps one
  // connection.
  auto conn = Acquire();
  if (!conn) return core::Fail(conn.error());
  return conn->Exec(ctx, sql, args);
}

Result<Rows> DB::Query(const Context& ctx, std::string_view sql, const Args& args) {
  auto conn = Acquire();
  if (!conn) return core::Fail(conn.error());
  return conn->Query(ctx, sql, args);
}

Status DB::ExecScript(const Context& ctx, std::string_view script) {
  auto conn = Acquire();
  if (!conn) return core::Fail(conn.error());
  return conn->ExecScript(ctx, script);
}

Result<Tx> DB::Begin(const Context& ctx, TxMode mode) {
  auto conn = Acquire();
  if (!conn) return core::Fail(conn.error());
  // BEGIN IMMEDIATE asks for the write lock now, so a busy database shows up here; a plain BEGIN
  // takes its locks at the first read or write.
  auto r = conn->Exec(ctx, mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN", {});
  if (!r) return core::Fail(r.error());
  // The Tx takes a share in the lease, which keeps the connection on loan after conn goes out of
  // scope.
  return Tx(conn->lease());
}

// Closes the idle connections only. Those on loan go on working, and Release closes them when they
// come back because closed is set. A second call does nothing.
Status DB::Close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    // The list is taken out under the lock and its connections are closed after it, so other
    // threads do not wait on that work.
    idle.swap(pool_->idle);
  }
  for (sqlite3* c : idle) sqlite3_close_v2(c);
  return {};
}

bool DB::Closed() const {
  std::lock_guard lk(pool_->mu);
  return pool_->closed;
}

const std::string& DB::path() const { return pool_->path; }

}  // namespace quillmar::sqlite
