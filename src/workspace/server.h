// The file search server behind "quillmar/searchFiles": direct browsing
// when the query is a path, else a fuzzy search over an index of every file
// and directory of the workspace folders plus the open documents outside
// them. One index is kept, tagged with the folder set and whether open
// documents are in it; document and workspace changes drop it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "lsp/documents.h"
#include "workspace/fuzzy.h"
#include "workspace/listing.h"
#include "workspace/search_records.h"

namespace quillmar::workspace {

inline constexpr size_t kSearchLimit = 25;
inline constexpr const char* kOpenedFilesWorkspace = "Opened Files";

// The index: every entry once, its absolute path stored once in one block
// of text, the relative path (a suffix of it wherever possible) and the
// folded relative path (the same bytes when folding changes nothing)
// referring into that block. Never changed once built.
class SearchIndex : public fuzzy::Candidates {
 public:
  struct Entry {
    uint64_t pathOff;
    uint64_t relOff;
    uint64_t foldOff;
    uint32_t pathLen;
    uint32_t relLen;
    uint32_t foldLen;
    uint32_t nameLen;  // the name is the last nameLen bytes of the relative path
    uint32_t workspace;
    bool isDirectory;
  };

  // From the candidates in order; a candidate whose absolute path was taken
  // already is left out.
  static std::shared_ptr<const SearchIndex> Build(std::vector<RootedPath> candidates);

  size_t Size() const override { return entries_.size(); }
  std::string_view Text(size_t i) const override { return View(entries_[i].relOff, entries_[i].relLen); }
  std::string_view Folded(size_t i) const override { return View(entries_[i].foldOff, entries_[i].foldLen); }

  const Entry& entry(size_t i) const { return entries_[i]; }
  std::string_view Path(size_t i) const { return View(entries_[i].pathOff, entries_[i].pathLen); }
  std::string_view Name(size_t i) const;
  std::string Directory(size_t i) const;  // "." when none
  const std::string& Workspace(size_t i) const { return workspaces_[entries_[i].workspace]; }
  const std::vector<uint32_t>& directories() const { return directories_; }
  size_t Bytes() const;

 private:
  std::string_view View(uint64_t off, uint32_t len) const { return std::string_view(text_).substr(off, len); }
  std::string text_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> directories_;
  std::vector<std::string> workspaces_;
};

class Server : public lsp::DocumentServer::FileSearchHooks {
 public:
  using DefaultWorkspaces = std::function<std::vector<SearchFilesWorkspaceFolder>(const core::Context&)>;
  explicit Server(DefaultWorkspaces defaultWorkspaces = nullptr) : defaultWorkspaces_(std::move(defaultWorkspaces)) {}

  core::Result<SearchFilesOutput> Search(const core::Context& ctx, const SearchFilesParams& params);

  // A document opened or closed: the open-document set changes and the
  // cached index goes.
  void DidOpen(const lsp::DocumentURI& uri) override;
  void DidClose(const lsp::DocumentURI& uri) override;
  // The workspace's folders or files changed (also after the navigation
  // edits of projects and worktrees): the cached index goes.
  void Invalidate() override;

  // The index for the folders (built when the cached one does not fit).
  core::Result<std::shared_ptr<const SearchIndex>> GetIndex(const core::Context& ctx,
                                                            const std::vector<SearchFilesWorkspaceFolder>& folders,
                                                            bool includeOpen);

 private:
  void ChangeOpen(const lsp::DocumentURI& uri, bool open);

  DefaultWorkspaces defaultWorkspaces_;
  std::mutex mu_;
  std::shared_ptr<const SearchIndex> index_;
  std::string indexKey_;
  std::set<std::string> openFiles_;
};

// The key of an index: the open-document flag and each folder's cleaned
// path and name.
std::string WorkspaceKey(const std::vector<SearchFilesWorkspaceFolder>& folders, bool includeOpen);

// The index's answer to a query (quotes included) of the given kind.
core::Result<std::vector<SearchFile>> SearchIndexFor(const core::Context& ctx, const SearchIndex& index,
                                                     const std::string& query, const std::string& kind,
                                                     const std::vector<SearchFilesWorkspaceFolder>& folders);

// Direct browsing: files and controls, both empty when the query is not a
// path the filesystem can answer.
struct DirectResult {
  std::optional<std::vector<SearchFile>> files = std::vector<SearchFile>{};
  std::vector<SearchFileMenuControl> controls;
  bool Empty() const { return (!files || files->empty()) && controls.empty(); }
};
core::Result<DirectResult> ResolveDirectFilesystemPath(const core::Context& ctx, const std::string& query,
                                                       const std::vector<SearchFilesWorkspaceFolder>& folders);
// The unique short names of folders in multi-folder browsing.
struct WorkspaceSegment {
  SearchFilesWorkspaceFolder folder;
  std::string segment;
};
std::vector<WorkspaceSegment> GetWorkspaceSegments(const std::vector<SearchFilesWorkspaceFolder>& folders);
std::string SanitizeWorkspaceSegment(const std::string& name, int64_t index);

}  // namespace quillmar::workspace
