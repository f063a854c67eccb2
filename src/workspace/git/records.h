// Wire records of the git methods: status, one file's diff, the changes
// (stage, unstage, discard, commit) and diff snapshots read page by page and
// chunk by chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::workspace::git {

// ---------------------------------------------------------------- status

struct GitStatusParams {
  std::string path;
  // Each entry pairs a wire key with a member pointer. The quoted key is the contract with
  // clients: the C++ member can be renamed, but changing the string changes the protocol, and a
  // member missing from the tuple is not part of the message.
  static auto Fields() {
    // The directory in which git runs: a work tree or a directory inside it.
    return std::make_tuple(core::Field("path", &GitStatusParams::path));
  }
};

// One entry in the staged, unstaged or untracked list of a status. The key origPath is left out
// when empty, so a reader must accept an entry that has only path and status.
struct GitFileChange {
  std::string path;
  std::string origPath;
  std::string status;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitFileChange::path),
                           core::Field("origPath", &GitFileChange::origPath).OmitEmpty(),
                           core::Field("status", &GitFileChange::status));
  }
  // Compares all three members, so two entries with the same path but a different origPath or
  // status count as different changes.
  friend bool operator==(const GitFileChange&, const GitFileChange&) = default;
};

// Answers the status method and also stage, unstage, discard and commit, each of which ends by
// computing a new status. A client can therefore replace its whole view after a change without a
// second call.
struct GitStatusOutput {
  // Sent even when false, because it decides how the lists below are to be read.
  bool isRepo = false;
  bool gitMissing = false;
  std::string branch;
  bool detached = false;
  std::string upstream;
  // Zero is also the default here and for behind, so read both together with upstream: without an
  // upstream name, 0 and 0 do not show that two branches agree.
  int64_t ahead = 0;
  int64_t behind = 0;
  // Null outside a repository; arrays (possibly empty) in one.
  std::optional<std::vector<GitFileChange>> staged;
  // None of the three lists is marked OmitEmpty, so the key stays in the reply and a client can
  // tell null (no repository) from an empty array (nothing to list).
  std::optional<std::vector<GitFileChange>> unstaged;
  std::optional<std::vector<GitFileChange>> untracked;
  int64_t stashCount = 0;
  int64_t additions = 0;
  int64_t deletions = 0;
  static auto Fields() {
    return std::make_tuple(
        core::Field("isRepo", &GitStatusOutput::isRepo),
        core::Field("gitMissing", &GitStatusOutput::gitMissing).OmitEmpty(),
        core::Field("branch", &GitStatusOutput::branch), core::Field("detached", &GitStatusOutput::detached),
        core::Field("upstream", &GitStatusOutput::upstream).OmitEmpty(), core::Field("ahead", &GitStatusOutput::ahead),
        core::Field("behind", &GitStatusOutput::behind), core::Field("staged", &GitStatusOutput::staged),
        core::Field("unstaged", &GitStatusOutput::unstaged), core::Field("untracked", &GitStatusOutput::untracked),
        core::Field("stashCount", &GitStatusOutput::stashCount), core::Field("additions", &GitStatusOutput::additions),
        core::Field("deletions", &GitStatusOutput::deletions));
  }
};

// ---------------------------------------------------------------- one file

struct GitDiffFileParams {
  // Both git's working directory and the base to which file is joined when the disk copy is read.
  std::string path;
  // Relative to path, not to the repository root: the revision names are built as "HEAD:./" plus
  // this value. It is refused when empty, when it starts with '-' or '/', when it holds a NUL, or
  // when it climbs out. For example "a/../b.txt" cleans to "b.txt" and passes, while
  // "a/../../b.txt" cleans to "../b.txt" and fails.
  std::string file;
  // The three flags choose the two sides, and the first set one wins in the order head, staged,
  // untracked. Head compares HEAD with the work tree, staged compares HEAD with the index,
  // untracked compares nothing with the work tree, and no flag compares the index with the work
  // tree. With head and staged both set, the result is HEAD against the work tree.
  bool staged = false;
  bool untracked = false;
  bool head = false;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitDiffFileParams::path), core::Field("file", &GitDiffFileParams::file),
                           core::Field("staged", &GitDiffFileParams::staged).OmitEmpty(),
                           core::Field("untracked", &GitDiffFileParams::untracked).OmitEmpty(),
                           core::Field("head", &GitDiffFileParams::head).OmitEmpty());
  }
};

struct GitDiffFileOutput {
  // Empty when git finds no difference, which is a normal reply; the contents are then not read at
  // all.
  std::string patch;
  // Derived from the patch text: it has "Binary files " and no "@@" anywhere. A text patch that
  // merely quotes that phrase still has hunk headers, so it is not taken for binary.
  bool binary = false;
  // Needed because an empty text is also a valid side. A new untracked file gives true with an
  // empty oldContent, while false means the texts were not supplied: the patch was empty or
  // binary, or a side could not be read or was over the size limit.
  bool hasContents = false;
  std::string oldContent;
  std::string newContent;
  static auto Fields() {
    return std::make_tuple(core::Field("patch", &GitDiffFileOutput::patch),
                           core::Field("binary", &GitDiffFileOutput::binary),
                           core::Field("hasContents", &GitDiffFileOutput::hasContents).OmitEmpty(),
                           core::Field("oldContent", &GitDiffFileOutput::oldContent).OmitEmpty(),
                           core::Field("newContent", &GitDiffFileOutput::newContent).OmitEmpty());
  }
};

// ---------------------------------------------------------------- changes

struct GitStageParams {
  std::string path;
  // An empty list is refused. Every path is checked before git runs, so one bad path stops the
  // request with nothing staged.
  std::vector<std::string> files;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitStageParams::path), core::Field("files", &GitStageParams::files));
  }
};

struct GitUnstageParams {
  std::string path;
  // Checked like the files to stage. The index entries go back to their HEAD version and the work
  // tree keeps its edits.
  std::vector<std::string> files;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitUnstageParams::path),
                           core::Field("files", &GitUnstageParams::files));
  }
};

// At least one of the two lists must have an entry. Both are checked in full before the first git
// command, then files are restored and after that untrackedFiles are removed.
struct GitDiscardParams {
  std::string path;
  // Restored from the index, not from HEAD, so changes that were already staged survive a discard.
  std::vector<std::string> files;
  // Deleted from disk with "git clean -f". Git holds no copy of an untracked file, so this cannot
  // be undone through git. If the restore of files fails, this step does not run.
  std::vector<std::string> untrackedFiles;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitDiscardParams::path),
                           core::Field("files", &GitDiscardParams::files).OmitEmpty(),
                           core::Field("untrackedFiles", &GitDiscardParams::untrackedFiles).OmitEmpty());
  }
};

struct GitCommitParams {
  std::string path;
  // Trimmed before use, and refused if nothing remains, so "  fix  " commits as "fix" and a
  // message of blanks is an error. Only what is in the index is committed.
  std::string message;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitCommitParams::path),
                           core::Field("message", &GitCommitParams::message).OmitEmpty());
  }
};

// ---------------------------------------------------------------- diff snapshots

struct GitDiffFileSummary {
  std::string path;
  std::string origPath;
  std::string status;
  // Tells counts that are not there yet from counts that are really zero, since additions and
  // deletions start at 0 and are left out of the message when 0.
  bool statsReady = false;
  int64_t additions = 0;
  int64_t deletions = 0;
  bool binary = false;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitDiffFileSummary::path),
                           core::Field("origPath", &GitDiffFileSummary::origPath).OmitEmpty(),
                           core::Field("status", &GitDiffFileSummary::status),
                           core::Field("statsReady", &GitDiffFileSummary::statsReady).OmitEmpty(),
                           core::Field("additions", &GitDiffFileSummary::additions).OmitEmpty(),
                           core::Field("deletions", &GitDiffFileSummary::deletions).OmitEmpty(),
                           core::Field("binary", &GitDiffFileSummary::binary).OmitEmpty());
  }
  // Covers the counts and statsReady too, so a summary stops being equal to its earlier self once
  // its counts are filled in.
  friend bool operator==(const GitDiffFileSummary&, const GitDiffFileSummary&) = default;
};

// Carries path next to the counts so that a reader can match them to a GitDiffFileSummary it
// already has. A missing count means 0.
struct GitDiffFileStats {
  std::string path;
  int64_t additions = 0;
  int64_t deletions = 0;
  bool binary = false;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitDiffFileStats::path),
                           core::Field("additions", &GitDiffFileStats::additions).OmitEmpty(),
                           core::Field("deletions", &GitDiffFileStats::deletions).OmitEmpty(),
                           core::Field("binary", &GitDiffFileStats::binary).OmitEmpty());
  }
};

// The three totals are sent even when 0, unlike the per-file counts, so a diff without line
// changes still gives explicit numbers.
struct GitDiffStats {
  int64_t files = 0;
  int64_t additions = 0;
  int64_t deletions = 0;
  // Left out when empty, so a reader must not rely on its length to learn the number of files.
  std::vector<GitDiffFileStats> fileStats;
  static auto Fields() {
    return std::make_tuple(core::Field("files", &GitDiffStats::files),
                           core::Field("additions", &GitDiffStats::additions),
                           core::Field("deletions", &GitDiffStats::deletions),
                           core::Field("fileStats", &GitDiffStats::fileStats).OmitEmpty());
  }
};

struct GitDiffOpenParams {
  std::string path;
  std::string scope;
  std::string targetPath;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitDiffOpenParams::path),
                           core::Field("scope", &GitDiffOpenParams::scope).OmitEmpty(),
                           core::Field("targetPath", &GitDiffOpenParams::targetPath).OmitEmpty());
  }
};

// Starts a snapshot's life: the sessionId returned here is the key that list, read, contents,
// stats and close take. It also carries file summaries, so a reader can begin before it asks for a
// list page.
struct GitDiffOpenOutput {
  // This flag and gitMissing are reported in a successful reply and not as an error. Check them
  // before using sessionId, whose key is present either way.
  bool unavailable = false;
  bool gitMissing = false;
  std::string sessionId;
  std::vector<GitDiffFileSummary> files;
  // Goes back as the cursor of a GitDiffListParams with the same sessionId to get the following
  // page.
  std::string nextCursor;
  // Always sent, while an empty nextCursor is dropped, so the end of the list has an explicit
  // sign.
  bool complete = false;
  std::optional<GitDiffFileSummary> target;
  // Optional here, in a list page and in the stats reply, so totals can arrive with whichever of
  // them has them first.
  std::optional<GitDiffStats> stats;
  static auto Fields() {
    return std::make_tuple(core::Field("unavailable", &GitDiffOpenOutput::unavailable).OmitEmpty(),
                           core::Field("gitMissing", &GitDiffOpenOutput::gitMissing).OmitEmpty(),
                           core::Field("sessionId", &GitDiffOpenOutput::sessionId),
                           core::Field("files", &GitDiffOpenOutput::files),
                           core::Field("nextCursor", &GitDiffOpenOutput::nextCursor).OmitEmpty(),
                           core::Field("complete", &GitDiffOpenOutput::complete),
                           core::Field("target", &GitDiffOpenOutput::target).OmitEmpty(),
                           core::Field("stats", &GitDiffOpenOutput::stats).OmitEmpty());
  }
};

struct GitDiffListParams {
  std::string sessionId;
  // Take it from the nextCursor of the open reply or of the previous page, and pass it back
  // unchanged.
  std::string cursor;
  static auto Fields() {
    return std::make_tuple(core::Field("sessionId", &GitDiffListParams::sessionId),
                           core::Field("cursor", &GitDiffListParams::cursor).OmitEmpty());
  }
};

struct GitDiffListOutput {
  std::vector<GitDiffFileSummary> files;
  std::string nextCursor;
  // Continue with nextCursor while this is false.
  bool complete = false;
  std::optional<GitDiffStats> stats;
  static auto Fields() {
    return std::make_tuple(core::Field("files", &GitDiffListOutput::files),
                           core::Field("nextCursor", &GitDiffListOutput::nextCursor).OmitEmpty(),
                           core::Field("complete", &GitDiffListOutput::complete),
                           core::Field("stats", &GitDiffListOutput::stats).OmitEmpty());
  }
};

// One piece of a file's patch. A large file comes as several chunks read in order, so its full
// patch is put together from more than one reply.
struct GitDiffChunk {
  std::string patch;
  int64_t rows = 0;
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t hunks = 0;
  bool binary = false;
  // Left out when 0; a value above 0 warns that the patch text does not hold the lines in full.
  int64_t truncatedLines = 0;
  static auto Fields() {
    return std::make_tuple(core::Field("patch", &GitDiffChunk::patch), core::Field("rows", &GitDiffChunk::rows),
                           core::Field("additions", &GitDiffChunk::additions),
                           core::Field("deletions", &GitDiffChunk::deletions),
                           core::Field("hunks", &GitDiffChunk::hunks).OmitEmpty(),
                           core::Field("binary", &GitDiffChunk::binary).OmitEmpty(),
                           core::Field("truncatedLines", &GitDiffChunk::truncatedLines).OmitEmpty());
  }
};

struct GitDiffReadParams {
  std::string sessionId;
  std::string file;
  // Belongs to one file's chunks, not to the list of files: it comes from the nextCursor of a
  // GitDiffReadOutput, not of a GitDiffListOutput.
  std::string cursor;
  static auto Fields() {
    return std::make_tuple(core::Field("sessionId", &GitDiffReadParams::sessionId),
                           core::Field("file", &GitDiffReadParams::file),
                           core::Field("cursor", &GitDiffReadParams::cursor).OmitEmpty());
  }
};

struct GitDiffReadOutput {
  // Optional, so a reply can carry no chunk. Test for it before using the patch, and use complete,
  // which is always sent, to decide whether to read on.
  std::optional<GitDiffChunk> chunk;
  std::string nextCursor;
  bool complete = false;
  static auto Fields() {
    return std::make_tuple(core::Field("chunk", &GitDiffReadOutput::chunk).OmitEmpty(),
                           core::Field("nextCursor", &GitDiffReadOutput::nextCursor).OmitEmpty(),
                           core::Field("complete", &GitDiffReadOutput::complete));
  }
};

struct GitDiffContentsParams {
  std::string sessionId;
  std::string file;
  static auto Fields() {
    return std::make_tuple(core::Field("sessionId", &GitDiffContentsParams::sessionId),
                           core::Field("file", &GitDiffContentsParams::file));
  }
};

struct GitDiffContentsOutput {
  // Has the same role as in GitDiffFileOutput: it separates two texts that are really empty from
  // texts that were not supplied.
  bool hasContents = false;
  std::string oldContent;
  std::string newContent;
  static auto Fields() {
    return std::make_tuple(core::Field("hasContents", &GitDiffContentsOutput::hasContents).OmitEmpty(),
                           core::Field("oldContent", &GitDiffContentsOutput::oldContent).OmitEmpty(),
                           core::Field("newContent", &GitDiffContentsOutput::newContent).OmitEmpty());
  }
};

struct GitDiffStatsParams {
  std::string sessionId;
  static auto Fields() { return std::make_tuple(core::Field("sessionId", &GitDiffStatsParams::sessionId)); }
};

struct GitDiffStatsOutput {
  // Always sent, so a polling client has a definite answer each time; stats is dropped from the
  // message while it has no value.
  bool ready = false;
  std::optional<GitDiffStats> stats;
  static auto Fields() {
    return std::make_tuple(core::Field("ready", &GitDiffStatsOutput::ready),
                           core::Field("stats", &GitDiffStatsOutput::stats).OmitEmpty());
  }
};

struct GitDiffCloseParams {
  std::string sessionId;
  static auto Fields() { return std::make_tuple(core::Field("sessionId", &GitDiffCloseParams::sessionId)); }
};

// Has no fields, yet the type is needed: a row must name a result record, and the empty tuple
// gives it one with nothing to write.
struct GitDiffCloseOutput {
  static auto Fields() { return std::make_tuple(); }
};

}  // namespace quillmar::workspace::git

// Placed after the namespace closes and with full names, as the macros expect. Files that include
// this header use the record code that methods.cpp instantiates, so an added record needs its
// matching line there.
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitStatusParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitFileChange);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitStatusOutput);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffFileParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffFileOutput);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitStageParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitUnstageParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiscardParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitCommitParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffFileSummary);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffFileStats);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffStats);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffOpenParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffOpenOutput);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffListParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffListOutput);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffChunk);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffReadParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffReadOutput);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffContentsParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffContentsOutput);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffStatsParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffStatsOutput);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffCloseParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::git::GitDiffCloseOutput);
