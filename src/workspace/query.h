// The vocabulary the file search and direct browsing share: query kinds,
// the ranking that favours hits on the last path element, and display
// paths that follow the way the user typed the query.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "workspace/fuzzy.h"
#include "workspace/search_records.h"

namespace quillmar::workspace {

inline constexpr const char* kKindAbsolute = "absolute";
inline constexpr const char* kKindUser = "user";
inline constexpr const char* kKindRelative = "relative";
inline constexpr const char* kKindFuzzy = "fuzzy";

struct ClassifiedQuery {
  std::string kind;
  std::string path;  // the query without its surrounding double quotes
};
ClassifiedQuery ClassifyQuery(std::string_view query);

struct FuzzyMatch {
  std::string value;
  size_t index = 0;
  int64_t score = 0;
  std::vector<int64_t> indices;
};

// The matcher's best `limit` hits, re-scored: a hit whose lower-cased last
// element begins with the lower-cased query, or whose lower-cased text
// contains it, has its score doubled; then a stable sort by score.
core::Result<std::vector<FuzzyMatch>> FuzzyFind(const core::Context& ctx, std::string_view query,
                                                const fuzzy::Candidates& candidates, size_t limit);
core::Result<std::vector<FuzzyMatch>> FuzzyFind(const core::Context& ctx, std::string_view query,
                                                const std::vector<std::string>& candidates, size_t limit);

// The path as the picker shows it for a query of the given kind. Reads HOME
// at each call.
std::string FormatDisplayPath(const std::string& path, const std::string& kind, bool isDirectory,
                              const std::vector<SearchFilesWorkspaceFolder>& folders);

// The HOME environment variable ("" when unset).
std::string HomeDir();

}  // namespace quillmar::workspace
