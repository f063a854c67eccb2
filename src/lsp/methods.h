// The methods of the document layer and the messages the helper sends the
// editor, as rows of the method table.
#pragma once

#include "api/registry.h"
#include "lsp/documents.h"

namespace quillmar::lsp {

// The document-synchronisation and workspace-file methods (serialized).
core::Status RegisterDocumentMethods(api::MethodTable& table, DocumentServer& docs);

// The symbol and diagnostics requests the helper sends the editor, and the
// records of their answers.
core::Status PublishEditorMessages(api::MethodTable& table);

}  // namespace quillmar::lsp
