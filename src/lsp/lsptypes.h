// The params of the workspace file-operation methods ("workspace/didCreateFiles",
// "workspace/didRenameFiles", "workspace/didDeleteFiles", "workspace/willDeleteFiles").
#pragma once

#include <vector>

#include "core/record.h"
#include "lsp/uri.h"

namespace quillmar::lsptypes {

using protocol::DocumentURI;

struct FileCreate {
  DocumentURI uri;
  static auto Fields() { return std::make_tuple(core::Field("uri", &FileCreate::uri)); }
};

struct FileDelete {
  DocumentURI uri;
  static auto Fields() { return std::make_tuple(core::Field("uri", &FileDelete::uri)); }
};

struct FileRename {
  DocumentURI oldUri;
  DocumentURI newUri;
  static auto Fields() {
    return std::make_tuple(core::Field("oldUri", &FileRename::oldUri), core::Field("newUri", &FileRename::newUri));
  }
};

struct CreateFilesParams {
  std::vector<FileCreate> files;
  static auto Fields() { return std::make_tuple(core::Field("files", &CreateFilesParams::files)); }
};

struct DeleteFilesParams {
  std::vector<FileDelete> files;
  static auto Fields() { return std::make_tuple(core::Field("files", &DeleteFilesParams::files)); }
};

struct RenameFilesParams {
  std::vector<FileRename> files;
  static auto Fields() { return std::make_tuple(core::Field("files", &RenameFilesParams::files)); }
};

}  // namespace quillmar::lsptypes

namespace quillmar::lsp {
using namespace quillmar::lsptypes;
}  // namespace quillmar::lsp
