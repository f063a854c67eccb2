/*
 * Turns the typed query into a kind, ranks candidates against it, and renders paths in the style
 * of that kind. ClassifyQuery picks the kind from the first characters, and FormatDisplayPath
 * later takes the same kind to choose between a full, a "~" and a folder-relative form. FuzzyFind
 * takes the matcher's hits and reorders them, checking the context between steps so that a
 * cancelled search ends with its error.
 */
#include "workspace/query.h"

#include <algorithm>
#include <cstdlib>

#include "workspace/paths.h"
#include "workspace/unicode.h"

namespace quillmar::workspace {

ClassifiedQuery ClassifyQuery(std::string_view q) {
  if (!q.empty() && q.front() == '"') {
    q.remove_prefix(1);
    // A closing quote is cut only after an opening one, so a query still being typed, such as "~/a
    // with no closing quote, is already classified by its path.
    if (!q.empty() && q.back() == '"') q.remove_suffix(1);
  }
  std::string p(q);
  auto starts = [&](std::string_view pre) { return q.substr(0, pre.size()) == pre; };
  if (starts("/") || IsWindowsAbsolute(q)) return {kKindAbsolute, p};
  if (q == "~" || starts("~/") || starts("~\\")) return {kKindUser, p};
  if (q == "." || starts("./") || starts(".\\")) return {kKindRelative, p};
  // What matches no prefix above is fuzzy, including "..", "../x" and "~name".
  return {kKindFuzzy, p};
}

core::Result<std::vector<FuzzyMatch>> FuzzyFind(const core::Context& ctx, std::string_view query,
                                                const fuzzy::Candidates& candidates, size_t limit) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  auto hits = fuzzy::Find(ctx, query, candidates, limit);
  if (!hits) return core::Fail(hits.error());
  if (ctx.Done()) return core::Fail(ctx.Err());
  // The cut comes before the re-scoring, so doubling reorders the hits kept here but cannot bring
  // in one from beyond the limit.
  if (hits->size() > limit) hits->resize(limit);
  std::string lowerQuery = unicode::LowerString(query);
  std::vector<FuzzyMatch> out;
  out.reserve(hits->size());
  for (auto& h : *hits) {
    if (ctx.Done()) return core::Fail(ctx.Err());
    FuzzyMatch m;
    m.value = std::string(candidates.Text(h.index));
    m.index = h.index;
    m.score = h.score;
    std::string lowerValue = unicode::LowerString(m.value);
    std::string lowerLast = unicode::LowerString(LastElement(m.value));
    // A hit of score 30 that contains the query rises to 60 and passes one of 50 that matched only
    // scattered characters.
    if (lowerLast.rfind(lowerQuery, 0) == 0 || lowerValue.find(lowerQuery) != std::string::npos) m.score *= 2;
    m.indices = std::move(h.positions);
    out.push_back(std::move(m));
  }
  // Stability keeps the matcher's order among equal scores.
  std::stable_sort(out.begin(), out.end(), [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.score > b.score; });
  return out;
}

core::Result<std::vector<FuzzyMatch>> FuzzyFind(const core::Context& ctx, std::string_view query,
                                                const std::vector<std::string>& candidates, size_t limit) {
  fuzzy::StringCandidates c(candidates);
  return FuzzyFind(ctx, query, c, limit);
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

namespace {
std::string WithTrailingSeparator(std::string s, bool isDirectory) {
  if (isDirectory && (s.empty() || (s.back() != '/' && s.back() != '\\'))) s.push_back('/');
  return s;
}
}  // namespace

std::string FormatDisplayPath(const std::string& path, const std::string& kind, bool isDirectory,
                              const std::vector<SearchFilesWorkspaceFolder>& folders) {
  if (kind == kKindAbsolute) return WithTrailingSeparator(path, isDirectory);
  if (kind == kKindUser) {
    std::string home = HomeDir();
    if (!home.empty() && PathContains(home, path)) {
      auto rel = RelPath(home, path);
      if (rel) {
        // The home directory itself is shown without a trailing separator, unlike directories
        // below it: "~" but "~/src/".
        if (*rel == ".") return "~";
        return WithTrailingSeparator("~/" + *rel, isDirectory);
      }
    }
    return WithTrailingSeparator(path, isDirectory);
  }
  // The first folder that contains the path wins, so with nested folders their order decides what
  // the path is shown relative to.
  for (const auto& f : folders) {
    if (!PathContains(f.path, path)) continue;
    auto rel = RelPath(f.path, path);
    if (!rel) continue;
    if (*rel == ".") return ".";
    return WithTrailingSeparator(*rel, isDirectory);
  }
  return WithTrailingSeparator(path, isDirectory);
}

}  // namespace quillmar::workspace
