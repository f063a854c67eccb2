// The params of the workspace file-operation methods ("workspace/didCreateFiles",
// "workspace/didRenameFiles", "workspace/didDeleteFiles", "workspace/willDeleteFiles").
#pragma once

#include <vector>

#include "core/record.h"
#include "lsp/uri.h"

namespace quillmar::lsp {

// Has the same shape as FileDelete, but is a type of its own so that each has its own kTypeName.
struct FileCreate {
  static constexpr const char* kTypeName = "lsptypes.FileCreate";
  DocumentURI uri;
  static auto Fields() { return std::make_tuple(core::Field("uri", &FileCreate::uri)); }
};

struct FileDelete {
  static constexpr const char* kTypeName = "lsptypes.FileDelete";
  DocumentURI uri;
  static auto Fields() { return std::make_tuple(core::Field("uri", &FileDelete::uri)); }
};

// Neither URI is marked OmitEmpty, so the old and the new name both belong to the record even when
// one is empty.
struct FileRename {
  static constexpr const char* kTypeName = "lsptypes.FileRename";
  DocumentURI oldUri;
  DocumentURI newUri;
  static auto Fields() {
    return std::make_tuple(core::Field("oldUri", &FileRename::oldUri), core::Field("newUri", &FileRename::newUri));
  }
};

struct CreateFilesParams {
  static constexpr const char* kTypeName = "lsptypes.CreateFilesParams";
  std::vector<FileCreate> files;
  static auto Fields() { return std::make_tuple(core::Field("files", &CreateFilesParams::files)); }
};

// Shared by two methods in methods.cpp: "workspace/willDeleteFiles", which is answered null
// without further effect, and "workspace/didDeleteFiles", which calls FilesChanged.
struct DeleteFilesParams {
  static constexpr const char* kTypeName = "lsptypes.DeleteFilesParams";
  std::vector<FileDelete> files;
  static auto Fields() { return std::make_tuple(core::Field("files", &DeleteFilesParams::files)); }
};

// The handler for "workspace/didRenameFiles" does not read files: one entry or many lead to one
// FilesChanged call.
struct RenameFilesParams {
  static constexpr const char* kTypeName = "lsptypes.RenameFilesParams";
  std::vector<FileRename> files;
  static auto Fields() { return std::make_tuple(core::Field("files", &RenameFilesParams::files)); }
};

}  // namespace quillmar::lsp

// Each record listed here has its QUILLMAR_INSTANTIATE_RECORD line in methods.cpp; a record added
// here needs one there too.
QUILLMAR_EXTERN_RECORD(quillmar::lsp::CreateFilesParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DeleteFilesParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::RenameFilesParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileCreate);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileDelete);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileRename);
