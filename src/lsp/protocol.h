// The Language Server Protocol records the helper exchanges with the app:
// the document-synchronisation and workspace notifications it reads, the
// reply to "initialize" it writes (ServerCapabilities with its option records
// and unions), "window/showMessage" params and diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "lsp/enums.h"
#include "lsp/position.h"
#include "lsp/union.h"
#include "lsp/uri.h"

namespace quillmar::lsp {

using core::Embed;
using core::Field;
using core::Json;

// ---------------------------------------------------------------- document synchronisation

struct TextDocumentIdentifier {
  static constexpr const char* kTypeName = "protocol.TextDocumentIdentifier";
  // Names a document without a version. didClose uses this form, while didChange uses the
  // versioned one below.
  DocumentURI uri;
  // Fields pairs a JSON key with a member. The string is what goes over the wire, so a member can
  // be renamed freely while its key has to keep the protocol's spelling.
  static auto Fields() { return std::make_tuple(Field("uri", &TextDocumentIdentifier::uri)); }
};

// Repeats uri instead of building on TextDocumentIdentifier, so code that takes the plain
// identifier does not accept this one without a conversion.
struct VersionedTextDocumentIdentifier {
  static constexpr const char* kTypeName = "protocol.VersionedTextDocumentIdentifier";
  // The number the client gives the text that results from the message. Modification and Overlay
  // store a version of the same type.
  int32_t version = 0;
  DocumentURI uri;
  static auto Fields() {
    return std::make_tuple(Field("version", &VersionedTextDocumentIdentifier::version),
                           Field("uri", &VersionedTextDocumentIdentifier::uri));
  }
};

// The full state of a document at open: later changes start from this text. Since neither
// didChange nor didClose repeats languageId, whatever depends on it has to be derived at open.
struct TextDocumentItem {
  static constexpr const char* kTypeName = "protocol.TextDocumentItem";
  DocumentURI uri;
  // Kept as plain text rather than as an enum, so an identifier that KindForLanguage does not
  // know, and maps to Kind::Unknown, can still be held.
  std::string languageId;  // LanguageKind
  int32_t version = 0;
  std::string text;
  static auto Fields() {
    return std::make_tuple(Field("uri", &TextDocumentItem::uri), Field("languageId", &TextDocumentItem::languageId),
                           Field("version", &TextDocumentItem::version), Field("text", &TextDocumentItem::text));
  }
};

// One step of an edit. The steps of a message build on each other: a range refers to the text as
// the steps before it left it, so they cannot be reordered or applied against the first text
// together. After "x" is inserted at 0:0, a second step that replaces 0:0-0:1 replaces that "x".
struct TextDocumentContentChangePartial {
  static constexpr const char* kTypeName = "protocol.TextDocumentContentChangePartial";
  // Optional because an all-zero Range has a meaning of its own: 0:0-0:0 with a text inserts at
  // the start of the document, which must stay distinct from a missing range.
  std::optional<Range> range;  // absent: the text replaces the whole document
  // The length of the replaced text as the client counts it. It adds nothing that range does not
  // already say; optional keeps a sent 0 apart from no value.
  std::optional<uint32_t> rangeLength;
  std::string text;
  static auto Fields() {
    // range and rangeLength may be left out, text may not: a deletion is a range with an empty
    // text, so that key has to stay even when its value is empty.
    return std::make_tuple(Field("range", &TextDocumentContentChangePartial::range).OmitEmpty(),
                           Field("rangeLength", &TextDocumentContentChangePartial::rangeLength).OmitEmpty(),
                           Field("text", &TextDocumentContentChangePartial::text));
  }
};

// The handler in methods.cpp dereferences its pointer to this record, which is why
// "textDocument/didOpen" is registered with null params refused.
struct DidOpenTextDocumentParams {
  static constexpr const char* kTypeName = "protocol.DidOpenTextDocumentParams";
  TextDocumentItem textDocument;
  static auto Fields() { return std::make_tuple(Field("textDocument", &DidOpenTextDocumentParams::textDocument)); }
};

struct DidChangeTextDocumentParams {
  static constexpr const char* kTypeName = "protocol.DidChangeTextDocumentParams";
  // The version belongs to the text after contentChanges as a whole, not to a single step of it.
  VersionedTextDocumentIdentifier textDocument;
  // The order is part of the meaning, because each range depends on the steps before it.
  std::vector<TextDocumentContentChangePartial> contentChanges;
  static auto Fields() {
    return std::make_tuple(Field("textDocument", &DidChangeTextDocumentParams::textDocument),
                           Field("contentChanges", &DidChangeTextDocumentParams::contentChanges));
  }
};

// Closing carries no text, so edits that were not saved are not part of the message. Once the
// overlay has applied Action::Close, its entry is gone and reads go to the delegate again.
struct DidCloseTextDocumentParams {
  static constexpr const char* kTypeName = "protocol.DidCloseTextDocumentParams";
  TextDocumentIdentifier textDocument;
  static auto Fields() { return std::make_tuple(Field("textDocument", &DidCloseTextDocumentParams::textDocument)); }
};

// ---------------------------------------------------------------- workspace

struct WorkspaceFolder {
  static constexpr const char* kTypeName = "protocol.WorkspaceFolder";
  std::string uri;  // as the app sent it: neither checked nor canonicalised
  std::string name;
  static auto Fields() {
    return std::make_tuple(Field("uri", &WorkspaceFolder::uri), Field("name", &WorkspaceFolder::name));
  }
  // Compares both strings as they are. Two spellings of one folder, or one folder under two names,
  // are different values, so a lookup by equality needs the same uri and the same name.
  bool operator==(const WorkspaceFolder&) const = default;
};

// Carries differences, not the full set of folders: the receiver has to keep its own list and
// apply added and removed to it.
struct WorkspaceFoldersChangeEvent {
  static constexpr const char* kTypeName = "protocol.WorkspaceFoldersChangeEvent";
  std::vector<WorkspaceFolder> added;
  std::vector<WorkspaceFolder> removed;
  static auto Fields() {
    return std::make_tuple(Field("added", &WorkspaceFoldersChangeEvent::added),
                           Field("removed", &WorkspaceFoldersChangeEvent::removed));
  }
};

// Unlike the open, change and close params, this record is registered with the default options,
// and the handler passes its pointer on without reading it.
struct DidChangeWorkspaceFoldersParams {
  static constexpr const char* kTypeName = "protocol.DidChangeWorkspaceFoldersParams";
  WorkspaceFoldersChangeEvent event;
  static auto Fields() { return std::make_tuple(Field("event", &DidChangeWorkspaceFoldersParams::event)); }
};

struct FileEvent {
  static constexpr const char* kTypeName = "protocol.FileEvent";
  DocumentURI uri;
  // 0 is not one of the named kinds; Format prints it as "FileChangeType(0)". A record whose type
  // was not set can thus be told from a real event.
  FileChangeType type = FileChangeType{0};
  static auto Fields() { return std::make_tuple(Field("uri", &FileEvent::uri), Field("type", &FileEvent::type)); }
};

// The handler in methods.cpp reads neither uri nor type: a message with one change or with many
// results in one FilesChanged call.
struct DidChangeWatchedFilesParams {
  static constexpr const char* kTypeName = "protocol.DidChangeWatchedFilesParams";
  std::vector<FileEvent> changes;
  static auto Fields() { return std::make_tuple(Field("changes", &DidChangeWatchedFilesParams::changes)); }
};

// ---------------------------------------------------------------- messages and diagnostics

struct ShowMessageParams {
  static constexpr const char* kTypeName = "protocol.ShowMessageParams";
  // Starts at 0, which has no name in the MessageType table, so code that builds the record has to
  // choose a type. The named values run from 1, "Error", to 4, "Log".
  MessageType type = MessageType{0};
  std::string message;
  static auto Fields() {
    // Neither key is OmitEmpty, since the protocol requires both; an empty message or an unset
    // type is not dropped.
    return std::make_tuple(Field("type", &ShowMessageParams::type), Field("message", &ShowMessageParams::message));
  }
};

// A record around a single string, because the protocol has an object at this place and not the
// bare link.
struct CodeDescription {
  static constexpr const char* kTypeName = "protocol.CodeDescription";
  std::string href;
  static auto Fields() { return std::make_tuple(Field("href", &CodeDescription::href)); }
};

// Points to a second place that helps to explain a diagnostic. Its Location has a URI of its own,
// so it may lie in another document than the diagnostic itself.
struct DiagnosticRelatedInformation {
  static constexpr const char* kTypeName = "protocol.DiagnosticRelatedInformation";
  Location location;
  std::string message;
  static auto Fields() {
    return std::make_tuple(Field("location", &DiagnosticRelatedInformation::location),
                           Field("message", &DiagnosticRelatedInformation::message));
  }
};

// The code of a diagnostic: a number or a text.
struct Or_Diagnostic_code : Or<int32_t, std::string> {
  static constexpr const char* kTypeName = "protocol.Or_Diagnostic_code";
  using Or::Or;
};

// Has a range but no URI, so which document a diagnostic belongs to has to come from the message
// around it.
struct Diagnostic {
  static constexpr const char* kTypeName = "protocol.Diagnostic";
  // Lines and columns count from 0 and columns are UTF-16 units. Byte offsets need a Mapper built
  // from the same text the diagnostic was made for.
  Range range;
  // 0 stands for no severity given. OmitEmpty then leaves the key out instead of sending a number
  // that has no meaning in the protocol.
  DiagnosticSeverity severity = DiagnosticSeverity{0};
  // Two layers with separate questions: the optional tells whether there is a code, the union
  // whether it is a number or a text. The record can therefore hold the number 0 as a code,
  // distinct from no code.
  std::optional<Or_Diagnostic_code> code;
  std::optional<CodeDescription> codeDescription;
  // A plain string has no absent state, so a diagnostic without a source and one with an empty
  // source are the same here.
  std::string source;
  std::string message;
  std::vector<DiagnosticTag> tags;
  std::vector<DiagnosticRelatedInformation> relatedInformation;
  Json data;  // any value, kept as it came
  static auto Fields() {
    // range and message are the two required keys. The others are OmitEmpty, so a minimal
    // diagnostic is written with just these two.
    return std::make_tuple(Field("range", &Diagnostic::range), Field("severity", &Diagnostic::severity).OmitEmpty(),
                           Field("code", &Diagnostic::code).OmitEmpty(),
                           Field("codeDescription", &Diagnostic::codeDescription).OmitEmpty(),
                           Field("source", &Diagnostic::source).OmitEmpty(), Field("message", &Diagnostic::message),
                           Field("tags", &Diagnostic::tags).OmitEmpty(),
                           Field("relatedInformation", &Diagnostic::relatedInformation).OmitEmpty(),
                           Field("data", &Diagnostic::data).OmitEmpty());
  }
};

// ---------------------------------------------------------------- document filters

struct TextDocumentFilterLanguage {
  // The three text document filters hold the same members and differ in which one is required,
  // that is, whose Field lacks OmitEmpty: here it is language.
  static constexpr const char* kTypeName = "protocol.TextDocumentFilterLanguage";
  std::string language;
  std::string scheme;
  std::string pattern;
  static auto Fields() {
    return std::make_tuple(Field("language", &TextDocumentFilterLanguage::language),
                           Field("scheme", &TextDocumentFilterLanguage::scheme).OmitEmpty(),
                           Field("pattern", &TextDocumentFilterLanguage::pattern).OmitEmpty());
  }
};

// scheme is the required key here: {"scheme":"file"} is a complete filter, and language and
// pattern narrow it when they are set.
struct TextDocumentFilterScheme {
  static constexpr const char* kTypeName = "protocol.TextDocumentFilterScheme";
  std::string language;
  std::string scheme;
  std::string pattern;
  static auto Fields() {
    return std::make_tuple(Field("language", &TextDocumentFilterScheme::language).OmitEmpty(),
                           Field("scheme", &TextDocumentFilterScheme::scheme),
                           Field("pattern", &TextDocumentFilterScheme::pattern).OmitEmpty());
  }
};

// pattern is the required key here. An empty language or scheme is left out and so puts no
// condition on the document.
struct TextDocumentFilterPattern {
  static constexpr const char* kTypeName = "protocol.TextDocumentFilterPattern";
  std::string language;
  std::string scheme;
  std::string pattern;
  static auto Fields() {
    return std::make_tuple(Field("language", &TextDocumentFilterPattern::language).OmitEmpty(),
                           Field("scheme", &TextDocumentFilterPattern::scheme).OmitEmpty(),
                           Field("pattern", &TextDocumentFilterPattern::pattern));
  }
};

// The alternatives overlap: {"language":"go","scheme":"file"} has the required key of both the
// language and the scheme shape. Which alternative is held therefore does not tell which of the
// other members are set; that takes a look at the strings themselves.
struct Or_TextDocumentFilter : Or<TextDocumentFilterLanguage, TextDocumentFilterPattern, TextDocumentFilterScheme> {
  static constexpr const char* kTypeName = "protocol.Or_TextDocumentFilter";
  using Or::Or;
  // A second name beside kTypeName. Or_NotebookDocumentFilter also has one; the other unions in
  // this header do not.
  static constexpr const char* kVariantName = "TextDocumentFilter";
};

// The notebook counterpart of TextDocumentFilterLanguage: notebookType takes the place of language
// as the required key, and scheme and pattern stay optional.
struct NotebookDocumentFilterNotebookType {
  static constexpr const char* kTypeName = "protocol.NotebookDocumentFilterNotebookType";
  std::string notebookType;
  std::string scheme;
  std::string pattern;
  static auto Fields() {
    return std::make_tuple(Field("notebookType", &NotebookDocumentFilterNotebookType::notebookType),
                           Field("scheme", &NotebookDocumentFilterNotebookType::scheme).OmitEmpty(),
                           Field("pattern", &NotebookDocumentFilterNotebookType::pattern).OmitEmpty());
  }
};

// Selects notebooks by scheme, whatever their type: notebookType may stay empty and is then left
// out, while scheme keeps its key.
struct NotebookDocumentFilterScheme {
  static constexpr const char* kTypeName = "protocol.NotebookDocumentFilterScheme";
  std::string notebookType;
  std::string scheme;
  std::string pattern;
  static auto Fields() {
    return std::make_tuple(Field("notebookType", &NotebookDocumentFilterScheme::notebookType).OmitEmpty(),
                           Field("scheme", &NotebookDocumentFilterScheme::scheme),
                           Field("pattern", &NotebookDocumentFilterScheme::pattern).OmitEmpty());
  }
};

// Completes the set of three with pattern as the required key, in the same way as
// TextDocumentFilterPattern does for text documents.
struct NotebookDocumentFilterPattern {
  static constexpr const char* kTypeName = "protocol.NotebookDocumentFilterPattern";
  std::string notebookType;
  std::string scheme;
  std::string pattern;
  static auto Fields() {
    return std::make_tuple(Field("notebookType", &NotebookDocumentFilterPattern::notebookType).OmitEmpty(),
                           Field("scheme", &NotebookDocumentFilterPattern::scheme).OmitEmpty(),
                           Field("pattern", &NotebookDocumentFilterPattern::pattern));
  }
};

// Serves as the first alternative of the three notebook unions below, each of which adds a plain
// string. Its own shapes overlap like those of Or_TextDocumentFilter:
// {"notebookType":"a","scheme":"file"} has the required key of two of them.
struct Or_NotebookDocumentFilter
    : Or<NotebookDocumentFilterNotebookType, NotebookDocumentFilterPattern, NotebookDocumentFilterScheme> {
  using Or::Or;
  static constexpr const char* kVariantName = "NotebookDocumentFilter";
};

// Either a JSON string or an object. The string is the short form that gives a notebook type; the
// object is one of the three filter shapes. The unions are nested, so reaching a filter takes two
// steps, first through this union and then through the inner one.
struct Or_NotebookCellTextDocumentFilter_notebook : Or<Or_NotebookDocumentFilter, std::string> {
  static constexpr const char* kTypeName = "protocol.Or_NotebookCellTextDocumentFilter_notebook";
  using Or::Or;
};

// Selects cells by the notebook that contains them, so notebook is required; language narrows the
// choice and is left out when empty.
struct NotebookCellTextDocumentFilter {
  static constexpr const char* kTypeName = "protocol.NotebookCellTextDocumentFilter";
  Or_NotebookCellTextDocumentFilter_notebook notebook;
  std::string language;
  static auto Fields() {
    return std::make_tuple(Field("notebook", &NotebookCellTextDocumentFilter::notebook),
                           Field("language", &NotebookCellTextDocumentFilter::language).OmitEmpty());
  }
};

// The two sides differ in their required keys: a cell filter has notebook, a key that none of the
// text document filters has.
struct Or_DocumentFilter : Or<NotebookCellTextDocumentFilter, Or_TextDocumentFilter> {
  static constexpr const char* kTypeName = "protocol.Or_DocumentFilter";
  using Or::Or;
};

// An object with one key rather than a bare string, so a list of cells looks like
// [{"language":"go"}].
struct NotebookCellLanguage {
  static constexpr const char* kTypeName = "protocol.NotebookCellLanguage";
  std::string language;
  static auto Fields() { return std::make_tuple(Field("language", &NotebookCellLanguage::language)); }
};

// Has the same alternatives as the other two notebook unions, but is a separate type so that its
// kTypeName tells where it is used.
struct Or_NotebookDocumentFilterWithCells_notebook : Or<Or_NotebookDocumentFilter, std::string> {
  static constexpr const char* kTypeName = "protocol.Or_NotebookDocumentFilterWithCells_notebook";
  using Or::Or;
};

struct Or_NotebookDocumentFilterWithNotebook_notebook : Or<Or_NotebookDocumentFilter, std::string> {
  static constexpr const char* kTypeName = "protocol.Or_NotebookDocumentFilterWithNotebook_notebook";
  using Or::Or;
};

// The counterpart of NotebookDocumentFilterWithNotebook: here cells is required and notebook may
// be missing, in which case the filter puts no condition on the notebook.
struct NotebookDocumentFilterWithCells {
  static constexpr const char* kTypeName = "protocol.NotebookDocumentFilterWithCells";
  std::optional<Or_NotebookDocumentFilterWithCells_notebook> notebook;
  // The key is written even for an empty list, because it is what marks this shape of filter.
  std::vector<NotebookCellLanguage> cells;
  static auto Fields() {
    return std::make_tuple(Field("notebook", &NotebookDocumentFilterWithCells::notebook).OmitEmpty(),
                           Field("cells", &NotebookDocumentFilterWithCells::cells));
  }
};

// Here notebook is required and therefore held without an optional. cells is OmitEmpty, so an
// empty list and no list are the same thing.
struct NotebookDocumentFilterWithNotebook {
  static constexpr const char* kTypeName = "protocol.NotebookDocumentFilterWithNotebook";
  Or_NotebookDocumentFilterWithNotebook_notebook notebook;
  std::vector<NotebookCellLanguage> cells;
  static auto Fields() {
    return std::make_tuple(Field("notebook", &NotebookDocumentFilterWithNotebook::notebook),
                           Field("cells", &NotebookDocumentFilterWithNotebook::cells).OmitEmpty());
  }
};

// An object with both notebook and cells fits either alternative, since each of them requires just
// one of the two keys.
struct Or_NotebookDocumentSyncOptions_notebookSelector_Elem
    : Or<NotebookDocumentFilterWithCells, NotebookDocumentFilterWithNotebook> {
  using Or::Or;
};

// ---------------------------------------------------------------- option records

struct WorkDoneProgressOptions {
  static constexpr const char* kTypeName = "protocol.WorkDoneProgressOptions";
  // A plain bool suffices because absent and false mean the same in the protocol, so a false can
  // be left out.
  bool workDoneProgress = false;
  static auto Fields() {
    return std::make_tuple(Field("workDoneProgress", &WorkDoneProgressOptions::workDoneProgress).OmitEmpty());
  }
};

struct TextDocumentRegistrationOptions {
  static constexpr const char* kTypeName = "protocol.TextDocumentRegistrationOptions";
  // null: the document selector of the client side applies.
  std::optional<std::vector<Or_DocumentFilter>> documentSelector;
  // No OmitEmpty here: null has a meaning of its own, so the key is kept even without a selector.
  // An empty list is a different value from null, which is why the vector sits inside an optional.
  static auto Fields() {
    return std::make_tuple(Field("documentSelector", &TextDocumentRegistrationOptions::documentSelector));
  }
};

// The id names a registration so that it can be undone later. An empty id is left out and the
// registration then has no name to refer to.
struct StaticRegistrationOptions {
  static constexpr const char* kTypeName = "protocol.StaticRegistrationOptions";
  std::string id;
  static auto Fields() { return std::make_tuple(Field("id", &StaticRegistrationOptions::id).OmitEmpty()); }
};

// Option records that hold only the work-done-progress flag.
#define QUILLMAR_LSP_OPTIONS(Name)                                                          \
  struct Name {                                                                             \
    WorkDoneProgressOptions workDoneProgressOptions;                                        \
    static auto Fields() { return std::make_tuple(Embed(&Name::workDoneProgressOptions)); } \
  }

// Registration options: the options, a document selector and a static id.
#define QUILLMAR_LSP_REGISTRATION_OPTIONS(Name, Options)                                           \
  struct Name {                                                                                    \
    Options options;                                                                               \
    TextDocumentRegistrationOptions textDocumentRegistrationOptions;                               \
    StaticRegistrationOptions staticRegistrationOptions;                                           \
    static auto Fields() {                                                                         \
      return std::make_tuple(Embed(&Name::options), Embed(&Name::textDocumentRegistrationOptions), \
                             Embed(&Name::staticRegistrationOptions));                             \
    }                                                                                              \
  }

// These lines give each feature a type of its own although the content is the same, so that the
// provider unions below can name their alternatives separately. Embed is given no key, unlike
// Field: in the protocol workDoneProgress lies directly in the options object. The macro sets no
// kTypeName.
QUILLMAR_LSP_OPTIONS(HoverOptions);
QUILLMAR_LSP_OPTIONS(DeclarationOptions);
// The options type has to be complete before the registration type that holds it as a member, so
// this line cannot move above the previous one.
QUILLMAR_LSP_REGISTRATION_OPTIONS(DeclarationRegistrationOptions, DeclarationOptions);
// Has no registration type: the definitionProvider union below offers these options or a bool.
QUILLMAR_LSP_OPTIONS(DefinitionOptions);
QUILLMAR_LSP_OPTIONS(TypeDefinitionOptions);
QUILLMAR_LSP_REGISTRATION_OPTIONS(TypeDefinitionRegistrationOptions, TypeDefinitionOptions);
QUILLMAR_LSP_OPTIONS(ImplementationOptions);
QUILLMAR_LSP_REGISTRATION_OPTIONS(ImplementationRegistrationOptions, ImplementationOptions);
// References, highlights and the two formatting features also stop at plain options, and their
// provider unions have no registration alternative.
QUILLMAR_LSP_OPTIONS(ReferenceOptions);
QUILLMAR_LSP_OPTIONS(DocumentHighlightOptions);
QUILLMAR_LSP_OPTIONS(DocumentColorOptions);
// The three embedded records share one JSON object in the protocol, so their keys lie side by
// side: workDoneProgress, documentSelector and id. A key added to one of the records must not
// repeat a key of another.
QUILLMAR_LSP_REGISTRATION_OPTIONS(DocumentColorRegistrationOptions, DocumentColorOptions);
QUILLMAR_LSP_OPTIONS(DocumentFormattingOptions);
QUILLMAR_LSP_OPTIONS(DocumentRangeFormattingOptions);
QUILLMAR_LSP_OPTIONS(FoldingRangeOptions);
QUILLMAR_LSP_REGISTRATION_OPTIONS(FoldingRangeRegistrationOptions, FoldingRangeOptions);
QUILLMAR_LSP_OPTIONS(SelectionRangeOptions);
QUILLMAR_LSP_REGISTRATION_OPTIONS(SelectionRangeRegistrationOptions, SelectionRangeOptions);
QUILLMAR_LSP_OPTIONS(CallHierarchyOptions);
QUILLMAR_LSP_REGISTRATION_OPTIONS(CallHierarchyRegistrationOptions, CallHierarchyOptions);
QUILLMAR_LSP_OPTIONS(LinkedEditingRangeOptions);
QUILLMAR_LSP_REGISTRATION_OPTIONS(LinkedEditingRangeRegistrationOptions, LinkedEditingRangeOptions);
// No registration line follows, because MonikerRegistrationOptions is written out by hand below;
// the macro would add an id.
QUILLMAR_LSP_OPTIONS(MonikerOptions);
QUILLMAR_LSP_OPTIONS(TypeHierarchyOptions);
QUILLMAR_LSP_REGISTRATION_OPTIONS(TypeHierarchyRegistrationOptions, TypeHierarchyOptions);
QUILLMAR_LSP_OPTIONS(InlineValueOptions);
QUILLMAR_LSP_REGISTRATION_OPTIONS(InlineValueRegistrationOptions, InlineValueOptions);
// The last use of the two macros, which are undefined right after it. Another options type made
// this way has to be added above that point.
QUILLMAR_LSP_OPTIONS(InlineCompletionOptions);

#undef QUILLMAR_LSP_OPTIONS
#undef QUILLMAR_LSP_REGISTRATION_OPTIONS

// Monikers register without a static id.
struct MonikerRegistrationOptions {
  static constexpr const char* kTypeName = "protocol.MonikerRegistrationOptions";
  TextDocumentRegistrationOptions textDocumentRegistrationOptions;
  // Placed after the selector, the reverse of the order in the macro. The two embedded records do
  // not share a key: one brings documentSelector, the other workDoneProgress.
  MonikerOptions options;
  static auto Fields() {
    return std::make_tuple(Embed(&MonikerRegistrationOptions::textDocumentRegistrationOptions),
                           Embed(&MonikerRegistrationOptions::options));
  }
};

struct DocumentSymbolOptions {
  static constexpr const char* kTypeName = "protocol.DocumentSymbolOptions";
  WorkDoneProgressOptions workDoneProgressOptions;
  // A name shown to the user when several providers give an outline of the same document. Empty
  // means no name, and the key is left out.
  std::string label;
  static auto Fields() {
    return std::make_tuple(Embed(&DocumentSymbolOptions::workDoneProgressOptions),
                           Field("label", &DocumentSymbolOptions::label).OmitEmpty());
  }
};

struct WorkspaceSymbolOptions {
  static constexpr const char* kTypeName = "protocol.WorkspaceSymbolOptions";
  WorkDoneProgressOptions workDoneProgressOptions;
  // True promises an answer to a follow-up request that fills in the details of a symbol, so it
  // may be set only with such a method in place. RegisterDocumentMethods registers none.
  bool resolveProvider = false;
  static auto Fields() {
    return std::make_tuple(Embed(&WorkspaceSymbolOptions::workDoneProgressOptions),
                           Field("resolveProvider", &WorkspaceSymbolOptions::resolveProvider).OmitEmpty());
  }
};

struct DiagnosticOptions {
  static constexpr const char* kTypeName = "protocol.DiagnosticOptions";
  WorkDoneProgressOptions workDoneProgressOptions;
  // Tells this provider's diagnostics from those of others; left out when empty.
  std::string identifier;
  // True says that an edit in one file can change the diagnostics of another, so the client has
  // reason to ask again for files that were not edited.
  bool interFileDependencies = false;
  // True promises support for diagnostics of the whole workspace in addition to those of a single
  // document.
  bool workspaceDiagnostics = false;
  static auto Fields() {
    // The two flags lack OmitEmpty, unlike the other bools of the option records: the protocol
    // requires these keys, so a false has to be written out. identifier stays optional.
    return std::make_tuple(Embed(&DiagnosticOptions::workDoneProgressOptions),
                           Field("identifier", &DiagnosticOptions::identifier).OmitEmpty(),
                           Field("interFileDependencies", &DiagnosticOptions::interFileDependencies),
                           Field("workspaceDiagnostics", &DiagnosticOptions::workspaceDiagnostics));
  }
};

// Embedding goes two levels deep here: the options bring their own keys and also workDoneProgress,
// which they embed themselves. documentSelector and id come from the other two records.
struct DiagnosticRegistrationOptions {
  static constexpr const char* kTypeName = "protocol.DiagnosticRegistrationOptions";
  TextDocumentRegistrationOptions textDocumentRegistrationOptions;
  DiagnosticOptions options;
  StaticRegistrationOptions staticRegistrationOptions;
  static auto Fields() {
    return std::make_tuple(Embed(&DiagnosticRegistrationOptions::textDocumentRegistrationOptions),
                           Embed(&DiagnosticRegistrationOptions::options),
                           Embed(&DiagnosticRegistrationOptions::staticRegistrationOptions));
  }
};

struct NotebookDocumentSyncOptions {
  static constexpr const char* kTypeName = "protocol.NotebookDocumentSyncOptions";
  // Required, hence without OmitEmpty. Each element is a choice between a filter that must name
  // cells and one that must name a notebook.
  std::vector<Or_NotebookDocumentSyncOptions_notebookSelector_Elem> notebookSelector;
  // True asks the client to report saves of notebooks to the server. The helper does not set
  // notebookDocumentSync, so the flag plays no part in its reply.
  bool save = false;
  static auto Fields() {
    return std::make_tuple(Field("notebookSelector", &NotebookDocumentSyncOptions::notebookSelector),
                           Field("save", &NotebookDocumentSyncOptions::save).OmitEmpty());
  }
};

// Adds an id but no documentSelector: which notebooks are covered is already given by
// notebookSelector in the options.
struct NotebookDocumentSyncRegistrationOptions {
  static constexpr const char* kTypeName = "protocol.NotebookDocumentSyncRegistrationOptions";
  NotebookDocumentSyncOptions options;
  StaticRegistrationOptions staticRegistrationOptions;
  static auto Fields() {
    return std::make_tuple(Embed(&NotebookDocumentSyncRegistrationOptions::options),
                           Embed(&NotebookDocumentSyncRegistrationOptions::staticRegistrationOptions));
  }
};

struct ServerCompletionItemOptions {
  static constexpr const char* kTypeName = "protocol.ServerCompletionItemOptions";
  // CompletionOptions holds this record in an optional, so it can keep having no item options
  // apart from having them with this flag false.
  bool labelDetailsSupport = false;
  static auto Fields() {
    return std::make_tuple(Field("labelDetailsSupport", &ServerCompletionItemOptions::labelDetailsSupport).OmitEmpty());
  }
};

struct CompletionOptions {
  static constexpr const char* kTypeName = "protocol.CompletionOptions";
  WorkDoneProgressOptions workDoneProgressOptions;
  // Strings rather than chars: a trigger is a JSON string with one character, and a character
  // beyond ASCII takes more than one byte in UTF-8.
  std::vector<std::string> triggerCharacters;
  // Typing one of these accepts the selected proposal, whereas a trigger character opens the list.
  std::vector<std::string> allCommitCharacters;
  // True lets the first answer hold short items, with the details of one item fetched by a second
  // request that the server then has to handle.
  bool resolveProvider = false;
  std::optional<ServerCompletionItemOptions> completionItem;
  static auto Fields() {
    return std::make_tuple(Embed(&CompletionOptions::workDoneProgressOptions),
                           Field("triggerCharacters", &CompletionOptions::triggerCharacters).OmitEmpty(),
                           Field("allCommitCharacters", &CompletionOptions::allCommitCharacters).OmitEmpty(),
                           Field("resolveProvider", &CompletionOptions::resolveProvider).OmitEmpty(),
                           Field("completionItem", &CompletionOptions::completionItem).OmitEmpty());
  }
};

struct SignatureHelpOptions {
  static constexpr const char* kTypeName = "protocol.SignatureHelpOptions";
  WorkDoneProgressOptions workDoneProgressOptions;
  std::vector<std::string> triggerCharacters;
  // These take effect while signature help is already shown. A character that should also open it
  // has to be in triggerCharacters.
  std::vector<std::string> retriggerCharacters;
  static auto Fields() {
    return std::make_tuple(Embed(&SignatureHelpOptions::workDoneProgressOptions),
                           Field("triggerCharacters", &SignatureHelpOptions::triggerCharacters).OmitEmpty(),
                           Field("retriggerCharacters", &SignatureHelpOptions::retriggerCharacters).OmitEmpty());
  }
};

struct CodeLensOptions {
  static constexpr const char* kTypeName = "protocol.CodeLensOptions";
  WorkDoneProgressOptions workDoneProgressOptions;
  // True allows a code lens to be sent with its range first and its command later, in answer to a
  // resolve request.
  bool resolveProvider = false;
  static auto Fields() {
    return std::make_tuple(Embed(&CodeLensOptions::workDoneProgressOptions),
                           Field("resolveProvider", &CodeLensOptions::resolveProvider).OmitEmpty());
  }
};

// Has the same members as CodeLensOptions, but a kTypeName of its own. Here the part that may be
// supplied later is the target of the link.
struct DocumentLinkOptions {
  static constexpr const char* kTypeName = "protocol.DocumentLinkOptions";
  WorkDoneProgressOptions workDoneProgressOptions;
  bool resolveProvider = false;
  static auto Fields() {
    return std::make_tuple(Embed(&DocumentLinkOptions::workDoneProgressOptions),
                           Field("resolveProvider", &DocumentLinkOptions::resolveProvider).OmitEmpty());
  }
};

// Embeds no work-done-progress flag, unlike the records around it. The first trigger is a field of
// its own because the protocol requires at least one; with "}" and ";" as triggers, "}" would go
// here and ";" into moreTriggerCharacter.
struct DocumentOnTypeFormattingOptions {
  static constexpr const char* kTypeName = "protocol.DocumentOnTypeFormattingOptions";
  std::string firstTriggerCharacter;
  std::vector<std::string> moreTriggerCharacter;
  static auto Fields() {
    return std::make_tuple(
        Field("firstTriggerCharacter", &DocumentOnTypeFormattingOptions::firstTriggerCharacter),
        Field("moreTriggerCharacter", &DocumentOnTypeFormattingOptions::moreTriggerCharacter).OmitEmpty());
  }
};

struct ExecuteCommandOptions {
  static constexpr const char* kTypeName = "protocol.ExecuteCommandOptions";
  WorkDoneProgressOptions workDoneProgressOptions;
  // The commands the client may ask the server to run. The key has no OmitEmpty, so it remains
  // even when the list is empty.
  std::vector<std::string> commands;
  static auto Fields() {
    return std::make_tuple(Embed(&ExecuteCommandOptions::workDoneProgressOptions),
                           Field("commands", &ExecuteCommandOptions::commands));
  }
};

// ---------------------------------------------------------------- text synchronisation and workspace options

struct SaveOptions {
  static constexpr const char* kTypeName = "protocol.SaveOptions";
  // True asks the client to put the document's text into its save notification. A false is left
  // out, as absent means the same.
  bool includeText = false;
  static auto Fields() { return std::make_tuple(Field("includeText", &SaveOptions::includeText).OmitEmpty()); }
};

struct TextDocumentSyncOptions {
  static constexpr const char* kTypeName = "protocol.TextDocumentSyncOptions";
  // Covers open and close together: the protocol has no way to ask for one without the other.
  // Overlays depend on both, since a change to a document that was not opened is an error there.
  bool openClose = false;
  // None is 0 and also what the protocol assumes without the key, so leaving it out changes
  // nothing for the reader. HelperServerCapabilities sets Incremental.
  TextDocumentSyncKind change = TextDocumentSyncKind::None;
  // This flag and the next concern messages sent before a save. The helper sets neither, and
  // RegisterDocumentMethods has no method for them.
  bool willSave = false;
  bool willSaveWaitUntil = false;
  // Unset in the helper's reply, which therefore does not ask for save notifications.
  std::optional<SaveOptions> save;
  static auto Fields() {
    return std::make_tuple(Field("openClose", &TextDocumentSyncOptions::openClose).OmitEmpty(),
                           Field("change", &TextDocumentSyncOptions::change).OmitEmpty(),
                           Field("willSave", &TextDocumentSyncOptions::willSave).OmitEmpty(),
                           Field("willSaveWaitUntil", &TextDocumentSyncOptions::willSaveWaitUntil).OmitEmpty(),
                           Field("save", &TextDocumentSyncOptions::save).OmitEmpty());
  }
};

// "changeNotifications": a registration id, or a boolean; left out when false.
struct Or_WorkspaceFoldersServerCapabilities_changeNotifications : Or<std::string, bool> {
  static constexpr const char* kTypeName = "protocol.Or_WorkspaceFoldersServerCapabilities_changeNotifications";
  using Or::Or;
  // Replaces the inherited test so that a false counts as empty too. An unset union is empty
  // through Or::IsEmpty; with false, b is not null and *b is false, so the result is true; with
  // true, that second part does not apply. With a string, b is null and the answer rests on
  // Or::IsEmpty alone.
  bool IsEmpty() const {
    const bool* b = Get<bool>();
    return Or::IsEmpty() || (b != nullptr && !*b);
  }
};

struct WorkspaceFoldersServerCapabilities {
  static constexpr const char* kTypeName = "protocol.WorkspaceFoldersServerCapabilities";
  bool supported = false;
  // Held without an optional, because an unset union already stands for no value. The helper uses
  // the string form, which serves as an id for unregistering from the change notifications later.
  Or_WorkspaceFoldersServerCapabilities_changeNotifications changeNotifications;
  static auto Fields() {
    return std::make_tuple(
        Field("supported", &WorkspaceFoldersServerCapabilities::supported).OmitEmpty(),
        Field("changeNotifications", &WorkspaceFoldersServerCapabilities::changeNotifications).OmitEmpty());
  }
};

struct FileOperationPatternOptions {
  static constexpr const char* kTypeName = "protocol.FileOperationPatternOptions";
  // Upper and lower case are told apart unless this is true. EveryFile sets it.
  bool ignoreCase = false;
  static auto Fields() {
    return std::make_tuple(Field("ignoreCase", &FileOperationPatternOptions::ignoreCase).OmitEmpty());
  }
};

struct FileOperationPattern {
  static constexpr const char* kTypeName = "protocol.FileOperationPattern";
  // In the protocol's globs "*" stays within one path segment while "**" spans folder levels,
  // which is why EveryFile uses the latter.
  std::string glob;
  // Unset means that files and folders both match; EveryFile leaves it so. Optional also keeps an
  // unset value apart from an empty text.
  std::optional<std::string> matches;  // FileOperationPatternKind: "file" or "folder"
  std::optional<FileOperationPatternOptions> options;
  static auto Fields() {
    return std::make_tuple(Field("glob", &FileOperationPattern::glob),
                           Field("matches", &FileOperationPattern::matches).OmitEmpty(),
                           Field("options", &FileOperationPattern::options).OmitEmpty());
  }
};

struct FileOperationFilter {
  static constexpr const char* kTypeName = "protocol.FileOperationFilter";
  // An empty scheme is left out and puts no limit on the URI. EveryFile sets "file", so operations
  // on resources under other schemes are not asked for.
  std::string scheme;
  FileOperationPattern pattern;
  static auto Fields() {
    return std::make_tuple(Field("scheme", &FileOperationFilter::scheme).OmitEmpty(),
                           Field("pattern", &FileOperationFilter::pattern));
  }
};

struct FileOperationRegistrationOptions {
  static constexpr const char* kTypeName = "protocol.FileOperationRegistrationOptions";
  // Required by the protocol, so the key stays even with an empty list. EveryFile supplies one
  // filter.
  std::vector<FileOperationFilter> filters;
  static auto Fields() { return std::make_tuple(Field("filters", &FileOperationRegistrationOptions::filters)); }
};

// The will members ask for a request before the operation, the did members for a notification
// after it. An unset member means that the message is not asked for, so each one that is set needs
// its method in RegisterDocumentMethods: didCreateFiles, didRenameFiles, didDeleteFiles and
// willDeleteFiles match the four members the helper fills.
struct FileOperationOptions {
  static constexpr const char* kTypeName = "protocol.FileOperationOptions";
  std::optional<FileOperationRegistrationOptions> didCreate;
  // Unset by the helper, as is willRename, and neither has a method registered in methods.cpp.
  std::optional<FileOperationRegistrationOptions> willCreate;
  std::optional<FileOperationRegistrationOptions> didRename;
  std::optional<FileOperationRegistrationOptions> willRename;
  std::optional<FileOperationRegistrationOptions> didDelete;
  // The handler answers null, which tells the client to go ahead with the deletion without extra
  // edits from the server.
  std::optional<FileOperationRegistrationOptions> willDelete;
  static auto Fields() {
    return std::make_tuple(Field("didCreate", &FileOperationOptions::didCreate).OmitEmpty(),
                           Field("willCreate", &FileOperationOptions::willCreate).OmitEmpty(),
                           Field("didRename", &FileOperationOptions::didRename).OmitEmpty(),
                           Field("willRename", &FileOperationOptions::willRename).OmitEmpty(),
                           Field("didDelete", &FileOperationOptions::didDelete).OmitEmpty(),
                           Field("willDelete", &FileOperationOptions::willDelete).OmitEmpty());
  }
};

// Groups what concerns folders and files as opposed to open documents. Both parts are optional,
// and the helper fills both.
struct WorkspaceOptions {
  static constexpr const char* kTypeName = "protocol.WorkspaceOptions";
  std::optional<WorkspaceFoldersServerCapabilities> workspaceFolders;
  std::optional<FileOperationOptions> fileOperations;
  static auto Fields() {
    return std::make_tuple(Field("workspaceFolders", &WorkspaceOptions::workspaceFolders).OmitEmpty(),
                           Field("fileOperations", &WorkspaceOptions::fileOperations).OmitEmpty());
  }
};

// ---------------------------------------------------------------- server capabilities

#define QUILLMAR_LSP_UNION(Name, ...)                           \
  struct Name : Or<__VA_ARGS__> {                               \
    static constexpr const char* kTypeName = "protocol." #Name; \
    using Or::Or;                                               \
  }

// The first macro argument becomes the struct's name and, with "protocol." in front, its
// kTypeName, for example "protocol.Or_ServerCapabilities_hoverProvider". The remaining arguments
// are the alternatives of the union.
QUILLMAR_LSP_UNION(Or_ServerCapabilities_callHierarchyProvider, CallHierarchyOptions, CallHierarchyRegistrationOptions,
                   bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_colorProvider, DocumentColorOptions, DocumentColorRegistrationOptions, bool);
// Shows the full set of forms. The bool is the short one: true announces the feature without
// settings. The options form adds settings, and the registration form adds a document selector and
// an id to those.
QUILLMAR_LSP_UNION(Or_ServerCapabilities_declarationProvider, DeclarationOptions, DeclarationRegistrationOptions, bool);
// Two forms suffice here, as there is no registration type for definitions.
QUILLMAR_LSP_UNION(Or_ServerCapabilities_definitionProvider, DefinitionOptions, bool);
// Has no bool: the protocol requires interFileDependencies and workspaceDiagnostics for this
// feature, and a bare true could not give them.
QUILLMAR_LSP_UNION(Or_ServerCapabilities_diagnosticProvider, DiagnosticOptions, DiagnosticRegistrationOptions);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_documentFormattingProvider, DocumentFormattingOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_documentHighlightProvider, DocumentHighlightOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_documentRangeFormattingProvider, DocumentRangeFormattingOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_documentSymbolProvider, DocumentSymbolOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_foldingRangeProvider, FoldingRangeOptions, FoldingRangeRegistrationOptions,
                   bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_hoverProvider, HoverOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_implementationProvider, ImplementationOptions,
                   ImplementationRegistrationOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_inlineCompletionProvider, InlineCompletionOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_inlineValueProvider, InlineValueOptions, InlineValueRegistrationOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_linkedEditingRangeProvider, LinkedEditingRangeOptions,
                   LinkedEditingRangeRegistrationOptions, bool);
// The registration form adds just a document selector here, because MonikerRegistrationOptions has
// no id.
QUILLMAR_LSP_UNION(Or_ServerCapabilities_monikerProvider, MonikerOptions, MonikerRegistrationOptions, bool);
// Has no bool either, since a notebookSelector has to be given in both forms.
QUILLMAR_LSP_UNION(Or_ServerCapabilities_notebookDocumentSync, NotebookDocumentSyncOptions,
                   NotebookDocumentSyncRegistrationOptions);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_referencesProvider, ReferenceOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_selectionRangeProvider, SelectionRangeOptions,
                   SelectionRangeRegistrationOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_typeDefinitionProvider, TypeDefinitionOptions,
                   TypeDefinitionRegistrationOptions, bool);
QUILLMAR_LSP_UNION(Or_ServerCapabilities_typeHierarchyProvider, TypeHierarchyOptions, TypeHierarchyRegistrationOptions,
                   bool);
// The options form is needed to announce resolveProvider; a bare true offers the symbol search
// without it.
QUILLMAR_LSP_UNION(Or_ServerCapabilities_workspaceSymbolProvider, WorkspaceSymbolOptions, bool);

#undef QUILLMAR_LSP_UNION

// Every member is optional and left out when absent. The members that the
// protocol allows in several shapes without a union here hold any JSON value.
struct ServerCapabilities {
  static constexpr const char* kTypeName = "protocol.ServerCapabilities";
  // Unset by the helper. The protocol then assumes UTF-16, which is how Mapper counts columns;
  // announcing another encoding would mean changing PositionOffset as well.
  std::optional<std::string> positionEncoding;  // PositionEncodingKind
  // The protocol allows an options object or a bare TextDocumentSyncKind number here.
  // HelperServerCapabilities stores TextDocumentSyncOptions converted by core::ToJson, so code
  // that reads this member sees JSON and not the typed record.
  Json textDocumentSync;
  std::optional<Or_ServerCapabilities_notebookDocumentSync> notebookDocumentSync;
  std::optional<CompletionOptions> completionProvider;
  // An optional around a union gives three cases: unset, a bool or an options object. Unset means
  // that the feature is not offered, and the same holds for the other providers of this form.
  std::optional<Or_ServerCapabilities_hoverProvider> hoverProvider;
  std::optional<SignatureHelpOptions> signatureHelpProvider;
  std::optional<Or_ServerCapabilities_declarationProvider> declarationProvider;
  std::optional<Or_ServerCapabilities_definitionProvider> definitionProvider;
  std::optional<Or_ServerCapabilities_typeDefinitionProvider> typeDefinitionProvider;
  std::optional<Or_ServerCapabilities_implementationProvider> implementationProvider;
  std::optional<Or_ServerCapabilities_referencesProvider> referencesProvider;
  std::optional<Or_ServerCapabilities_documentHighlightProvider> documentHighlightProvider;
  std::optional<Or_ServerCapabilities_documentSymbolProvider> documentSymbolProvider;
  // Has no union in this header; the protocol allows a bool or an options object. Whoever fills it
  // has to produce the right JSON shape, as the type does not check it.
  Json codeActionProvider;
  std::optional<CodeLensOptions> codeLensProvider;
  std::optional<DocumentLinkOptions> documentLinkProvider;
  std::optional<Or_ServerCapabilities_colorProvider> colorProvider;
  std::optional<Or_ServerCapabilities_workspaceSymbolProvider> workspaceSymbolProvider;
  std::optional<Or_ServerCapabilities_documentFormattingProvider> documentFormattingProvider;
  std::optional<Or_ServerCapabilities_documentRangeFormattingProvider> documentRangeFormattingProvider;
  // An options record without a bool form, because at least one trigger character has to be named.
  std::optional<DocumentOnTypeFormattingOptions> documentOnTypeFormattingProvider;
  // Also a bool or an options object in the protocol, held as JSON without a check of its shape.
  Json renameProvider;
  std::optional<Or_ServerCapabilities_foldingRangeProvider> foldingRangeProvider;
  std::optional<Or_ServerCapabilities_selectionRangeProvider> selectionRangeProvider;
  std::optional<ExecuteCommandOptions> executeCommandProvider;
  std::optional<Or_ServerCapabilities_callHierarchyProvider> callHierarchyProvider;
  std::optional<Or_ServerCapabilities_linkedEditingRangeProvider> linkedEditingRangeProvider;
  // No record for semantic token options is declared in this header, so they would have to be
  // given as ready JSON.
  Json semanticTokensProvider;
  std::optional<Or_ServerCapabilities_monikerProvider> monikerProvider;
  std::optional<Or_ServerCapabilities_typeHierarchyProvider> typeHierarchyProvider;
  std::optional<Or_ServerCapabilities_inlineValueProvider> inlineValueProvider;
  Json inlayHintProvider;
  std::optional<Or_ServerCapabilities_diagnosticProvider> diagnosticProvider;
  std::optional<Or_ServerCapabilities_inlineCompletionProvider> inlineCompletionProvider;
  // Together with textDocumentSync this is what HelperServerCapabilities fills; the other members
  // stay unset in its result.
  std::optional<WorkspaceOptions> workspace;
  // Open to content the protocol does not define, so no record could describe it.
  Json experimental;

  // Repeats the members above in their order, with one Field for each; a member added above but
  // not here would be held in memory without being part of the JSON. OmitEmpty on each of them
  // keeps the reply to what was set, for the helper textDocumentSync and workspace.
  static auto Fields() {
    using S = ServerCapabilities;
    return std::make_tuple(Field("positionEncoding", &S::positionEncoding).OmitEmpty(),
                           Field("textDocumentSync", &S::textDocumentSync).OmitEmpty(),
                           Field("notebookDocumentSync", &S::notebookDocumentSync).OmitEmpty(),
                           Field("completionProvider", &S::completionProvider).OmitEmpty(),
                           Field("hoverProvider", &S::hoverProvider).OmitEmpty(),
                           Field("signatureHelpProvider", &S::signatureHelpProvider).OmitEmpty(),
                           Field("declarationProvider", &S::declarationProvider).OmitEmpty(),
                           Field("definitionProvider", &S::definitionProvider).OmitEmpty(),
                           Field("typeDefinitionProvider", &S::typeDefinitionProvider).OmitEmpty(),
                           Field("implementationProvider", &S::implementationProvider).OmitEmpty(),
                           Field("referencesProvider", &S::referencesProvider).OmitEmpty(),
                           Field("documentHighlightProvider", &S::documentHighlightProvider).OmitEmpty(),
                           Field("documentSymbolProvider", &S::documentSymbolProvider).OmitEmpty(),
                           Field("codeActionProvider", &S::codeActionProvider).OmitEmpty(),
                           Field("codeLensProvider", &S::codeLensProvider).OmitEmpty(),
                           Field("documentLinkProvider", &S::documentLinkProvider).OmitEmpty(),
                           Field("colorProvider", &S::colorProvider).OmitEmpty(),
                           Field("workspaceSymbolProvider", &S::workspaceSymbolProvider).OmitEmpty(),
                           Field("documentFormattingProvider", &S::documentFormattingProvider).OmitEmpty(),
                           Field("documentRangeFormattingProvider", &S::documentRangeFormattingProvider).OmitEmpty(),
                           Field("documentOnTypeFormattingProvider", &S::documentOnTypeFormattingProvider).OmitEmpty(),
                           Field("renameProvider", &S::renameProvider).OmitEmpty(),
                           Field("foldingRangeProvider", &S::foldingRangeProvider).OmitEmpty(),
                           Field("selectionRangeProvider", &S::selectionRangeProvider).OmitEmpty(),
                           Field("executeCommandProvider", &S::executeCommandProvider).OmitEmpty(),
                           Field("callHierarchyProvider", &S::callHierarchyProvider).OmitEmpty(),
                           Field("linkedEditingRangeProvider", &S::linkedEditingRangeProvider).OmitEmpty(),
                           Field("semanticTokensProvider", &S::semanticTokensProvider).OmitEmpty(),
                           Field("monikerProvider", &S::monikerProvider).OmitEmpty(),
                           Field("typeHierarchyProvider", &S::typeHierarchyProvider).OmitEmpty(),
                           Field("inlineValueProvider", &S::inlineValueProvider).OmitEmpty(),
                           Field("inlayHintProvider", &S::inlayHintProvider).OmitEmpty(),
                           Field("diagnosticProvider", &S::diagnosticProvider).OmitEmpty(),
                           Field("inlineCompletionProvider", &S::inlineCompletionProvider).OmitEmpty(),
                           Field("workspace", &S::workspace).OmitEmpty(),
                           Field("experimental", &S::experimental).OmitEmpty());
  }
};

// name is required and keeps its key; version is left out when empty, so a build without a version
// text still gives a valid reply.
struct ServerInfo {
  static constexpr const char* kTypeName = "protocol.ServerInfo";
  std::string name;
  std::string version;
  static auto Fields() {
    return std::make_tuple(Field("name", &ServerInfo::name), Field("version", &ServerInfo::version).OmitEmpty());
  }
};

struct InitializeResult {
  static constexpr const char* kTypeName = "protocol.InitializeResult";
  // Required by the protocol, hence neither optional nor OmitEmpty: a server that offers nothing
  // still sends the key.
  ServerCapabilities capabilities;
  // Optional in the protocol. HelperInitializeResult fills it, whatever version text it is given.
  std::optional<ServerInfo> serverInfo;
  static auto Fields() {
    return std::make_tuple(Field("capabilities", &InitializeResult::capabilities),
                           Field("serverInfo", &InitializeResult::serverInfo).OmitEmpty());
  }
};

// The capabilities the helper announces: open/close and incremental text
// synchronisation, workspace folders with change notifications, and file
// operation events (create, rename, delete, will-delete) for every file.
ServerCapabilities HelperServerCapabilities();
// The reply to "initialize": HelperServerCapabilities and the server
// information "quillmar Helper" with the given version text.
InitializeResult HelperInitializeResult(std::string version);
// HelperInitializeResult as the JSON the app reads.
Json HelperInitializeReply(std::string version);

}  // namespace quillmar::lsp

// The records of the document methods and of the initialize reply are
// compiled once, in lsp/methods.cpp.
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DidOpenTextDocumentParams);
// The instantiation that goes with each line of this list is in protocol.cpp. A new record with
// out-of-line code needs a line in both places.
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DidChangeTextDocumentParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DidCloseTextDocumentParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DidChangeWorkspaceFoldersParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DidChangeWatchedFilesParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::InitializeResult);
// The records nested in the params are listed as well as the params themselves: TextDocumentItem,
// for one, is the content of DidOpenTextDocumentParams.
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TextDocumentIdentifier);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::VersionedTextDocumentIdentifier);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TextDocumentItem);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TextDocumentContentChangePartial);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::WorkspaceFolder);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::WorkspaceFoldersChangeEvent);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileEvent);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::ShowMessageParams);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::CodeDescription);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DiagnosticRelatedInformation);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::Diagnostic);
// For the filters, the member records have lines here while the Or_ unions that combine them do
// not.
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TextDocumentFilterLanguage);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TextDocumentFilterScheme);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TextDocumentFilterPattern);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookDocumentFilterNotebookType);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookDocumentFilterScheme);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookDocumentFilterPattern);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookCellTextDocumentFilter);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookCellLanguage);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookDocumentFilterWithCells);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookDocumentFilterWithNotebook);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::WorkDoneProgressOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TextDocumentRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::StaticRegistrationOptions);
// The types made by the options macros are listed one by one, since those macros define the struct
// and nothing more.
QUILLMAR_EXTERN_RECORD(quillmar::lsp::HoverOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DeclarationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DeclarationRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DefinitionOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TypeDefinitionOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TypeDefinitionRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::ImplementationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::ImplementationRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::ReferenceOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DocumentHighlightOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DocumentColorOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DocumentColorRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DocumentFormattingOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DocumentRangeFormattingOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FoldingRangeOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FoldingRangeRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::SelectionRangeOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::SelectionRangeRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::CallHierarchyOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::CallHierarchyRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::LinkedEditingRangeOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::LinkedEditingRangeRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::MonikerOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TypeHierarchyOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TypeHierarchyRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::InlineValueOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::InlineValueRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::InlineCompletionOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::MonikerRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DocumentSymbolOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::WorkspaceSymbolOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DiagnosticOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DiagnosticRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookDocumentSyncOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::NotebookDocumentSyncRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::ServerCompletionItemOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::CompletionOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::SignatureHelpOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::CodeLensOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DocumentLinkOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::DocumentOnTypeFormattingOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::ExecuteCommandOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::SaveOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::TextDocumentSyncOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::WorkspaceFoldersServerCapabilities);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileOperationPatternOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileOperationPattern);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileOperationFilter);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileOperationRegistrationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::FileOperationOptions);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::WorkspaceOptions);
// The largest record by its number of fields. The unions and option records it refers to are
// complete by this point, since this list comes after the definitions.
QUILLMAR_EXTERN_RECORD(quillmar::lsp::ServerCapabilities);
QUILLMAR_EXTERN_RECORD(quillmar::lsp::ServerInfo);
