/*
 * Brings a navigation database's schema up to the embedded scripts and records how far it got in a
 * version table. Migrate opens a Runner, which checks the table name and creates the table, then
 * parses and sorts the files and reads the recorded version. A database newer than the scripts
 * ends the call early; otherwise the optional hook runs if steps are pending, and Runner::Up
 * applies them. The recorded row is the only memory between runs, so it is marked dirty before a
 * script starts and cleared only after that script has committed.
 */
#include "nav/migrate.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/gofmt.h"
#include "core/log.h"

namespace quillmar::nav {

namespace log = core::log;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kUp = ".up.sql";
constexpr std::string_view kDown = ".down.sql";

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because substr throws when its start lies past the end, which the
  // wrapped subtraction would cause for a name shorter than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct VersionRow {
  // Kept apart from the value 0, so that a migration numbered 0 is still applied to a database
  // that has recorded nothing.
  std::optional<uint64_t> version;  // none: no (readable) row
  bool dirty = false;
};

// The runner over one database and version table.
class Runner {
 public:
  Runner(sqlite::DB& db, std::string_view table) : db_(db), table_(table) {}

  // Checks the connection and creates the version table and its index.
  Status Open() {
    // The name goes into the statements as it is (other builds create the
    // table unquoted), so only plain identifiers are taken.
    bool plain = !table_.empty() && !(table_[0] >= '0' && table_[0] <= '9') &&
                 std::all_of(table_.begin(), table_.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                 });
    // Statement parameters can't stand for a table name, so every statement below joins table_
    // into its text and relies on this check having passed. Open therefore has to run before the
    // other methods.
    if (!plain) return Fail("invalid migrations table name " + core::GoQuote(table_));
    auto ctx = core::Context::Background();
    if (auto r = db_.Exec(ctx, "SELECT 1"); !r) return Fail(r.error());
    std::string create = "CREATE TABLE IF NOT EXISTS " + table_ + " (version uint64, dirty bool)";
    if (auto r = db_.Exec(ctx, create); !r) return Fail(r.error());
    std::string index = "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON " + table_ + " (version)";
    if (auto r = db_.Exec(ctx, index); !r) return Fail(r.error());
    return {};
  }

  // The first row of the version table; a row that cannot be read counts
  // as no version.
  Result<VersionRow> Version() {
    auto rows = db_.Query(core::Context::Background(), "SELECT version, dirty FROM " + table_ + " LIMIT 1");
    if (!rows) return Fail(rows.error());
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    VersionRow row;
    if (!*more) return row;
    std::optional<int64_t> version;
    std::optional<bool> dirty;
    // A NULL version also ends here, and the dirty flag is then dropped with it: without a
    // version, Up starts from the first migration.
    if (!rows->Scan(version, dirty) || !version) return row;
    // SQLite integers are signed 64-bit; this cast undoes the one in SetVersion, so versions above
    // the signed maximum come back unchanged.
    row.version = static_cast<uint64_t>(*version);
    row.dirty = dirty.value_or(false);
    return row;
  }

  Status SetVersion(uint64_t version, bool dirty) {
    auto ctx = core::Context::Background();
    auto tx = db_.Begin(ctx, sqlite::TxMode::Immediate);
    if (!tx) return Fail(tx.error());
    // Emptying the table before the insert is what keeps it at one row, and the shared transaction
    // means another connection sees either the old row or the new one, not an empty table.
    if (auto r = tx->Exec(ctx, "DELETE FROM " + table_); !r) return Fail(r.error());
    auto ins = tx->Exec(ctx, "INSERT INTO " + table_ + " (version, dirty) VALUES (?, ?)",
                        {static_cast<int64_t>(version), dirty});
    if (!ins) return Fail(ins.error());
    return tx->Commit();
  }

  Status Run(const Migration& m) {
    auto ctx = core::Context::Background();
    auto tx = db_.Begin(ctx, sqlite::TxMode::Immediate);
    if (!tx) return Fail(tx.error());
    // The script runs inside this transaction, so a script that fails partway leaves none of its
    // earlier statements behind; only the dirty row, committed beforehand by SetVersion, remains.
    if (auto st = tx->ExecScript(ctx, m.up); !st) {
      (void)tx->Rollback();
      return Fail(Error::Wrap(st.error(), "applying " + std::to_string(m.version) + "_" + m.name));
    }
    return tx->Commit();
  }

  // Applies every migration above the current version, in order.
  Status Up(const std::vector<Migration>& migrations, const migrationLogger& logger) {
    auto cur = Version();
    if (!cur) return Fail(cur.error());
    // The check comes before the loop, so a dirty database is refused even when no step is
    // pending.
    if (cur->version && cur->dirty) {
      return Fail("Dirty database version " + std::to_string(*cur->version) + ". Fix and force version.");
    }
    for (const auto& m : migrations) {
      // cur is read once and not updated in the loop, which works because the list is ascending.
      // With version 1 recorded and migrations 1, 2 and 3, the first is skipped and 2 and 3 run.
      if (cur->version && m.version <= *cur->version) continue;
      auto start = std::chrono::steady_clock::now();
      // This has to commit before Run starts. If the process dies during the script of version 3,
      // the row (3, dirty) is what tells the next run that the step did not finish.
      if (auto st = SetVersion(m.version, true); !st) return st;
      if (auto st = Run(m); !st) return st;
      if (auto st = SetVersion(m.version, false); !st) return st;
      auto took = std::chrono::steady_clock::now() - start;
      logger.Printf("applied " + std::to_string(m.version) + "_" + m.name + " in " +
                    core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took)));
    }
    return {};
  }

 private:
  sqlite::DB& db_;
  std::string table_;
};

}  // namespace

void migrationLogger::Printf(std::string_view text) const {
  std::string msg = "migration: ";
  msg += text;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  log::Info(msg);
}

bool migrationLogger::Verbose() const { return log::Enabled(log::Level::Debug); }

Result<std::vector<Migration>> ParseMigrations(const std::vector<embedded::File>& files) {
  std::vector<Migration> out;
  for (const auto& f : files) {
    std::string_view name = f.name;
    bool up = EndsWith(name, kUp);
    if (!up && !EndsWith(name, kDown)) return Fail("unrecognised migration file name " + core::GoQuote(name));
    size_t us = name.find('_');
    std::string_view digits = name.substr(0, us == std::string_view::npos ? 0 : us);
    // At most 19 digits always fit in uint64_t, so the stoull below can't overflow. A name without
    // an underscore gives empty digits and fails here too.
    bool ok = !digits.empty() && digits.size() <= 19 &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) return Fail("unrecognised migration file name " + core::GoQuote(name));
    // Down files are skipped only after their name has been checked, so a badly named one still
    // fails the whole parse.
    if (!up) continue;
    Migration m;
    m.version = std::stoull(std::string(digits));
    // For "0007_add_tags.up.sql" the underscore is at 4 and the length is 20, so 20 - 4 - 1 - 7 =
    // 8 characters remain: "add_tags", with version 7.
    m.name = std::string(name.substr(us + 1, name.size() - us - 1 - kUp.size()));
    // up is a view, so the script text behind files must outlive the returned migrations.
    m.up = f.contents;
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // After sorting, equal versions are neighbours, so comparing each with the one before finds them
  // all. "7_a" and "0007_b" clash, since leading zeros don't count.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return Fail("duplicate migration version " + std::to_string(out[i].version));
    }
  }
  return out;
}

Result<MigrateResult> Migrate(sqlite::DB& db, const std::vector<embedded::File>& files, std::string_view table,
                              const BeforeUpFunc& beforeUp) {
  Runner runner(db, table);
  if (auto st = runner.Open(); !st) return Fail(Error::Wrap(st.error(), "opening migration runner"));

  auto migrations = ParseMigrations(files);
  if (!migrations) return Fail(Error::Wrap(migrations.error(), "opening migration source"));

  MigrateResult res;
  if (!migrations->empty()) res.codeMaxVersion = migrations->back().version;

  auto row = runner.Version();
  if (!row) return Fail(Error::Wrap(row.error(), "reading db migration version"));
  res.dbVersion = row->version.value_or(0);
  res.dirty = row->version ? row->dirty : false;

  // With no files codeMaxVersion is 0, so any recorded version above 0 counts as ahead. Returning
  // here skips both the hook and the dirty check in Up.
  if (res.codeMaxVersion < res.dbVersion) {
    log::Warn("db is ahead of this binary's migrations", {{"db_version", res.dbVersion},
                                                          {"code_max_version", res.codeMaxVersion},
                                                          {"migrations_table", std::string(table)},
                                                          {"dirty", res.dirty}});
    res.ahead = true;
    return res;
  }

  if (res.dbVersion < res.codeMaxVersion && beforeUp) {
    if (auto st = beforeUp(res.dbVersion); !st) {
      log::Error("pre-migration BeforeUp hook failed; continuing with migration",
                 {{"err", st.error()}, {"from_version", res.dbVersion}, {"migrations_table", std::string(table)}});
    }
  }

  // Called even when the versions are equal: nothing would be applied then, but a row left dirty
  // by the newest script still has to be reported as an error.
  if (auto st = runner.Up(*migrations, migrationLogger{}); !st) {
    return Fail(Error::Wrap(st.error(), "migration up"));
  }
  return res;
}

}  // namespace quillmar::nav
