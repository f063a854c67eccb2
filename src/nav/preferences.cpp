// The user's desktop preferences, kept as rows of the metadata table: the
// file opener and the worktree colour mode as trimmed text, the
// keyboard-shortcut overrides as one JSON object.
#include <string>

#include "nav/store.h"
#include "nav/util.h"

namespace quillmar::nav {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr const char* kFileOpenerKey = "file_opener";
constexpr const char* kGithubColorModeKey = "github_color_mode";
constexpr const char* kKeybindingsKey = "keybindings";

// The stored value of key; "" when the row is missing.
Result<std::string> getMetadata(const Context& ctx, sqlite::DB& db, const char* key) {
  std::string value;
  auto found = queryOptionalRow(ctx, db, "SELECT value FROM metadata WHERE key = ?", {key}, value);
  if (!found) return Fail(found.error());
  return value;
}

// Writes value under key, or deletes the row when value is empty; each
// failure carries its own context.
Status putMetadata(const Context& ctx, sqlite::DB& db, const char* key, const std::string& value, const char* setting,
                   const char* clearing) {
  if (value.empty()) {
    auto r = db.Exec(ctx, "DELETE FROM metadata WHERE key = ?", {key});
    if (!r) return Fail(Error::Wrap(r.error(), clearing));
    return {};
  }
  auto r = db.Exec(ctx,
                   "INSERT INTO metadata (key, value) VALUES (?, ?)"
                   " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   {key, value});
  if (!r) return Fail(Error::Wrap(r.error(), setting));
  return {};
}

Result<std::string> getText(const Context& ctx, const std::shared_ptr<sqlite::DB>& db, const char* key,
                            const char* getting) {
  if (!db) return Fail(Error::Wrap(sqlite::ErrConnDone(), getting));
  auto v = getMetadata(ctx, *db, key);
  if (!v) return Fail(Error::Wrap(v.error(), getting));
  return trimSpace(*v);
}

Status setText(const Context& ctx, const std::shared_ptr<sqlite::DB>& db, const char* key, const std::string& value,
               const char* setting, const char* clearing) {
  std::string v = trimSpace(value);
  if (!db) return Fail(Error::Wrap(sqlite::ErrConnDone(), v.empty() ? clearing : setting));
  return putMetadata(ctx, *db, key, v, setting, clearing);
}

}  // namespace

Result<std::string> Store::GetFileOpener(const Context& ctx) {
  return getText(ctx, db, kFileOpenerKey, "getting file opener");
}

Status Store::SetFileOpener(const Context& ctx, const std::string& value) {
  return setText(ctx, db, kFileOpenerKey, value, "setting file opener", "clearing file opener");
}

Result<std::string> Store::GetGithubColorMode(const Context& ctx) {
  return getText(ctx, db, kGithubColorModeKey, "getting github color mode");
}

Status Store::SetGithubColorMode(const Context& ctx, const std::string& value) {
  return setText(ctx, db, kGithubColorModeKey, value, "setting github color mode", "clearing github color mode");
}

Result<nav::ACPNavKeybindings> Store::GetKeybindings(const Context& ctx) {
  auto text = getText(ctx, db, kKeybindingsKey, "getting keybindings");
  if (!text) return Fail(text.error());
  nav::ACPNavKeybindings out;
  if (text->empty()) return out;
  auto j = core::ParseJson(*text);
  if (!j) return Fail(Error::Wrap(j.error(), "decoding keybindings"));
  if (auto st = core::FromJson(*j, out); !st) return Fail(Error::Wrap(st.error(), "decoding keybindings"));
  return out;
}

Status Store::SetKeybindings(const Context& ctx, const nav::ACPNavKeybindings& bindings) {
  std::string text;
  // std::map keeps the actions in ascending order, so equal maps store
  // equal text.
  if (!bindings.empty()) text = core::DumpJson(core::ToJson(bindings));
  if (!db)
    return Fail(Error::Wrap(sqlite::ErrConnDone(), text.empty() ? "clearing keybindings" : "setting keybindings"));
  return putMetadata(ctx, *db, kKeybindingsKey, text, "setting keybindings", "clearing keybindings");
}

}  // namespace quillmar::nav
