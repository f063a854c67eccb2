/*
 * Reads LSP messages from JSON into typed records, writes them back, and compares the resulting
 * text. The union tests run tables of JSON through CheckUnion, which reports the variant that Held
 * finds or compares the failure text. The record tests go through core::FromJson and core::ToJson
 * and compare dumps, so key order and left-out members count as well as values. Type names,
 * schemas and enum texts are checked the same way, against literal expectations. Failure texts are
 * compared whole, so rewording a message breaks these tests.
 */
#include "lsp/protocol.h"

#include <gtest/gtest.h>

#include "lsp/lsptypes.h"

using namespace quillmar;
using namespace quillmar::lsp;
using core::Json;

namespace {

// Which variant a union holds, by its name in failure texts ("" when empty).
template <class... Vs>
std::string Held(const Or<Vs...>& u) {
  // The fold below asks each variant of the pack in turn and overwrites name on a match, so an
  // empty union falls through with "". The casts to void give both arms of the conditional one
  // type.
  std::string name;
  ((u.template Holds<Vs>() ? (void)(name = VariantName<Vs>()) : (void)0), ...);
  return name;
}

// One table row. A null wantVariant selects the failure path, and an empty one means that the read
// succeeds but leaves the union empty, as JSON null does.
struct UnionCase {
  const char* json;
  const char* wantVariant;  // nullptr: the read fails with wantError
  const char* wantError;
};

// Reads each text into a fresh union. An ASSERT that fails returns from this helper alone, so the
// remaining rows are skipped while the calling test goes on to its next union.
template <class U>
void CheckUnion(const char* unionName, std::initializer_list<UnionCase> cases) {
  for (const auto& c : cases) {
    U u;
    auto s = core::FromJson(Json::parse(c.json), u);
    if (c.wantVariant == nullptr) {
      ASSERT_FALSE(s) << unionName << " " << c.json << " read as " << Held(u);
      // The bracketed list in the text follows the order of the union's variants, so reordering a
      // union changes the message too.
      EXPECT_EQ(s.error().text(), c.wantError) << unionName << " " << c.json;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a successful result.
    ASSERT_TRUE(s) << unionName << " " << c.json << ": " << s.error().text();
    EXPECT_EQ(Held(u), c.wantVariant) << unionName << " " << c.json;
    // Written back as the held variant's own JSON, without a wrapper.
    if (std::string(c.json) != "null") {
      // Only the JSON type is compared, since the text may differ: {"notebook":5,"language":"go"}
      // is read by the text filter, which does not keep the notebook key.
      EXPECT_EQ(core::ToJson(u).type(), Json::parse(c.json).type()) << c.json;
    }
  }
}

}  // namespace

// Variants are tried in the order the failure text lists them. A record accepts an object unless a
// key it knows has the wrong type, and missing keys do not count against it, so {} is already a
// HoverOptions. Arrays, numbers and texts fit neither a record nor bool.
TEST(LspUnion, ReadsTheFirstVariantThatFits) {
  CheckUnion<Or_ServerCapabilities_hoverProvider>(
      "hoverProvider",
      {
          {"{}", "HoverOptions", nullptr},
          {R"({"workDoneProgress":true,"other":1})", "HoverOptions", nullptr},
          {"true", "bool", nullptr},
          {"false", "bool", nullptr},
          {"null", "", nullptr},
          {R"("yes")", nullptr, "unmarshal failed to match one of [HoverOptions bool]"},
          {R"({"workDoneProgress":"yes"})", nullptr, "unmarshal failed to match one of [HoverOptions bool]"},
          {"[]", nullptr, "unmarshal failed to match one of [HoverOptions bool]"},
          {"1", nullptr, "unmarshal failed to match one of [HoverOptions bool]"},
      });
  // An object goes to the first record variant unless a known key has the wrong type.
  CheckUnion<Or_ServerCapabilities_declarationProvider>(
      "declarationProvider",
      {
          {R"({"documentSelector":[],"id":"x"})", "DeclarationOptions", nullptr},
          {R"({"workDoneProgress":3,"id":"x"})", nullptr,
           "unmarshal failed to match one of [DeclarationOptions DeclarationRegistrationOptions bool]"},
      });
  // A documentSelector of 5 does no harm here, because DiagnosticOptions comes first and does not
  // check that key. An identifier of 5 spoils both records. This union has no bool variant, so
  // true fails as well.
  CheckUnion<Or_ServerCapabilities_diagnosticProvider>(
      "diagnosticProvider", {
                                {R"({"interFileDependencies":true})", "DiagnosticOptions", nullptr},
                                {R"({"documentSelector":5})", "DiagnosticOptions", nullptr},
                                {R"({"identifier":5,"documentSelector":null})", nullptr,
                                 "unmarshal failed to match one of [DiagnosticOptions "
                                 "DiagnosticRegistrationOptions]"},
                                {"true", nullptr,
                                 "unmarshal failed to match one of [DiagnosticOptions "
                                 "DiagnosticRegistrationOptions]"},
                            });
  // An object with just a pattern still goes to the NotebookType record, the first in the list,
  // because its absent notebookType is no mismatch. The later records are reached only when the
  // first one refuses.
  CheckUnion<Or_NotebookDocumentFilter>(
      "NotebookDocumentFilter",
      {
          {R"({"pattern":"*.ipynb"})", "NotebookDocumentFilterNotebookType", nullptr},
          {R"({"notebookType":1})", nullptr,
           "unmarshal failed to match one of [NotebookDocumentFilterNotebookType NotebookDocumentFilterPattern "
           "NotebookDocumentFilterScheme]"},
      });
  // Nested unions: a text is the string variant, an object the filter union.
  CheckUnion<Or_NotebookCellTextDocumentFilter_notebook>(
      "notebook", {
                      {R"("jupyter")", "string", nullptr},
                      {R"({"scheme":"file"})", "NotebookDocumentFilter", nullptr},
                      {"true", nullptr, "unmarshal failed to match one of [NotebookDocumentFilter string]"},
                  });
  // A notebook key of the wrong shape sends the object on to the text filter,
  // which ignores the key it does not know.
  CheckUnion<Or_DocumentFilter>("DocumentFilter",
                                {
                                    {R"({"language":"go"})", "NotebookCellTextDocumentFilter", nullptr},
                                    {R"({"notebook":5,"language":"go"})", "TextDocumentFilter", nullptr},
                                    {R"({"notebook":5,"language":5})", nullptr,
                                     "unmarshal failed to match one of [NotebookCellTextDocumentFilter "
                                     "TextDocumentFilter]"},
                                });
  // Naming just a notebook is enough for the WithCells record, whose cells may be absent. Cells of
  // the wrong type are refused by both records.
  CheckUnion<Or_NotebookDocumentSyncOptions_notebookSelector_Elem>(
      "notebookSelector", {
                              {R"({"notebook":"x"})", "NotebookDocumentFilterWithCells", nullptr},
                              {R"({"cells":5})", nullptr,
                               "unmarshal failed to match one of [NotebookDocumentFilterWithCells "
                               "NotebookDocumentFilterWithNotebook]"},
                          });
}

// Two levels of choice are traced here: notebook 5 makes the outer union pass over the notebook
// filter, then the inner union takes its Language record although the input gives only a scheme.
TEST(LspUnion, NestedUnionKeepsItsVariant) {
  Or_DocumentFilter f;
  ASSERT_TRUE(core::FromJson(Json::parse(R"({"notebook":5,"scheme":"file"})"), f));
  const auto* text = f.Get<Or_TextDocumentFilter>();
  // Asserted rather than expected, since the next line dereferences the pointer.
  ASSERT_NE(text, nullptr);
  const auto* lang = text->Get<TextDocumentFilterLanguage>();
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(lang->scheme, "file");
  // The round trip is not lossless: notebook is gone because the text filter does not store it,
  // and language appears as "" because that record writes it even when it was not given.
  EXPECT_EQ(core::ToJson(f).dump(), R"({"language":"","scheme":"file"})");
}

TEST(LspUnion, AbsentAndNullMembers) {
  // A union member absent or null in the input stays absent and is left out.
  for (const char* in : {R"({})", R"({"hoverProvider":null})"}) {
    // A fresh record for each input, so that nothing left from the first read can hide a failure
    // in the second.
    ServerCapabilities caps;
    ASSERT_TRUE(core::FromJson(Json::parse(in), caps)) << in;
    EXPECT_FALSE(caps.hoverProvider.has_value()) << in;
    EXPECT_EQ(core::ToJson(caps).dump(), "{}") << in;
  }
  ServerCapabilities caps;
  ASSERT_TRUE(core::FromJson(Json::parse(R"({"hoverProvider":true,"definitionProvider":{}})"), caps));
  // hoverProvider before definitionProvider is not alphabetical, so this also pins that a dump
  // keeps the order in which keys were added. The {} stays a record with nothing set, and is not
  // dropped as if absent.
  EXPECT_EQ(core::ToJson(caps).dump(), R"({"hoverProvider":true,"definitionProvider":{}})");
  // caps still holds values from the read above, and a failed read promises nothing about them
  // here: just the error is examined.
  auto bad = core::FromJson(Json::parse(R"({"referencesProvider":"x"})"), caps);
  ASSERT_FALSE(bad);
  // The union's text arrives bare, without the record and field name that other decoding failures
  // carry.
  EXPECT_EQ(bad.error().text(), "unmarshal failed to match one of [ReferenceOptions bool]");
  // A union held by value writes null when empty.
  EXPECT_EQ(core::ToJson(NotebookCellTextDocumentFilter{}).dump(), R"({"notebook":null})");
}

// Compares the whole initialize answer, so a capability added or removed in HelperInitializeResult
// must be mirrored here.
TEST(LspCapabilities, HelperInitializeResult) {
  // One registration shared by four file operations. willCreate and willRename do not appear in
  // the expected text, so announcing them would fail the test.
  const char* filter = R"({"filters":[{"scheme":"file","pattern":{"glob":"**","options":{"ignoreCase":true}}}]})";
  // The "}}}," after the last filter closes fileOperations, workspace and capabilities, which
  // leaves serverInfo beside capabilities. The first piece is a std::string because two literals
  // cannot be joined with +.
  Json want = Json::parse(std::string(R"({"capabilities":{)") + R"("textDocumentSync":{"openClose":true,"change":2},)" +
                          R"("workspace":{"workspaceFolders":{"supported":true,)" +
                          R"("changeNotifications":"workspaceFolders/changeNotifications"},)" +
                          R"("fileOperations":{"didCreate":)" + filter + R"(,"didRename":)" + filter +
                          R"(,"didDelete":)" + filter + R"(,"willDelete":)" + filter + "}}}," +
                          R"("serverInfo":{"name":"quillmar Helper","version":"1.2.3"}})");
  EXPECT_EQ(core::ToJson(HelperInitializeResult("1.2.3")).dump(), want.dump());

  // Without a version the server information is the name alone.
  EXPECT_EQ(core::ToJson(HelperInitializeResult("")).at("serverInfo").dump(), R"({"name":"quillmar Helper"})");
}

// False flags, empty texts, zero kinds and unset members are left out, but some members are
// written even when empty: filters as [], the message type as 0 and message as "". A save that is
// set to an empty record is written as {}, unlike an unset one. A changeNotifications union
// holding false is dropped like a plain false.
TEST(LspCapabilities, OptionsLeftOutWhenEmpty) {
  struct {
    const char* name;
    // Converted while the table is built, so the loop below does nothing but compare texts.
    Json got;
    const char* want;
  } cases[] = {
      {"sync options", core::ToJson(TextDocumentSyncOptions{}), "{}"},
      {"sync save",
       core::ToJson(TextDocumentSyncOptions{false, TextDocumentSyncKind::Full, true, false, SaveOptions{}}),
       R"({"change":1,"willSave":true,"save":{}})"},
      {"folders false",
       core::ToJson(
           WorkspaceFoldersServerCapabilities{false, Or_WorkspaceFoldersServerCapabilities_changeNotifications(false)}),
       "{}"},
      {"folders true",
       core::ToJson(
           WorkspaceFoldersServerCapabilities{true, Or_WorkspaceFoldersServerCapabilities_changeNotifications(true)}),
       R"({"supported":true,"changeNotifications":true})"},
      {"file operation pattern", core::ToJson(FileOperationFilter{"", FileOperationPattern{"*.go", "file", {}}}),
       R"({"pattern":{"glob":"*.go","matches":"file"}})"},
      {"file operation options", core::ToJson(FileOperationOptions{}), "{}"},
      {"registration options", core::ToJson(FileOperationRegistrationOptions{}), R"({"filters":[]})"},
      {"workspace options", core::ToJson(WorkspaceOptions{}), "{}"},
      {"show message", core::ToJson(ShowMessageParams{}), R"({"type":0,"message":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

TEST(LspRecords, Diagnostic) {
  Diagnostic d;
  d.range = {{1, 2}, {1, 5}};
  d.message = "m";
  EXPECT_EQ(core::ToJson(d).dump(), R"({"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":5}},)"
                                    R"("message":"m"})");
  // Sets the optional keys that the dump above left out, in the order in which the record writes
  // them. A key that the record lost or moved would show up as a different dump.
  const char* full =
      R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"severity":2,"code":"E1",)"
      R"("codeDescription":{"href":"https://x"},"source":"vet","message":"m","tags":[1,2],)"
      R"("relatedInformation":[{"location":{"uri":"file:///a","range":{"start":{"line":0,"character":0},)"
      R"("end":{"line":0,"character":0}}},"message":"r"}],"data":{"k":[1,"x"]}})";
  Diagnostic back;
  ASSERT_TRUE(core::FromJson(Json::parse(full), back));
  EXPECT_EQ(core::ToJson(back).dump(), Json::parse(full).dump());
  // The second tag is 2, which has no name of its own in Format and so comes out as the type name
  // with the number.
  EXPECT_EQ(Format(back.tags.at(1)), "DiagnosticTag(2)");

  Diagnostic numeric;
  ASSERT_TRUE(core::FromJson(Json::parse(R"({"code":42})"), numeric));
  // The number 42 is held as int32, while "E1" above was a string. The optional is tested first
  // because Holds needs a union to ask. The range and message missing from this input are no
  // error.
  ASSERT_TRUE(numeric.code && numeric.code->Holds<int32_t>());
  EXPECT_EQ(*numeric.code->Get<int32_t>(), 42);
  auto bad = core::FromJson(Json::parse(R"({"code":true})"), numeric);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unmarshal failed to match one of [int32 string]");
}

TEST(LspRecords, DocumentSynchronisationParams) {
  DidChangeTextDocumentParams p;
  ASSERT_TRUE(
      core::FromJson(Json::parse(R"({"textDocument":{"uri":"file:///a","version":7},"contentChanges":[)"
                                 R"({"text":"all"},)"
                                 R"({"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":3}},)"
                                 R"("rangeLength":1,"text":"x"}]})"),
                     p));
  EXPECT_EQ(p.textDocument.version, 7);
  ASSERT_EQ(p.contentChanges.size(), 2u);
  // An unset range marks a change that replaces the whole text. It must stay distinct from a range
  // of zeros, which would be an insertion at the start.
  EXPECT_FALSE(p.contentChanges[0].range.has_value());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(p.contentChanges[1].range, (Range{{1, 2}, {1, 3}}));
  EXPECT_EQ(p.contentChanges[1].rangeLength, 1u);

  DidChangeWatchedFilesParams w;
  ASSERT_TRUE(
      core::FromJson(Json::parse(R"({"changes":[{"uri":"file:///a","type":3},{"uri":"file:///b","type":9}]})"), w));
  EXPECT_EQ(Format(w.changes[0].type), "Deleted");
  // An unknown number is accepted on reading and kept, so 9 survives to be formatted.
  EXPECT_EQ(Format(w.changes[1].type), "FileChangeType(9)");

  // The path in a failure starts with the innermost record's name and then gives the JSON keys
  // from the outside in, without the array index: TextDocumentContentChangePartial, then
  // contentChanges.rangeLength.
  struct {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"contentChanges":{}})",
       "json: cannot unmarshal object into Go struct field DidChangeTextDocumentParams.contentChanges of type "
       "[]protocol.TextDocumentContentChangePartial"},
      {R"({"contentChanges":[{"rangeLength":-1}]})",
       "json: cannot unmarshal number -1 into Go struct field TextDocumentContentChangePartial.contentChanges."
       "rangeLength of type uint32"},
  };
  for (const auto& c : bad) {
    DidChangeTextDocumentParams q;
    auto s = core::FromJson(Json::parse(c.json), q);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().text(), c.want);
  }
}

TEST(LspRecords, TypeNamesAndSchemas) {
  // Decoding failures name the params records by their protocol packages.
  EXPECT_EQ(core::TypeNameOf<DidOpenTextDocumentParams>(), "protocol.DidOpenTextDocumentParams");
  EXPECT_EQ(core::TypeNameOf<DidChangeWorkspaceFoldersParams>(), "protocol.DidChangeWorkspaceFoldersParams");
  EXPECT_EQ(core::TypeNameOf<CreateFilesParams>(), "lsptypes.CreateFilesParams");
  EXPECT_EQ(core::TypeNameOf<RenameFilesParams>(), "lsptypes.RenameFilesParams");

  // One registry gathers the schemas of four records. The nested records they reach are registered
  // too, which is how FileRename and ServerCapabilities can be looked up below without being
  // requested.
  core::SchemaRegistry reg;
  core::SchemaOf<DidChangeTextDocumentParams>(reg);
  core::SchemaOf<RenameFilesParams>(reg);
  core::SchemaOf<InitializeResult>(reg);
  core::SchemaOf<Diagnostic>(reg);
  // Errors from the four calls are checked once, before at() is used on components that a failure
  // might have left out.
  ASSERT_TRUE(reg.err().ok()) << reg.err().text();
  const Json& change = reg.components().at("TextDocumentContentChangePartial");
  EXPECT_EQ(change.at("required"), Json::parse(R"(["text"])"));
  // Arrays compare in order, so version has to come before uri.
  EXPECT_EQ(reg.components().at("VersionedTextDocumentIdentifier").at("required"), Json::parse(R"(["version","uri"])"));
  EXPECT_EQ(reg.components().at("FileRename").at("properties").at("oldUri"), Json::parse(R"({"type":"string"})"));
  // A union member is any of its variants, or null.
  EXPECT_EQ(reg.components().at("ServerCapabilities").at("properties").at("hoverProvider").dump(),
            R"({"anyOf":[{"anyOf":[{"$ref":"#/components/schemas/HoverOptions"},{"type":"boolean"}]},)"
            R"({"type":"null"}]})");
  // A record whose members are all optional has no required key, rather than an empty list.
  EXPECT_FALSE(reg.components().at("ServerCapabilities").contains("required"));
}

// Format gives a known value its name and falls back to the type name with the number. Zero is
// usually unknown, but for TextDocumentSyncKind it is None. The largest case, 4294967295, shows
// that the number is printed unsigned.
TEST(LspEnums, TextForms) {
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {Format(MessageType::Info), "Info"},
      {Format(MessageType{0}), "MessageType(0)"},
      {Format(MessageType{5}), "MessageType(5)"},
      {Format(DiagnosticTag::Unnecessary), "Unnecessary"},
      {Format(DiagnosticTag{2}), "DiagnosticTag(2)"},
      {Format(TextDocumentSyncKind::None), "None"},
      {Format(TextDocumentSyncKind::Incremental), "Incremental"},
      {Format(TextDocumentSyncKind{3}), "TextDocumentSyncKind(3)"},
      {Format(FileChangeType::Created), "Created"},
      {Format(FileChangeType{0}), "FileChangeType(0)"},
      {Format(DiagnosticSeverity::Hint), "Hint"},
      {Format(DiagnosticSeverity{4294967295u}), "DiagnosticSeverity(4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The names are for display only: in JSON the type must be a number, so the text "Info" is
  // refused.
  ShowMessageParams p;
  auto s = core::FromJson(Json::parse(R"({"type":"Info"})"), p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "json: cannot unmarshal string into Go struct field ShowMessageParams.type of type protocol.MessageType");
}
