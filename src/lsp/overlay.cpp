/*
 * Keeps the editor's text of open documents in a map in front of the file cache, and applies byte
 * edits to a text. ApplyModifications builds a new Overlay for each open or change and swaps it
 * into the map, so a handle given out earlier by ReadFile or Get keeps its old content. The mutex
 * guards the map. Apply is independent of the map and works on the text it is given.
 */
#include "lsp/overlay.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/gofmt.h"

namespace quillmar::lsp {

using core::Error;

const Error& ErrInternal() {
  // The object is allocated once and not deleted, so the reference stays valid even while other
  // static objects are being destroyed at exit.
  static const Error& e =
      *new Error(Error::Wire(core::WireError{-32603, "JSON RPC internal error", std::nullopt, false}));
  return e;
}

std::string ToString(Action a) {
  switch (a) {
    case Action::Open: return "Open";
    case Action::Change: return "Change";
    case Action::Close: return "Close";
    case Action::Save: return "Save";
    case Action::Create: return "Create";
    case Action::Delete: return "Delete";
    default: return "Unknown";
  }
}

std::string ToString(Kind k) {
  switch (k) {
    case Kind::Go: return "go";
    case Kind::GoMod: return "go.mod";
    case Kind::GoSum: return "go.sum";
    case Kind::Tmpl: return "tmpl";
    case Kind::GoWork: return "go.work";
    default: return "internal error: unknown file kind " + std::to_string(static_cast<int>(k));
  }
}

// The match is exact and case-sensitive: "Go" gives Unknown.
Kind KindForLanguage(std::string_view id) {
  if (id == "go") return Kind::Go;
  if (id == "go.mod") return Kind::GoMod;
  if (id == "go.sum") return Kind::GoSum;
  if (id == "tmpl" || id == "gotmpl") return Kind::Tmpl;
  if (id == "go.work") return Kind::GoWork;
  return Kind::Unknown;
}

core::Result<FileHandlePtr> OverlayFS::ReadFile(const core::Context& ctx, const DocumentURI& uri) {
  {
    // The lock ends with this block, so a slow read by the delegate does not hold up other
    // readers.
    std::lock_guard lk(mu_);
    auto it = overlays_.find(uri);
    if (it != overlays_.end()) return FileHandlePtr(it->second);
  }
  return delegate_->ReadFile(ctx, uri);
}

std::shared_ptr<const Overlay> OverlayFS::Get(const DocumentURI& uri) {
  std::lock_guard lk(mu_);
  auto it = overlays_.find(uri);
  return it == overlays_.end() ? nullptr : it->second;
}

core::Status OverlayFS::ApplyModifications(const core::Context& ctx, const std::vector<Modification>& mods) {
  // Held through the disk reads below too, so the delegate must not call back into this object:
  // the mutex is not recursive.
  std::lock_guard lk(mu_);
  for (const auto& m : mods) {
    auto it = overlays_.find(m.URI);
    Kind kind;
    if (m.action == Action::Open) {
      kind = KindForLanguage(m.LanguageID);
    } else if (it == overlays_.end()) {
      return core::Fail("updateOverlays: modifying unopened overlay " + m.URI.str());
    } else {
      // A change carries no language, so the kind chosen at open is kept.
      kind = it->second->kind;
    }
    if (m.action == Action::Close) {
      overlays_.erase(it);
      continue;
    }

    auto o = std::make_shared<Overlay>();
    o->uri = m.URI;
    // Text becomes the whole content, also for a change; ranges have to be resolved before they
    // get here.
    o->content = m.Text;
    o->hash = Hash::Of(o->content);
    o->version = m.Version;
    o->kind = kind;

    // Whether the disk holds exactly this text. The read must not end early,
    // so it keeps the request's values but not its cancellation.
    FileHandlePtr disk;
    if (auto r = delegate_->ReadFile(core::WithoutCancel(ctx), m.URI)) {
      disk = *r;
    } else {
      disk = std::make_shared<BrokenFile>(m.URI, r.error());
    }
    // The content test comes first so that a failed read cannot count as saved.
    o->saved = disk->Content().has_value() && disk->Identity().hash == o->hash;

    if (auto path = m.URI.TryPath()) {
      struct stat st {};
      if (::stat(path->c_str(), &st) == 0) {
        o->fileInfo =
            FileInfo{static_cast<uint64_t>(st.st_size), static_cast<uint32_t>(st.st_mode), ModTimeOf(st.st_mtim)};
      }
    }
    overlays_[m.URI] = std::move(o);
  }
  return {};
}

std::string Edit::String() const {
  return "{Start:" + std::to_string(Start) + ",End:" + std::to_string(End) + ",New:" + core::GoQuote(New) + "}";
}

core::Result<std::string> Apply(std::string_view text, const std::vector<Edit>& edits) {
  // Ordering by End on equal Start puts the insertion {1,1} before the replacement {1,3}; the
  // other way round it would be refused as overlapping. The stable sort keeps insertions at one
  // point in their given order.
  auto less = [](const Edit& a, const Edit& b) { return a.Start != b.Start ? a.Start < b.Start : a.End < b.End; };
  const std::vector<Edit>* ordered = &edits;
  std::vector<Edit> sorted;
  if (!std::is_sorted(edits.begin(), edits.end(), less)) {
    sorted = edits;
    std::stable_sort(sorted.begin(), sorted.end(), less);
    ordered = &sorted;
  }

  size_t size = text.size();
  size_t lastEnd = 0;
  for (const auto& e : *ordered) {
    if (!(e.Start <= e.End && e.End <= text.size())) return core::Fail("diff has out-of-bounds edits");
    if (e.Start < lastEnd) return core::Fail("diff has overlapping edits");
    // A shrinking edit wraps around in unsigned arithmetic and the sum still comes out right: 6 +
    // (1 - 2) = 5.
    size += e.New.size() - (e.End - e.Start);
    lastEnd = e.End;
  }

  std::string out;
  out.reserve(size);
  lastEnd = 0;
  for (const auto& e : *ordered) {
    out.append(text.substr(lastEnd, e.Start - lastEnd));
    out.append(e.New);
    lastEnd = e.End;
  }
  out.append(text.substr(lastEnd));
  return out;
}

}  // namespace quillmar::lsp
