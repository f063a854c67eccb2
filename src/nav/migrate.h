// The schema-migration runner of the navigation database. Migrations are
// embedded files named "<version>_<name>.up.sql" (and ".down.sql", carried
// but never run); the version is the run of digits before the first
// underscore and steps apply in ascending version order.
//
// The version table holds at most one row (version, dirty). Each step runs
// as three transactions: the row becomes (version, dirty=1); the script
// runs; the row becomes (version, dirty=0). A failed script leaves the row
// dirty and every later run refuses the database until it is repaired by
// hand. Builds that share a database file rely on this layout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded.h"
#include "core/error.h"
#include "core/sqlite.h"

namespace quillmar::nav {

struct Migration {
  uint64_t version = 0;
  std::string name;     // the file name without version and endings
  std::string_view up;  // the up script
};

// The up migrations of files, in ascending version order. A file whose
// name does not follow the pattern, or two up scripts of one version, is an
// error.
core::Result<std::vector<Migration>> ParseMigrations(const std::vector<embedded::File>& files);

struct MigrateResult {
  bool ahead = false;           // the database is newer than the code
  uint64_t dbVersion = 0;       // the version found before migrating
  uint64_t codeMaxVersion = 0;  // the highest version the code carries
  bool dirty = false;           // the dirty flag found before migrating
};

// Called with the database version before pending steps run; its failure is
// logged and the migration goes on.
using BeforeUpFunc = std::function<core::Status(uint64_t dbVersion)>;

// Brings the database up to the highest version of files, recording the
// progress in the version table named table. A database ahead of the code
// is a warning only.
core::Result<MigrateResult> Migrate(sqlite::DB& db, const std::vector<embedded::File>& files, std::string_view table,
                                    const BeforeUpFunc& beforeUp = nullptr);

// The runner's log hook: each line becomes an INFO record "migration: ...".
class migrationLogger {
 public:
  void Printf(std::string_view text) const;
  bool Verbose() const;
};

}  // namespace quillmar::nav
