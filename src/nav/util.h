// Small shared helpers of the navigation store: paths, times, conversation
// ids, JSON-valued columns and single-row reads.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/sqlite.h"

namespace quillmar::nav {

// Trims white space (Unicode, as Go's strings.TrimSpace) at both ends.
std::string trimSpace(std::string_view s);

// Trimmed, absolute (against the working directory), symbolic links
// resolved when the path exists, and cleaned lexically. Blank gives "".
std::string cleanPath(std::string_view path);

// Like cleanPath, except that the pseudo-workspaces "IDE" and "CHAT"
// (exact, after trimming) stay as they are.
std::string cleanWorkspacePath(std::string_view path);

// The current time in UTC, RFC 3339 with whole seconds ("...Z").
std::string nowString();

// "conv_" and 32 lower-case hex digits of 16 random bytes.
core::Result<std::string> newConversationID();

// The compact JSON text of a JSON value; null gives fallback's text.
std::string marshalJSON(const core::Json& value, const core::Json& fallback);

// The compact JSON text of value (through its record mapping); when that is
// "null" (an absent list or map) the text of fallback instead.
template <class T>
core::Result<std::string> marshalJSONField(const T& value, const core::Json& fallback) {
  return marshalJSON(core::ToJson(value), fallback);
}

// Decodes text into dest; a blank text leaves dest unchanged.
template <class T>
core::Status decodeJSONField(std::string_view text, T& dest) {
  if (trimSpace(text).empty()) return {};
  auto j = core::ParseJson(text);
  if (!j) return core::Fail(j.error());
  return core::FromJson(*j, dest);
}

// Whether path names something whose status can be read (a link counts
// when its target exists).
bool pathExists(const std::string& path);

// Runs a query for at most one row and scans that row into dest: true when
// there was one, false when there was none (dest untouched), and the
// query's or the scan's error, as it is, otherwise.
template <typename... T>
core::Result<bool> queryOptionalRow(const core::Context& ctx, sqlite::Executor& ex, std::string_view sql,
                                    const sqlite::Args& args, T&... dest) {
  auto row = ex.QueryRow(ctx, sql, args);
  core::Status st = row ? row->Scan(dest...) : core::Status(core::Fail(row.error()));
  if (st) return true;
  if (st.error().Is(sqlite::ErrNoRows())) return false;
  return core::Fail(st.error());
}

// cleanPath that remembers its answers: a listing meets the same few
// folders in thousands of conversations and resolves each once.
class PathCleaner {
 public:
  const std::string& operator()(const std::string& path);

 private:
  std::unordered_map<std::string, std::string> cleaned_;
};

// Each entry cleaned with cleanPath; empty results and repeats dropped (the
// first keeps its place). When nothing remains, {cwd} if cwd is not empty,
// else an empty list.
std::vector<std::string> normalizeWorkingDirectories(const std::vector<std::string>& dirs, const std::string& cwd);
std::vector<std::string> normalizeWorkingDirectories(const std::vector<std::string>& dirs, const std::string& cwd,
                                                     PathCleaner& clean);

}  // namespace quillmar::nav
