/*
 * Drives the document and workspace messages of a real handler and checks the outcome from three
 * sides: the returned error or null result, the text and version held in the overlay, and the
 * calls made to a recording file search. The fixture builds a new handler on a temporary folder
 * for each test and installs the recorder before the test sends a message. Send goes through the
 * method table, while Change calls the document server directly so that the full error text can be
 * compared. Take empties the recorder, so a check sees just the calls made since the last Take.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/registry.h"
#include "handler/method_table.h"
#include "lsp/documents.h"

using namespace quillmar;
using namespace quillmar::api;
using namespace quillmar::handler;
using namespace std::chrono_literals;
using core::Json;
namespace fs = std::filesystem;

namespace {

// File search as the document layer sees it: every call is recorded with
// what the caller could see at that moment.
class RecordingSearch : public lsp::DocumentServer::FileSearchHooks {
 public:
  explicit RecordingSearch(QuillmarHandler& h) : h_(h) {}
  // The overlay is looked up during the call, so the suffix shows the order of steps. The tests
  // expect no suffix for a document opened for the first time: file search hears of the open
  // before the text is stored.
  void DidOpen(const lsp::DocumentURI& uri) override {
    Add("open " + uri.str() + (h_.documents().cachedFS().Get(uri) ? " (in overlay)" : ""));
  }
  // For an open document the suffix is expected here, because file search is told before the
  // overlay drops the text. It is missing when the document was not open.
  void DidClose(const lsp::DocumentURI& uri) override {
    Add("close " + uri.str() + (h_.documents().cachedFS().Get(uri) ? " (in overlay)" : ""));
  }
  void Invalidate() override {
    // Read the folders from another thread: this fails (rather than hangs)
    // when the caller still holds the central lock.
    auto folders = std::async(std::launch::async, [this] { return h_.GetWorkspaceFolders(); });
    if (folders.wait_for(2s) != std::future_status::ready) {
      Add("invalidate under the central lock");
      folders.wait();
      return;
    }
    // Joins the folder URIs in list order with single spaces; without folders the event reads
    // "invalidate []".
    std::string names;
    for (const auto& f : *folders.get()) names += (names.empty() ? "" : " ") + f.uri;
    Add("invalidate [" + names + "]");
  }
  // Hands over the events and leaves an empty list in one step under the lock, so no event is lost
  // or returned twice.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  // A plain reference: the recorder does not keep the handler alive. The fixture holds both.
  QuillmarHandler& h_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// googletest makes a new fixture object for each test, so the folder, handler, recorder and
// request ids do not carry over from one test to the next.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "documents-test-XXXXXX").string();
    // mkdtemp overwrites the six trailing X characters in place, so it needs a writable buffer;
    // tmpl then holds the real folder name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto built = New();
    // A fatal failure in SetUp makes googletest skip the test body, so h_ is not used when the
    // handler could not be built.
    ASSERT_TRUE(built) << built.error().text();
    h_ = *built;
    search_ = std::make_shared<RecordingSearch>(*h_);
    h_->documents().SetFileSearch(search_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  lsp::DocumentURI U(const std::string& rel) const { return lsp::URIFromPath(P(rel)); }
  // The temporary stream is closed at the end of the statement, so the content is in the file when
  // the method returns. Binary mode keeps the bytes as given.
  void Write(const std::string& rel, const std::string& content) const {
    std::ofstream(P(rel), std::ios::binary) << content;
  }

  // Sends one message through the method table as a request.
  rpc::Outcome Send(const std::string& method, const Json& params) {
    rpc::Request r;
    r.method = method;
    // Stays true even when params is null, so a null counts as params that were given, not as
    // params left out.
    r.hasParams = true;
    r.params = params;
    // Counts up from 1, which gives the requests of one test distinct ids.
    r.id = rpc::RequestID::Number(++nextId_);
    return h_->Handle(r);
  }
  // The assertion is fatal only for this helper: after a failure it returns and the calling test
  // goes on.
  void Open(const lsp::DocumentURI& uri, const std::string& text, int version = 1) {
    auto out =
        Send("textDocument/didOpen",
             {{"textDocument", {{"uri", uri.str()}, {"languageId", "go"}, {"version", version}, {"text", text}}}});
    ASSERT_FALSE(out.err) << out.err.text();
  }
  // The change's error as the serving operation returns it (before it is
  // turned into a wire error).
  core::Error Change(const lsp::DocumentURI& uri, int version, const Json& changes) {
    lsp::DidChangeTextDocumentParams p;
    auto s = core::FromJson(
        Json{{"textDocument", {{"uri", uri.str()}, {"version", version}}}, {"contentChanges", changes}}, p);
    EXPECT_TRUE(s) << s.error().text();
    auto out = h_->documents().TextDocumentDidChange({}, p);
    // Success gives an empty error, which tests as false; callers therefore write ASSERT_FALSE for
    // a change that must work.
    return out ? core::Error() : out.error();
  }
  // Folds a failure into the returned string, so that one string comparison covers both the text
  // and the error.
  std::string Read(const lsp::DocumentURI& uri) {
    auto t = h_->documents().ReadFile({}, uri);
    return t ? *t : "error: " + t.error().text();
  }

  // Builds one ranged change. Lines and columns count from 0 and the end is exclusive, so equal
  // start and end insert text and an empty text deletes the range.
  static Json Edit(int l1, int c1, int l2, int c2, const std::string& text) {
    return {{"range", {{"start", {{"line", l1}, {"character", c1}}}, {"end", {{"line", l2}, {"character", c2}}}}},
            {"text", text}};
  }

  std::string root_;
  std::shared_ptr<QuillmarHandler> h_;
  std::shared_ptr<RecordingSearch> search_;
  int nextId_ = 0;
};

}  // namespace

TEST_F(DocumentsTest, IncrementalChangesCountColumnsInUTF16) {
  auto uri = U("doc.go");
  // Differs from the text opened below, so that the read after closing shows which source was
  // used.
  Write("doc.go", "on disk\n");
  // Line 0: "héllo " is 6 units, the emoji 2 more; line 1 holds CJK and an
  // emoji: "日本 " is 3 units.
  Open(uri, "h\u00e9llo \U0001F600 w\u00f6rld\n\u65e5\u672c \U0001F389 end\n");
  struct {
    const char* name;
    Json changes;
    std::string want;
  } steps[] = {
      {"replace an astral character", Json::array({Edit(0, 6, 0, 8, "\U0001F642!")}),
       "h\u00e9llo \U0001F642! w\u00f6rld\n\u65e5\u672c \U0001F389 end\n"},
      {"the second change's range is read against the first's result",
       Json::array({Edit(1, 0, 1, 0, "X"), Edit(1, 4, 1, 6, "")}),
       "h\u00e9llo \U0001F642! w\u00f6rld\nX\u65e5\u672c  end\n"},
      {"a column between the halves of a pair means the character's start", Json::array({Edit(0, 7, 0, 7, "[")}),
       "h\u00e9llo [\U0001F642! w\u00f6rld\nX\u65e5\u672c  end\n"},
      {"the line after the last, column 0, is the end of the text", Json::array({Edit(3, 0, 3, 0, "tail")}),
       "h\u00e9llo [\U0001F642! w\u00f6rld\nX\u65e5\u672c  end\ntail"},
      {"delete across a line end", Json::array({Edit(0, 13, 1, 1, "")}),
       "h\u00e9llo [\U0001F642! w\u00f6\u65e5\u672c  end\ntail"},
      {"a single change without a range replaces everything, rangeLength or not",
       Json::array({{{"text", "\U0001F600"}, {"rangeLength", 3}}}), "\U0001F600"},
  };
  // Open stored version 1, so the first step sends 2 and the sixth sends 7.
  int version = 1;
  for (const auto& s : steps) {
    ++version;
    auto out = Send("textDocument/didChange",
                    {{"textDocument", {{"uri", uri.str()}, {"version", version}}}, {"contentChanges", s.changes}});
    ASSERT_FALSE(out.err) << s.name << ": " << out.err.text();
    EXPECT_TRUE(out.result.is_null()) << s.name;
    EXPECT_EQ(Read(uri), s.want) << s.name;
    EXPECT_EQ(h_->documents().cachedFS().Get(uri)->version, version) << s.name;
  }
  // Versions are stored as received, never compared.
  ASSERT_FALSE(Change(uri, 1, Json::array({{{"text", "older"}}})));
  // The loop had reached version 7, and the lower number replaces it.
  EXPECT_EQ(h_->documents().cachedFS().Get(uri)->version, 1);
  EXPECT_EQ(Read(uri), "older");

  // Closing falls back to the disk.
  ASSERT_FALSE(Send("textDocument/didClose", {{"textDocument", {{"uri", uri.str()}}}}).err);
  EXPECT_EQ(Read(uri), "on disk\n");
  // The changes in between leave no event: file search is told of the open and the close, not of
  // edits.
  EXPECT_EQ(search_->Take(), (std::vector<std::string>{"open " + uri.str(), "close " + uri.str() + " (in overlay)"}));
}

TEST_F(DocumentsTest, AFailedChangeLeavesTheOverlayAsItWas) {
  auto open = U("open.go");
  // Exists on disk but is never opened, unlike missing.go, which exists in neither place. The two
  // fail differently below.
  auto onDisk = U("disk.go");
  auto missing = U("missing.go");
  Write("disk.go", "disk\ntext");
  Open(open, "one\ntwo");
  const std::string internal = "JSON RPC internal error";
  const std::string unopened = "updateOverlays: modifying unopened overlay ";
  const std::string noFile = "stat " + P("missing.go") + ": no such file or directory";
  struct {
    const char* name;
    lsp::DocumentURI uri;
    Json changes;
    // The exact error text. For an unopened document, ranged changes are first resolved against
    // the disk: 1:0 to 1:4 fits "text" and then fails as unopened, while 1:5 already fails as out
    // of range.
    std::string text;
    // Whether the error wraps ErrInternal. This also decides the wire message checked below.
    bool wrapsInternal;
  } cases[] = {
      {"no changes", open, Json::array(), internal + ": no content changes provided", true},
      {"end before start", open, Json::array({Edit(0, 3, 0, 1, "x")}),
       "failed to apply change: diff has out-of-bounds edits: " + internal, true},
      {"line out of range", open, Json::array({Edit(9, 0, 9, 0, "x")}),
       "failed to get range offsets: line number 9 out of range 0-2: " + internal, true},
      {"column past the line", open, Json::array({Edit(0, 4, 0, 4, "x")}),
       "failed to get range offsets: column is beyond end of line: " + internal, true},
      {"a later change fails", open, Json::array({Edit(0, 0, 0, 0, "ok"), Edit(5, 0, 5, 0, "x")}),
       "failed to get range offsets: line number 5 out of range 0-2: " + internal, true},
      {"several changes, one without a range", open, Json::array({Edit(0, 0, 0, 0, "x"), {{"text", "all"}}}),
       internal + ": a change without a range among several changes", true},
      {"unopened, on disk, whole text", onDisk, Json::array({{{"text", "new"}}}), unopened + onDisk.str(), false},
      {"unopened, on disk, incremental", onDisk, Json::array({Edit(1, 0, 1, 4, "x")}), unopened + onDisk.str(), false},
      {"unopened, on disk, range past the disk's text", onDisk, Json::array({Edit(1, 5, 1, 5, "x")}),
       "failed to get range offsets: column is beyond end of file: " + internal, true},
      {"unopened, missing, whole text", missing, Json::array({{{"text", "new"}}}), noFile, false},
      {"unopened, missing, incremental", missing, Json::array({Edit(0, 0, 0, 0, "x")}),
       internal + ": file not found (" + noFile + ")", true},
  };
  for (const auto& c : cases) {
    // Version 7 differs from the stored 1, so a failed change that still updated the version would
    // show up below.
    core::Error err = Change(c.uri, 7, c.changes);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), c.text) << c.name;
    EXPECT_EQ(err.Is(lsp::ErrInternal()), c.wrapsInternal) << c.name;
    // What a client that sent it as a request is answered.
    auto wire = errorToWire(err).wire();
    ASSERT_TRUE(wire) << c.name;
    EXPECT_EQ(wire->code, -32603) << c.name;
    // An error that wraps ErrInternal reaches the client as the bare internal text, without its
    // details; other errors keep their full text. The code is the same for both.
    EXPECT_EQ(wire->message, c.wrapsInternal ? internal : c.text) << c.name;

    // Checked after each case: the open document keeps its text and version, even where the first
    // of two changes was valid, and a failed change creates no overlay for the other two.
    EXPECT_EQ(Read(open), "one\ntwo") << c.name;
    EXPECT_EQ(h_->documents().cachedFS().Get(open)->version, 1) << c.name;
    EXPECT_FALSE(h_->documents().cachedFS().Get(onDisk)) << c.name;
    EXPECT_FALSE(h_->documents().cachedFS().Get(missing)) << c.name;
  }
}

// Each thread inserts at the start of the same text. If two changes read the same old text and
// both wrote back, one insertion would be lost and the result would be shorter than 4 * 40 = 160
// characters. The inserted characters are all alike, so the order of the threads does not matter.
TEST_F(DocumentsTest, ConcurrentChangesToOneDocumentAreAllKept) {
  auto uri = U("busy.go");
  Open(uri, "");
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The versions repeat across the threads and may go backwards, which is allowed because they
      // are stored without being compared.
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(Change(uri, i, Json::array({Edit(0, 0, 0, 0, "x")})));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Read(uri), std::string(kThreads * kEach, 'x'));
}

TEST_F(DocumentsTest, ReadFileGivesTheEditorsTextElseTheDisk) {
  fs::create_directory(P("dir"));
  Write("gone.go", "saved");
  Open(U("gone.go"), "unsaved");
  // With the file gone, "unsaved" can come only from the overlay.
  fs::remove(P("gone.go"));
  Write("plain.go", "plain");
  EXPECT_EQ(Read(U("gone.go")), "unsaved");
  EXPECT_EQ(Read(U("plain.go")), "plain");
  EXPECT_EQ(Read(U("nothing.go")), "error: stat " + P("nothing.go") + ": no such file or directory");
  // The folder exists, so this is a read error and not the stat error of a missing path.
  EXPECT_EQ(Read(U("dir")), "error: read " + P("dir") + ": not a regular file");
  // "workspace/didDeleteFiles" leaves open documents as they are.
  ASSERT_FALSE(Send("workspace/didDeleteFiles", {{"files", {{{"uri", U("gone.go").str()}}}}}).err);
  EXPECT_EQ(Read(U("gone.go")), "unsaved");

  // Closing a document that is not open fails, after file search was told.
  auto out = Send("textDocument/didClose", {{"textDocument", {{"uri", U("plain.go").str()}}}});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.wire()->message, "updateOverlays: modifying unopened overlay " + U("plain.go").str());
  // The middle event comes from didDeleteFiles, with no workspace folders set. The close event has
  // no overlay suffix because plain.go was never opened.
  EXPECT_EQ(search_->Take(),
            (std::vector<std::string>{"open " + U("gone.go").str(), "invalidate []", "close " + U("plain.go").str()}));
}

TEST_F(DocumentsTest, WorkspaceFolderChangesRemoveByURIAndAppend) {
  auto folder = [](const std::string& uri, const std::string& name = "n") {
    return Json{{"uri", uri}, {"name", name}};
  };
  auto change = [&](Json added, Json removed) {
    return Send("workspace/didChangeWorkspaceFolders", {{"event", {{"added", added}, {"removed", removed}}}});
  };
  // The steps share one folder list, and removals are applied before additions. With a and b
  // listed, removing and adding a gives b, then a. Removing b later drops both copies although the
  // name differs, and removing a folder that is not listed is no error.
  struct {
    const char* name;
    Json added;
    Json removed;
    std::string want;
  } steps[] = {
      {"add two", Json::array({folder("file:///a"), folder("file:///b")}), Json::array(), "file:///a file:///b"},
      {"remove and add the same one moves it to the end", Json::array({folder("file:///a")}),
       Json::array({folder("file:///a")}), "file:///b file:///a"},
      {"adding a listed folder lists it twice", Json::array({folder("file:///b", "again")}), Json::array(),
       "file:///b file:///a file:///b"},
      {"removal matches the uri only, every copy", Json::array(), Json::array({folder("file:///b", "other")}),
       "file:///a"},
      {"uris that are not file URIs are kept as given", Json::array({folder("untitled:x")}),
       Json::array({folder("file:///nowhere")}), "file:///a untitled:x"},
  };
  for (const auto& s : steps) {
    auto out = change(s.added, s.removed);
    ASSERT_FALSE(out.err) << s.name << ": " << out.err.text();
    // Exactly one invalidation per message, and it already shows the new list: the hook runs after
    // the folders were changed.
    EXPECT_EQ(search_->Take(), std::vector<std::string>{"invalidate [" + s.want + "]"}) << s.name;
  }
  // Index 1 is "untitled:x", added with the helper's default name.
  EXPECT_EQ((*h_->GetWorkspaceFolders())[1].name, "n");

  // Without params nothing changes, but file search is still told.
  auto out = Send("workspace/didChangeWorkspaceFolders", nullptr);
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(search_->Take(), std::vector<std::string>{"invalidate [file:///a untitled:x]"});

  EXPECT_EQ(lsp::DocumentServer::UriToPath("file:///a/b%20c").value(), "/a/b c");
  EXPECT_EQ(lsp::DocumentServer::UriToPath("untitled:x").value(), "untitled:x");
  EXPECT_EQ(lsp::DocumentServer::UriToPath("file://").value(), "");
  EXPECT_EQ(lsp::DocumentServer::UriToPath("file:/").value(), "file:/");
  EXPECT_FALSE(lsp::DocumentServer::UriToPath("file:///a%zz"));
}

// The rows run in order on one handler: the first opens the document, the second changes it and
// the third closes it, so the close still finds it in the overlay.
TEST_F(DocumentsTest, TheNineMessagesInTheMethodTable) {
  struct {
    const char* method;
    // Whether null params get past decoding. Where they do not, the message is refused before its
    // operation runs.
    bool nullAccepted;
    std::vector<std::string> told;  // file search calls for a valid message
    Json params;
  } rows[] = {
      {"textDocument/didOpen",
       false,
       {"open file:///t/a"},
       {{"textDocument", {{"uri", "file:///t/a"}, {"languageId", "go"}, {"version", 1}, {"text", "x"}}}}},
      {"textDocument/didChange",
       false,
       {},
       {{"textDocument", {{"uri", "file:///t/a"}, {"version", 2}}}, {"contentChanges", {{{"text", "y"}}}}}},
      {"textDocument/didClose",
       false,
       {"close file:///t/a (in overlay)"},
       {{"textDocument", {{"uri", "file:///t/a"}}}}},
      {"workspace/didChangeWorkspaceFolders",
       true,
       {"invalidate []"},
       {{"event", {{"added", Json::array()}, {"removed", Json::array()}}}}},
      {"workspace/didChangeWatchedFiles",
       true,
       {"invalidate []"},
       {{"changes", {{{"uri", "file:///t/a"}, {"type", 2}}}}}},
      {"workspace/willDeleteFiles", false, {}, {{"files", {{{"uri", "file:///t/a"}}}}}},
      {"workspace/didDeleteFiles", true, {"invalidate []"}, {{"files", {{{"uri", "file:///t/a"}}}}}},
      {"workspace/didCreateFiles", false, {"invalidate []"}, {{"files", {{{"uri", "file:///t/a"}}}}}},
      {"workspace/didRenameFiles", false, {"invalidate []"}, {{"files", Json::array()}}},
  };
  for (const auto& r : rows) {
    // These messages change shared state that later messages rely on, so they must not be marked
    // as concurrent.
    EXPECT_FALSE(h_->IsConcurrentMethod(r.method)) << r.method;
    auto out = Send(r.method, r.params);
    ASSERT_FALSE(out.err) << r.method << ": " << out.err.text();
    EXPECT_TRUE(out.result.is_null()) << r.method;
    EXPECT_EQ(search_->Take(), r.told) << r.method;

    auto none = Send(r.method, nullptr);
    EXPECT_EQ(none.accepted, r.nullAccepted) << r.method;
    if (!r.nullAccepted) {
      EXPECT_EQ(none.err.text(), "params must be an object, not null\ninvalid request params") << r.method;
    }
    // An accepted null message may have told file search too; its events are dropped so that the
    // next row starts with an empty list.
    search_->Take();
  }
  auto bad = Send("textDocument/didOpen",
                  {{"textDocument", {{"uri", "untitled:1"}, {"languageId", "go"}, {"version", 1}, {"text", "x"}}}});
  EXPECT_FALSE(bad.accepted);
  EXPECT_NE(bad.err.text().find("could not decode input as *protocol.DidOpenTextDocumentParams: "), std::string::npos)
      << bad.err.text();
  EXPECT_NE(bad.err.text().find("DocumentURI scheme is not 'file': untitled:1"), std::string::npos) << bad.err.text();
  // The URI is refused while the params are decoded, so the open never reaches file search.
  EXPECT_TRUE(search_->Take().empty());
  // A concurrent method as a counter-check: the flag is not simply false for all names.
  EXPECT_TRUE(h_->IsConcurrentMethod("quillmar/listSkills"));
}
