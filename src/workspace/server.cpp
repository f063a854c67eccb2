/*
 * Answers a file search from direct browsing when the query resolves to a filesystem path, and
 * otherwise from an index of the workspace folders and open files. GetIndex lists the folders, has
 * SearchIndex::Build pack the candidates into one text buffer, and caches the result under a key
 * made from the folders and the open-file choice. SearchIndexFor ranks the entries and turns the
 * hits into result rows. The cached index, its key and the open files are shared state guarded by
 * mu_. A finished index is const and held by shared pointer, so a search can go on using one that
 * the cache has dropped.
 */
#include "workspace/server.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/memory.h"
#include "workspace/paths.h"
#include "workspace/query.h"
#include "workspace/unicode.h"

namespace quillmar::workspace {

// ---------------------------------------------------------------- index

std::shared_ptr<const SearchIndex> SearchIndex::Build(std::vector<RootedPath> candidates) {
  // Entries refer to the text by offset and length, never by pointer, because the text may move
  // while it grows.
  auto idx = std::make_shared<SearchIndex>();
  // Room for what most candidates take: the joined path, and a folded form
  // as long as the relative path (which is most often the path's end). More
  // grows the text; a large excess goes at the end.
  size_t room = 0;
  for (const auto& c : candidates) room += c.basePath->size() + 1 + 2 * c.fromBase.size();
  idx->text_.reserve(room);
  // The absolute paths taken so far: an open-addressed table, at most half
  // full, of entry numbers plus one (zero: free) in the low half of a slot
  // and the upper half of the path's hash in the high half, so that a probe
  // looks at another entry's path only when the two hashes agree.
  size_t slotCount = 16;
  while (slotCount < 2 * candidates.size()) slotCount <<= 1;
  // Twice the candidates, rounded up to a power of two: 100 candidates give 256 slots. The power
  // of two lets a mask replace a division, and the free half guarantees that each probe ends.
  std::vector<uint64_t> taken(slotCount, 0);
  const size_t slotMask = slotCount - 1;
  std::unordered_map<std::string, uint32_t> workspaceIds;
  const std::string* lastWorkspace = nullptr;  // candidates of one folder share the text
  uint32_t lastWorkspaceId = 0;
  idx->entries_.reserve(candidates.size());
  std::string& text = idx->text_;
  for (auto& c : candidates) {
    std::string_view fb = c.fromBase;
    // Without its trailing "/" a directory "src/" has the name "src" rather than an empty one. fb
    // views the candidate's own text, which therefore has to stay until the end of the round.
    if (!fb.empty() && fb.back() == '/') fb.remove_suffix(1);
    // The absolute path goes straight into the text; the common case, a clean
    // folder path and a clean relative path, needs no cleaning.
    Entry e{};
    // The path is appended before it is known to be new; this offset is where the text is cut back
    // if it is not.
    e.pathOff = text.size();
    const std::string& base = *c.basePath;
    if (!base.empty() && !fb.empty() && fb.front() != '/') {
      text += base;
      // The root already ends in "/", and a second one would make the path unclean.
      if (base != "/") text.push_back('/');
      text += fb;
      // Only the part just written is tested. A folder "/w" with "./a" fails here and is replaced
      // by the joined "/w/a".
      if (!IsCleanPath(std::string_view(text).substr(e.pathOff))) {
        std::string joined = JoinPath(base, c.fromBase);
        text.resize(e.pathOff);
        text += joined;
      }
    } else {
      text += JoinPath(base, c.fromBase);
    }
    // This view is valid only until the text is next appended to.
    std::string_view abs = std::string_view(text).substr(e.pathOff);
    uint64_t hash = std::hash<std::string_view>()(abs);
    // The low bits choose the slot and the high half becomes the tag, so entries that collide in a
    // slot can still be told apart without reading their paths.
    uint64_t tag = hash & 0xFFFFFFFF00000000ull;
    size_t slot = hash & slotMask;
    bool seen = false;
    // Linear probing: the loop ends at a duplicate or at a free slot, and that free slot is where
    // the new entry is recorded below.
    for (; taken[slot] != 0; slot = (slot + 1) & slotMask) {
      if ((taken[slot] & 0xFFFFFFFF00000000ull) != tag) continue;
      // Slots store the entry number plus one, hence the subtraction.
      const Entry& other = idx->entries_[(taken[slot] & 0xFFFFFFFFull) - 1];
      if (std::string_view(text).substr(other.pathOff, other.pathLen) == abs) {
        seen = true;
        break;
      }
    }
    // The first candidate of a path wins. With folders "/w" and "/w/sub" in that order, "sub/a"
    // and "a" both mean "/w/sub/a", and the entry keeps "sub/a" and the first folder's name.
    if (seen) {
      text.resize(e.pathOff);
      continue;
    }
    e.pathLen = static_cast<uint32_t>(abs.size());

    auto slash = fb.rfind('/');
    std::string_view name = slash == std::string_view::npos ? fb : fb.substr(slash + 1);
    std::string relText;
    std::string_view rel;
    if (slash == std::string_view::npos || IsCleanPath(fb)) {
      rel = slash == std::string_view::npos ? name : fb;  // the common case: already "directory/name"
    } else {
      // An unclean relative path is rebuilt from its cleaned directory and its name: "a//b"
      // becomes "a/b", and "./b" becomes "b" because "." is not spelled out.
      std::string directory = ParentPart(fb);
      relText = directory == "." ? std::string(name) : directory + "/" + std::string(name);
      rel = relText;
    }

    // Comparing pointers saves a hash lookup for each candidate of the same folder. The candidates
    // hold their shared strings throughout the loop, so an address cannot be reused for another
    // name.
    if (c.workspace.get() != lastWorkspace) {
      auto wit = workspaceIds.find(*c.workspace);
      if (wit == workspaceIds.end()) {
        wit = workspaceIds.emplace(*c.workspace, static_cast<uint32_t>(idx->workspaces_.size())).first;
        idx->workspaces_.push_back(*c.workspace);
      }
      lastWorkspace = c.workspace.get();
      lastWorkspaceId = wit->second;
    }

    e.relLen = static_cast<uint32_t>(rel.size());
    // The relative path usually ends the absolute one and can share its bytes: in "/w/src/a.cc"
    // the 8 characters of "src/a.cc" start at 3. The "/" before them ensures that the match begins
    // at a whole element.
    if (abs.size() > rel.size() && abs.compare(abs.size() - rel.size(), rel.size(), rel) == 0 &&
        abs[abs.size() - rel.size() - 1] == '/') {
      e.relOff = e.pathOff + abs.size() - rel.size();
    } else {
      e.relOff = text.size();
      text += rel;  // rel never views text
    }
    // Taken afresh because the append may have moved the text.
    rel = std::string_view(text).substr(e.relOff, e.relLen);
    bool upper = false, ascii = true;
    for (char ch : rel) {
      upper |= ch >= 'A' && ch <= 'Z';
      ascii &= static_cast<unsigned char>(ch) < 0x80;
    }
    // Text that folding leaves unchanged shares the bytes of the relative path.
    e.foldOff = e.relOff;
    e.foldLen = e.relLen;
    if (ascii && upper) {
      // Simple case folding of ASCII is lower-casing A to Z.
      e.foldOff = text.size();
      // Reads by offset, since push_back may move the text. The length stays the same, so foldLen
      // needs no change: "README.md" folds to "readme.md".
      for (size_t k = 0; k < e.relLen; ++k) {
        char ch = text[e.relOff + k];
        text.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
      }
    } else if (!ascii) {
      // Folding beyond ASCII can change the byte length, so the folded length is stored
      // separately.
      std::string folded = unicode::FoldString(rel);
      if (folded != rel) {
        e.foldOff = text.size();
        e.foldLen = static_cast<uint32_t>(folded.size());
        text += folded;
      }
    }
    // The length is enough to find the name, because it is the end of the relative path.
    e.nameLen = static_cast<uint32_t>(name.size());
    e.workspace = lastWorkspaceId;
    e.isDirectory = c.isDirectory;
    // The size before the push is the number of the entry about to be added, so directories_ is in
    // ascending entry order.
    if (e.isDirectory) idx->directories_.push_back(static_cast<uint32_t>(idx->entries_.size()));
    idx->entries_.push_back(e);
    // After the push the size is the entry number plus one, which keeps zero free to mean an empty
    // slot.
    taken[slot] = tag | static_cast<uint32_t>(idx->entries_.size());
    // The candidate's own text is not needed any more.
    std::string().swap(c.fromBase);
  }
  std::vector<uint64_t>().swap(taken);
  // Copying the text to fit costs more than a small excess, which is never
  // touched.
  if (idx->text_.capacity() - idx->text_.size() > idx->text_.capacity() / 8) idx->text_.shrink_to_fit();
  idx->entries_.shrink_to_fit();
  idx->directories_.shrink_to_fit();
  return idx;
}

std::string_view SearchIndex::Name(size_t i) const {
  std::string_view rel = Text(i);
  return rel.substr(rel.size() - entries_[i].nameLen);
}

std::string SearchIndex::Directory(size_t i) const {
  std::string_view rel = Text(i);
  if (rel.size() == entries_[i].nameLen) return ".";
  // The extra 1 drops the slash: "src/a.cc" with a name of 4 leaves 8 - 4 - 1 = 3 characters,
  // "src".
  return std::string(rel.substr(0, rel.size() - entries_[i].nameLen - 1));
}

size_t SearchIndex::Bytes() const {
  // Capacities rather than sizes, so reserved but unused room counts too.
  size_t n = text_.capacity() + entries_.capacity() * sizeof(Entry) + directories_.capacity() * sizeof(uint32_t);
  for (const auto& w : workspaces_) n += w.capacity();
  return n;
}

namespace {

// The directories of an index as candidates of their own.
class DirectoryCandidates : public fuzzy::Candidates {
 public:
  // Candidate numbers here count directories only, so a hit's index has to go through
  // directories() to reach its entry. The index must outlive this view.
  explicit DirectoryCandidates(const SearchIndex& idx) : idx_(idx) {}
  size_t Size() const override { return idx_.directories().size(); }
  std::string_view Text(size_t i) const override { return idx_.Text(idx_.directories()[i]); }
  std::string_view Folded(size_t i) const override { return idx_.Folded(idx_.directories()[i]); }

 private:
  const SearchIndex& idx_;
};

// Builds a result row for entry i; a null hit gives score 0 and no positions. Positions count
// characters of "directory/name": for "src/a.cc" dirChars is 3 and n is 4, so position 0 goes to
// the directory, 4 becomes 0 in the name, and 3, the slash, goes to neither.
SearchFile SearchFileFromIndexed(const FuzzyMatch* hit, const std::string& kind, const SearchIndex& idx, size_t i,
                                 const std::vector<SearchFilesWorkspaceFolder>& folders) {
  int64_t score = hit ? hit->score : 0;
  std::string directory = idx.Directory(i);
  std::vector<int64_t> namePos, dirPos;
  if (hit) {
    int64_t dirChars = static_cast<int64_t>(unicode::CountChars(directory));
    // A "." directory is not part of the matched text, so name positions need no shift.
    int64_t n = directory == "." ? 0 : dirChars + 1;
    for (int64_t p : hit->indices)
      if (p >= n) namePos.push_back(p - n);
    if (!hit->indices.empty() && directory != ".")
      for (int64_t p : hit->indices)
        if (p < dirChars) dirPos.push_back(p);
  }
  SearchFile f;
  f.path = std::string(idx.Path(i));
  f.name = {std::string(idx.Name(i)), score, std::move(namePos)};
  f.directory = {directory, score, std::move(dirPos)};
  f.workspace = SearchFileMatchable{idx.Workspace(i), 0, {}};
  f.isDirectory = idx.entry(i).isDirectory;
  f.score = score;
  f.displayPath = FormatDisplayPath(f.path, kind, f.isDirectory, folders);
  return f;
}

}  // namespace

core::Result<std::vector<SearchFile>> SearchIndexFor(const core::Context& ctx, const SearchIndex& index,
                                                     const std::string& query, const std::string& kind,
                                                     const std::vector<SearchFilesWorkspaceFolder>& folders) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  // A leading "/" restricts the search to directories and is not itself matched.
  bool directoryMode = !query.empty() && query[0] == '/';
  std::string q = directoryMode ? query.substr(1) : query;
  DirectoryCandidates dirs(index);
  // The casts give both branches the common base type, so the conditional yields a reference and
  // copies neither side.
  const fuzzy::Candidates& cands = directoryMode ? static_cast<const fuzzy::Candidates&>(dirs) : index;
  auto entryOf = [&](size_t candidate) -> size_t { return directoryMode ? index.directories()[candidate] : candidate; };
  std::vector<SearchFile> out;
  // With nothing to match, the first entries in index order are returned unscored, up to the
  // limit.
  if (q.empty()) {
    size_t n = std::min(cands.Size(), kSearchLimit);
    for (size_t c = 0; c < n; ++c) out.push_back(SearchFileFromIndexed(nullptr, kind, index, entryOf(c), folders));
  } else {
    auto hits = FuzzyFind(ctx, q, cands, kSearchLimit);
    if (!hits) return core::Fail(hits.error());
    for (const auto& h : *hits) out.push_back(SearchFileFromIndexed(&h, kind, index, entryOf(h.index), folders));
  }
  // Files go before directories, each group keeping its ranking. This runs after the limit, so it
  // moves rows but does not change which ones are returned.
  if (!directoryMode) std::stable_partition(out.begin(), out.end(), [](const SearchFile& f) { return !f.isDirectory; });
  return out;
}

// ---------------------------------------------------------------- server

std::string WorkspaceKey(const std::vector<SearchFilesWorkspaceFolder>& folders, bool includeOpen) {
  // NUL ends each part, so the parts "ab", "c" and "a", "bc" give different keys. Folder order
  // counts as well, since it decides which duplicate the index keeps.
  std::string key = includeOpen ? "open=1" : "open=0";
  key.push_back('\0');
  for (const auto& f : folders) {
    key += CleanPath(f.path);
    key.push_back('\0');
    key += f.name;
    key.push_back('\0');
  }
  return key;
}

namespace {
std::vector<RootedPath> OpenFilesOutsideWorkspace(const std::vector<std::string>& open,
                                                  const std::vector<SearchFilesWorkspaceFolder>& folders) {
  std::vector<RootedPath> out;
  auto ws = std::make_shared<const std::string>(kOpenedFilesWorkspace);
  for (const auto& p : open) {
    if (p.empty()) continue;
    bool inside = std::any_of(folders.begin(), folders.end(),
                              [&](const SearchFilesWorkspaceFolder& f) { return PathContains(f.path, p); });
    if (inside) continue;
    // The file's own directory serves as the base, so its relative text is the bare name and a
    // query is matched against that name alone.
    out.push_back(RootedPath{LastElement(p), std::make_shared<const std::string>(ParentPart(p)), ws, false});
  }
  return out;
}
}  // namespace

core::Result<std::shared_ptr<const SearchIndex>> Server::GetIndex(
    const core::Context& ctx, const std::vector<SearchFilesWorkspaceFolder>& folders, bool includeOpen) {
  std::string key = WorkspaceKey(folders, includeOpen);
  std::vector<std::string> open;
  {
    // The open files are copied in the same locked section as the cache check. The lock is then
    // released, so the slow listing below does not hold up other users of mu_.
    std::lock_guard lk(mu_);
    if (includeOpen) open.assign(openFiles_.begin(), openFiles_.end());
    if (index_ && indexKey_ == key) return index_;
  }
  // Open files come first and therefore lead the index, ahead of the folders in their given order.
  std::vector<RootedPath> candidates = OpenFilesOutsideWorkspace(open, folders);
  for (const auto& f : folders) {
    auto part = WorkspaceRootedPaths(ctx, f);
    // One folder that fails ends the whole search with its error; no partial index is built or
    // cached.
    if (!part) return core::Fail(part.error());
    candidates.insert(candidates.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  auto idx = SearchIndex::Build(std::move(candidates));
  // The listings' many small blocks are free again; give them back.
  core::ReturnFreeMemory();
  std::lock_guard lk(mu_);
  // There is one cached index, so a search with other folders or the other open-file choice
  // replaces it.
  index_ = idx;
  indexKey_ = key;
  return idx;
}

core::Result<SearchFilesOutput> Server::Search(const core::Context& ctx, const SearchFilesParams& params) {
  // Folders named in the request take precedence over the defaults; with neither the list stays
  // empty and only open files can be indexed.
  std::vector<SearchFilesWorkspaceFolder> folders;
  if (!params.workspaces.empty()) folders = params.workspaces;
  else if (defaultWorkspaces_) folders = defaultWorkspaces_(ctx);
  ClassifiedQuery cq = ClassifyQuery(params.query);
  SearchFilesOutput out;
  for (const auto& f : folders) out.workspaces.push_back(f.name);
  // Direct browsing is tried before the index, so a query it can answer causes no listing here. An
  // empty result, as opposed to an error, means the index should answer.
  auto direct = ResolveDirectFilesystemPath(ctx, params.query, folders);
  if (!direct) return core::Fail(direct.error());
  if (!direct->Empty()) {
    out.files = std::move(direct->files);
    out.controls = std::move(direct->controls);
    return out;
  }
  auto idx = GetIndex(ctx, folders, !params.excludeOpenFilesOutsideWorkspaces);
  if (!idx) return core::Fail(idx.error());
  auto files = SearchIndexFor(ctx, **idx, params.query, cq.kind, folders);
  if (!files) return core::Fail(files.error());
  out.files = std::move(*files);
  return out;
}

void Server::ChangeOpen(const lsp::DocumentURI& uri, bool open) {
  if (uri.str().empty()) return;
  auto path = uri.TryPath();
  if (!path) return;  // not a file URI: nothing changes
  std::lock_guard lk(mu_);
  if (open) openFiles_.insert(*path);
  else openFiles_.erase(*path);
  // The key can stay as it is, because GetIndex checks the index pointer before comparing keys.
  // The next search builds anew with the changed open files.
  index_.reset();
}

void Server::DidOpen(const lsp::DocumentURI& uri) { ChangeOpen(uri, true); }
void Server::DidClose(const lsp::DocumentURI& uri) { ChangeOpen(uri, false); }

// Drops the cached index so that the next index search lists the folders again. The open files are
// kept, as they come from DidOpen and DidClose and not from a listing.
void Server::Invalidate() {
  std::lock_guard lk(mu_);
  index_.reset();
  indexKey_.clear();
}

}  // namespace quillmar::workspace
