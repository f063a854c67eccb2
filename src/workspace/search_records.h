// Records of the file search ("quillmar/searchFiles") shared with the rest of
// the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::workspace {

// One folder a file search covers.
struct SearchFilesWorkspaceFolder {
  // Cleaned before it enters the index key, so "/w" and "/w/" share one index.
  std::string path;
  // Returned to the client in the output's workspaces and also part of the index key, so a renamed
  // folder gets a new index.
  std::string name;
  // Not part of the index key: folders that differ only here share an index.
  int64_t index = 0;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &SearchFilesWorkspaceFolder::path),
                           core::Field("name", &SearchFilesWorkspaceFolder::name),
                           core::Field("index", &SearchFilesWorkspaceFolder::index));
  }
};

struct SearchFilesParams {
  // The text as typed, surrounding quotes included; ClassifyQuery strips them for its own result
  // only.
  std::string query;
  // When empty, the server falls back to its default workspaces, if it has a source for them.
  std::vector<SearchFilesWorkspaceFolder> workspaces;
  // The server negates this to get includeOpen, so leaving it out includes the open files.
  bool excludeOpenFilesOutsideWorkspaces = false;
  static auto Fields() {
    return std::make_tuple(
        core::Field("query", &SearchFilesParams::query),
        core::Field("workspaces", &SearchFilesParams::workspaces).OmitEmpty(),
        core::Field("excludeOpenFilesOutsideWorkspaces", &SearchFilesParams::excludeOpenFilesOutsideWorkspaces)
            .OmitEmpty());
  }
};

// A shown text and the character positions of it that the query matched.
struct SearchFileMatchable {
  // The indices count characters within this text, not within the longer text that was matched.
  std::string value;
  int64_t score = 0;
  std::vector<int64_t> indices;  // always a list, empty when none
  static auto Fields() {
    return std::make_tuple(core::Field("value", &SearchFileMatchable::value),
                           core::Field("score", &SearchFileMatchable::score),
                           core::Field("indices", &SearchFileMatchable::indices));
  }
};

// One row of the answer. An index hit is matched on "directory/name" as one text, and its
// positions are then divided between name and directory.
struct SearchFile {
  std::string path;
  SearchFileMatchable name;
  SearchFileMatchable directory;
  // Rows from the index set this with score 0 and no indices, because the query is not matched
  // against the workspace.
  std::optional<SearchFileMatchable> workspace;
  bool isDirectory = false;
  // Rows from the index leave this and virtualKind empty.
  std::string navigationPath;
  std::string virtualKind;
  // For rows from the index this equals the scores of name and directory, and is 0 when the query
  // had no text to match.
  int64_t score = 0;
  std::string displayPath;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &SearchFile::path), core::Field("name", &SearchFile::name),
                           core::Field("directory", &SearchFile::directory),
                           core::Field("workspace", &SearchFile::workspace).OmitEmpty(),
                           core::Field("isDirectory", &SearchFile::isDirectory).OmitEmpty(),
                           core::Field("navigationPath", &SearchFile::navigationPath).OmitEmpty(),
                           core::Field("virtualKind", &SearchFile::virtualKind).OmitEmpty().Enum("workspace-folder"),
                           core::Field("score", &SearchFile::score).OmitEmpty(),
                           core::Field("displayPath", &SearchFile::displayPath).OmitEmpty());
  }
};

// A menu row of direct browsing: go to the parent, or pick the directory.
struct SearchFileMenuControl {
  std::string kind;
  std::string path;
  std::string displayPath;
  static auto Fields() {
    return std::make_tuple(core::Field("kind", &SearchFileMenuControl::kind).Enum("parent,current"),
                           core::Field("path", &SearchFileMenuControl::path).OmitEmpty(),
                           core::Field("displayPath", &SearchFileMenuControl::displayPath).OmitEmpty());
  }
};

struct SearchFilesOutput {
  // Folder names in the order of the folders searched, filled in for direct browsing and index
  // searches alike.
  std::vector<std::string> workspaces;
  // Null only when browsing answered with controls alone for a directory it
  // could not read.
  std::optional<std::vector<SearchFile>> files = std::vector<SearchFile>{};
  std::vector<SearchFileMenuControl> controls;
  // files alone lacks OmitEmpty, which keeps an empty list and null distinct for the client.
  static auto Fields() {
    return std::make_tuple(core::Field("workspaces", &SearchFilesOutput::workspaces).OmitEmpty(),
                           core::Field("files", &SearchFilesOutput::files),
                           core::Field("controls", &SearchFilesOutput::controls).OmitEmpty());
  }
};

}  // namespace quillmar::workspace

// Each record here has its matching QUILLMAR_INSTANTIATE_RECORD line in methods.cpp, so a record
// added to one list belongs in the other.
QUILLMAR_EXTERN_RECORD(quillmar::workspace::SearchFilesWorkspaceFolder);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::SearchFilesParams);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::SearchFileMatchable);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::SearchFile);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::SearchFileMenuControl);
QUILLMAR_EXTERN_RECORD(quillmar::workspace::SearchFilesOutput);
