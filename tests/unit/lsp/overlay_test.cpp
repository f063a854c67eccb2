/*
 * Checks the editor's side of file reading: splicing edits into a text, and an OverlayFS whose
 * open documents hide what is on disk. The overlay tests feed open, change and close modifications
 * to ApplyModifications, then look at the result through Get, which exposes the stored overlay,
 * and through ReadFile, which falls back to the disk once a document is closed. Order matters
 * there, since a change or a close fails unless an open came before it.
 */
#include "lsp/overlay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/file_kinds.h"

using namespace quillmar;
using namespace quillmar::lsp;
namespace fs = std::filesystem;

// Offsets refer to the original text, whatever the order of the list: {4, 5, "E"} and {0, 1, "A"}
// turn "abcdef" into "AbcdEf". With equal starts the smaller end goes first, so the insertion {2,
// 2, "Y"} lands before the replacement {2, 4, "X"} and gives "abYXef". An edit may start where
// another ends, but not before that.
TEST(Apply, EditsInAnyOrderAndTheirFailures) {
  struct {
    const char* name;
    std::string text;
    std::vector<Edit> edits;
    std::string want;  // or the failure
    bool ok;
  } cases[] = {
      {"no edits", "abc", {}, "abc", true},
      {"replace the middle", "hello world", {{6, 11, "there"}}, "hello there", true},
      {"insert at the end", "abc", {{3, 3, "d"}}, "abcd", true},
      {"delete everything", "abc", {{0, 3, ""}}, "", true},
      {"out of order", "abcdef", {{4, 5, "E"}, {0, 1, "A"}}, "AbcdEf", true},
      {"equal starts, ordered by end", "abcdef", {{2, 4, "X"}, {2, 2, "Y"}}, "abYXef", true},
      {"touching edits", "abcdef", {{0, 2, "1"}, {2, 4, "2"}}, "12ef", true},
      {"end before start", "abc", {{2, 1, "x"}}, "diff has out-of-bounds edits", false},
      {"end past the text", "abc", {{1, 4, "x"}}, "diff has out-of-bounds edits", false},
      {"overlapping", "abcdef", {{0, 3, "x"}, {2, 4, "y"}}, "diff has overlapping edits", false},
  };
  for (const auto& c : cases) {
    auto got = Apply(c.text, c.edits);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST(Overlay, PrintedForms) {
  EXPECT_EQ(Hash::Of("abc").String(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The quote and the newline are escaped in the printed text, while the three-byte character is
  // kept as it is.
  EXPECT_EQ((Edit{1, 3, "a\"\n\xe2\x82\xac"}.String()), "{Start:1,End:3,New:\"a\\\"\\n\xe2\x82\xac\"}");
  struct {
    std::string languageId;
    std::string kind;
  } kinds[] = {{"go", "go"},
               {"go.mod", "go.mod"},
               {"go.sum", "go.sum"},
               {"tmpl", "tmpl"},
               {"gotmpl", "tmpl"},
               {"go.work", "go.work"},
               {"python", "internal error: unknown file kind 0"},
               {"Go", "internal error: unknown file kind 0"}};
  // Language ids are matched with their case, so "Go" is unknown although "go" is not. Two ids,
  // "tmpl" and "gotmpl", share one kind.
  for (const auto& k : kinds) EXPECT_EQ(ToString(KindForLanguage(k.languageId)), k.kind) << k.languageId;
  EXPECT_EQ(ToString(static_cast<Kind>(9)), "internal error: unknown file kind 9");
  EXPECT_EQ(ToString(Action::Close), "Close");
  EXPECT_EQ(ToString(static_cast<Action>(0)), "Unknown");
  EXPECT_EQ(ToString(static_cast<Action>(7)), "Unknown");
}

namespace {

// The test framework builds a new fixture object for each test, so documents opened in one test
// are not open in the next.
class OverlayFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "overlay-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer, so the path is copied to root_
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  DocumentURI U(const std::string& rel) const { return URIFromPath(root_ + "/" + rel); }
  void Write(const std::string& rel, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content has been handed to
    // the file before a test goes on to open the document.
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  static Modification Open(const DocumentURI& u, const std::string& text, int32_t version = 1,
                           const std::string& lang = "go") {
    return {u, Action::Open, false, version, text, lang};
  }
  static Modification Change(const DocumentURI& u, const std::string& text, int32_t version) {
    // A change passes no language; the kind comes from the earlier open.
    return {u, Action::Change, false, version, text, ""};
  }
  static Modification Close(const DocumentURI& u) { return {u, Action::Close, false, 0, "", ""}; }
  // The prefix tells two failures apart: "error: " when ReadFile gives no handle, "failure: " when
  // it gives one whose content could not be read. A missing file is of the second sort.
  std::string Read(const DocumentURI& u) {
    auto h = ofs.ReadFile({}, u);
    if (!h) return "error: " + h.error().text();
    auto c = (*h)->Content();
    return c ? std::string(*c) : "failure: " + c.error().text();
  }

  std::string root_;
  OverlayFS ofs{std::make_shared<Cache>()};
};

}  // namespace

TEST_F(OverlayFSTest, OpenDocumentsShadowTheDisk) {
  Write("same.go", "package a\n");
  Write("differs.go", "on disk\n");
  // The files must be written before this call, because saved and fileInfo reflect the disk as it
  // was at the open.
  ASSERT_TRUE(ofs.ApplyModifications(
      {}, {Open(U("same.go"), "package a\n"), Open(U("differs.go"), "in editor\n"), Open(U("new.go"), "unsaved\n")}));

  struct {
    const char* rel;
    std::string text;
    bool saved;
    bool hasInfo;
  } cases[] = {
      {"same.go", "package a\n", true, true},
      {"differs.go", "in editor\n", false, true},
      {"new.go", "unsaved\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(U(c.rel)), c.text) << c.rel;
    auto o = ofs.Get(U(c.rel));
    ASSERT_TRUE(o) << c.rel;
    EXPECT_EQ(o->saved, c.saved) << c.rel;
    EXPECT_EQ(o->fileInfo.has_value(), c.hasInfo) << c.rel;
    EXPECT_EQ(o->hash, Hash::Of(c.text)) << c.rel;
  }
  // "package a\n" is 10 bytes long.
  EXPECT_EQ(ofs.Get(U("same.go"))->fileInfo->size, 10u);

  // The disk changes under an open document: reads still give the editor's text.
  fs::remove(root_ + "/same.go");
  EXPECT_EQ(Read(U("same.go")), "package a\n");
  // Closing drops the overlay, so the same URIs now show the disk: the old text for one, a failed
  // read for the file removed above.
  ASSERT_TRUE(ofs.ApplyModifications({}, {Close(U("same.go")), Close(U("differs.go"))}));
  EXPECT_EQ(Read(U("differs.go")), "on disk\n");
  EXPECT_EQ(Read(U("same.go")), "failure: stat " + root_ + "/same.go: no such file or directory");
}

TEST_F(OverlayFSTest, ChangesAndClosesNeedAnOpenDocument) {
  auto a = U("a.go");
  auto b = U("b.tmpl");
  // Modifications before the failing one stay applied; later ones are not made.
  auto s = ofs.ApplyModifications({}, {Open(a, "one"), Change(b, "two", 2), Open(b, "three")});
  // The change to b fails because the open of b comes after it in the list, and that open is then
  // never reached.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "updateOverlays: modifying unopened overlay " + b.str());
  EXPECT_FALSE(s.error().Is(ErrInternal()));
  EXPECT_TRUE(ofs.Get(a));
  EXPECT_FALSE(ofs.Get(b));

  s = ofs.ApplyModifications({}, {Close(b)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "updateOverlays: modifying unopened overlay " + b.str());

  // A change keeps the kind of the open and stores any version it is given.
  ASSERT_TRUE(ofs.ApplyModifications({}, {Open(b, "x", 5, "gotmpl"), Change(b, "y", 3)}));
  EXPECT_EQ(ofs.Get(b)->kind, Kind::Tmpl);
  // The version went from 5 down to 3: versions are stored without being required to grow.
  EXPECT_EQ(ofs.Get(b)->version, 3);
  EXPECT_EQ(ofs.Get(b)->content, "y");
  // A second open replaces text, version and kind.
  ASSERT_TRUE(ofs.ApplyModifications({}, {Open(b, "z", 1, "go.mod")}));
  EXPECT_EQ(ofs.Get(b)->kind, Kind::GoMod);
  EXPECT_EQ(ofs.Get(b)->version, 1);
  EXPECT_EQ(Read(b), "z");
}

TEST_F(OverlayFSTest, DocumentsAtAFIFOOrADeviceAreOpenedAtOnce) {
  testsupport::FileKinds k("overlay-kinds");
  // Whether the disk holds the editor's text is asked of every open, with
  // the overlay lock held: a read that waited for a writer or read a device
  // to its end would hold up every document.
  for (const std::string& path : {k.fifo, std::string(testsupport::FileKinds::kDevZero)}) {
    auto uri = URIFromPath(path);
    auto s = k.Answered(path.c_str(), [&] { return ofs.ApplyModifications({}, {Open(uri, "typed")}); });
    ASSERT_TRUE(s) << path << ": " << s.error().text();
    // Neither path is a regular file that could hold "typed", so the document counts as unsaved,
    // yet it is open and readable.
    EXPECT_FALSE(ofs.Get(uri)->saved) << path;
    EXPECT_EQ(Read(uri), "typed") << path;
  }
}
