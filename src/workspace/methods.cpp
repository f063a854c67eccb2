/*
 * Registers the file search under its method name and instantiates the record code for the types
 * that travel through it. The handler dereferences its params pointer, which relies on null params
 * being refused at registration. It holds the server by reference, so the server must outlive the
 * table.
 */
#include "workspace/methods.h"

#include "core/record_impl.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::SearchFilesWorkspaceFolder);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::SearchFilesParams);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::SearchFileMatchable);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::SearchFile);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::SearchFileMenuControl);
QUILLMAR_INSTANTIATE_RECORD(quillmar::workspace::SearchFilesOutput);

namespace quillmar::workspace {

core::Status RegisterFileSearchMethods(api::MethodTable& t, Server& server) {
  return api::registerExtensionMethod<SearchFilesParams, SearchFilesOutput>(
      t, "quillmar/searchFiles",
      {.description = "searches workspace and filesystem paths for the file picker",
       .nullParams = api::NullParams::Refused},
      [&server](const core::Context& ctx, const SearchFilesParams* in) { return server.Search(ctx, *in); });
}

}  // namespace quillmar::workspace
