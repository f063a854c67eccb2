// The agent-server configuration file and its install records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "nav/agent_installs.h"
#include "core/dirs.h"
#include "core/files.h"
#include "core/record.h"
#include "nav/corvel_config.h"
#include "nav/testing.h"
#include "support/capture.h"
#include "support/shared_file.h"

using namespace quillmar;
using namespace quillmar::nav;
using navtest::TempDir;

namespace {

std::string readFile(const std::string& path) {
  auto r = core::ReadWholeFile(path);
  return r ? *r : "<missing>";
}

// Makes the parent folders first, then replaces any earlier content. The stream is a temporary
// that closes at the end of the statement, so the text is in the file before the next call reads
// it.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Needs a file that exists and holds valid JSON: the parse result is used without a check, and
// "<missing>" would not parse.
core::Json parsed(const std::string& path) { return *core::ParseJson(readFile(path)); }

class CorvelConfig : public ::testing::Test {
 public:
  // The agents folder variable is set before the store is built, and both paths lie under the
  // test's temporary folder, so installs and records stay inside it. No file is written here: a
  // test starts without a configuration.
  void SetUp() override {
    env_.Set("QUILLMAR_ACP_AGENTS_DIR", dir_.File("agents"));
    path_ = dir_.File("config/quillmar/corvel.json");
    store_ = std::make_unique<CorvelConfigAgentServerStore>(path_);
  }
  std::string installs() const { return corvelRegistryInstallsPath(path_); }

  // Unpacks a fake distribution of name for the running platform: cmd
  // relative to its install folder; the file is made at made (relative too).
  ACPAgentServerBinaryDistribution install(const std::string& name, const std::string& cmd, const std::string& made) {
    ACPAgentServerBinaryDistribution d{"https://example.invalid/" + name + ".tgz", "", cmd, {}, {}};
    // The install root follows from the name, the archive and the checksum, so two calls with the
    // same name describe the same folder. An empty made skips the file below, which gives a
    // distribution that was never unpacked.
    auto root = nav::BinaryInstallRoot(name, d.Archive, d.SHA256);
    EXPECT_TRUE(root);
    // CleanPath folds the ".." parts, so "../../escape" is created two levels above the install
    // root and not inside it.
    if (!made.empty()) writeFile(core::CleanPath(*root + "/" + made), "#!/bin/sh\n");
    return d;
  }

  const core::Context ctx_;
  TempDir dir_;
  testsupport::EnvGuard env_;
  std::string path_;
  std::unique_ptr<CorvelConfigAgentServerStore> store_;
};

TEST(CorvelBinaryTarget, Keys) {
  struct {
    const char *os, *arch, *want;
  } cases[] = {
      {"darwin", "amd64", "darwin-x86_64"},
      {"linux", "arm64", "linux-aarch64"},
      {"windows", "amd64", "windows-x86_64"},
      {"linux", "386", "unsupported ACP binary architecture \"386\""},
      {"plan9", "amd64", "unsupported ACP binary platform \"plan9\""},
  };
  for (const auto& c : cases) {
    auto got = nav::BinaryTarget(c.os, c.arch);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
  EXPECT_EQ(nav::BinaryInstallRoot("a", "u", "xyz").error().text(), "invalid ACP binary SHA-256 checksum \"xyz\"");
  // 64 hex digits are the length of a SHA-256 sum. Spaces around it and the case of its letters
  // must not change the folder, or one archive could be unpacked twice.
  std::string sum(64, 'A');
  auto upper = nav::BinaryInstallRoot("a/b:c", "u", " " + sum + " ");
  auto lower = nav::BinaryInstallRoot("a/b:c", "u", std::string(64, 'a'));
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_NE(*upper, *nav::BinaryInstallRoot("a/b:c", "u", ""));
  // A slash or colon in the name becomes an underscore, so "a/b:c" stays a single folder, a_b_c.
  EXPECT_NE(upper->find("/a_b_c/"), std::string::npos) << *upper;
}

TEST_F(CorvelConfig, StoredFormOfASet) {
  struct Case {
    const char* name;
    ACPAgentServerConfig in;
    const char* want;  // the stored entry, or the error
  };
  // Type and Command say custom, but a non-empty Binary decides: the entry is stored as a registry
  // one with its default options, and command and binary are left out.
  ACPAgentServerConfig withBinary;
  withBinary.Type = "custom";
  withBinary.Command = "x";
  withBinary.Binary["linux-x86_64"] = {"a", "", "b", {}, {}};
  withBinary.DefaultConfigOptions = {{"m", "1"}};
  // The name can outweigh the config: "local", also with spaces around it, is stored as just its
  // type and loses its env. "default" may have no command, while "nocmd" with two blanks fails. A
  // command that is kept is trimmed, " run " to "run".
  Case cases[] = {
      {"other",
       {"local", " run ", {"-a"}, {{"K", "V"}}, {}, {}},
       R"({"type":"custom","command":"run","args":["-a"],"env":{"K":"V"}})"},
      {"local", {}, R"({"type":"local"})"},
      {" local ", {"", "", {}, {{"K", "V"}}, {}, {}}, R"({"type":"local"})"},
      {"bin", withBinary, R"({"type":"registry","default_config_options":{"m":"1"}})"},
      {"reg",
       {"registry", "ignored", {"x"}, {}, {}, {{"o", "p"}}},
       R"({"type":"registry","default_config_options":{"o":"p"}})"},
      {"default", {}, R"({"type":"custom"})"},
      {"nocmd", {"custom", "  ", {}, {}, {}, {}}, "agent server \"nocmd\" command is required"},
  };
  for (const auto& c : cases) {
    std::string before = readFile(path_);
    auto st = store_->SetAgentServers(ctx_, {{c.name, c.in}}, std::nullopt);
    if (!st) {
      EXPECT_EQ(st.error().text(), c.want) << c.name;
      EXPECT_EQ(readFile(path_), before) << c.name;
      continue;
    }
    auto doc = parsed(path_);
    // The cases share one file, so a size of 1 shows that a set replaces the earlier entries and
    // does not add to them.
    ASSERT_EQ(doc["agent_servers"].size(), 1u) << c.name;
    EXPECT_EQ(doc["agent_servers"].begin().value().dump(), c.want) << c.name;
  }
}

TEST_F(CorvelConfig, DefaultsSchemaAndOtherKeys) {
  auto listed = store_->ListAgentServers(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());  // no file: no built-ins either
  EXPECT_EQ(*store_->GetDefaultAgentServer(ctx_), "quillmar");

  // The unknown top-level key must survive with its own key order, b before a, and the $schema
  // value must not be overwritten. The unknown "extra" inside an entry is lost, because a set
  // writes the entry anew.
  writeFile(
      path_,
      R"({"zzz": {"b": 1, "a": [true]}, "$schema": "mine", "agent_servers": {"x": {"command": "c", "extra": 1}}})");
  // Order matters here: the cases run on one file, and the nullopt case expects the "claude" that
  // the case before it stored. "default" and a blank both end up as "quillmar".
  struct {
    std::optional<std::string> set;
    const char* want;  // "" when the key is absent
  } cases[] = {{std::string("claude"), "claude"},
               {std::nullopt, "claude"},
               {std::string("default"), "quillmar"},
               {std::string(" "), "quillmar"}};
  for (const auto& c : cases) {
    ACPAgentServers set{{"x", {"", "c", {}, {}, {}, {}}}};
    ASSERT_TRUE(store_->SetAgentServers(ctx_, set, c.set));
    auto doc = parsed(path_);
    EXPECT_EQ(doc.value("default_agent_server", ""), c.want);
    EXPECT_EQ(doc["$schema"], "mine");
    EXPECT_EQ(doc["zzz"].dump(), R"({"b":1,"a":[true]})");
    EXPECT_EQ(doc["agent_servers"]["x"].dump(), R"({"type":"custom","command":"c"})");
  }
  // A blank default in the file is dropped at the next write.
  writeFile(path_, R"({"agent_servers": {}, "default_agent_server": "  "})");
  ASSERT_TRUE(store_->SeedAgentServersIfNeeded(ctx_, {}));
  EXPECT_FALSE(parsed(path_).contains("default_agent_server"));
  // Only "$schema": the built-ins alone.
  writeFile(path_, R"({"$schema": "x"})");
  listed = store_->ListAgentServers(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(core::ToJson(*listed).dump(), R"({"local":{"type":"local"},"quillmar":{"type":"custom"}})");
}

// The configuration entry holds only the type and the options; command and binary come from the
// install record, provided the record can be used on this machine. Each case records one config,
// lists the servers and checks what came through.
TEST_F(CorvelConfig, RegistryEntriesResolveThroughUsableInstallRecords) {
  struct Case {
    const char* what;
    std::function<ACPAgentServerConfig(CorvelConfig&)> record;
    bool resolved;
  };
  auto target = *nav::RunningBinaryTarget();
  Case cases[] = {
      {"launcher command",
       [](CorvelConfig&) {
         return ACPAgentServerConfig{"registry", "npx", {"-y", "pkg"}, {}, {}, {}};
       },
       true},
      {"unpacked binary",
       [&](CorvelConfig& f) {
         ACPAgentServerConfig r;
         r.Binary[target] = f.install("agent", "bin/agent", "bin/agent");
         return r;
       },
       true},
      {"binary not unpacked",
       [&](CorvelConfig& f) {
         ACPAgentServerConfig r;
         r.Binary[target] = f.install("agent", "bin/agent", "");
         return r;
       },
       false},
      {"cmd climbing out through ..",
       [&](CorvelConfig& f) {
         ACPAgentServerConfig r;
         // The program exists, but outside the install folder.
         r.Binary[target] = f.install("agent", "../../escape", "../../escape");
         return r;
       },
       false},
      {"only another platform's key",
       [&](CorvelConfig& f) {
         ACPAgentServerConfig r;
         r.Binary["plan9-x86_64"] = f.install("agent", "bin/agent", "bin/agent");
         return r;
       },
       false},
  };
  writeFile(path_, R"({"agent_servers": {"agent": {"type": "registry", "default_config_options": {"mode": "fast"}}}})");
  for (auto& c : cases) {
    // The binary cases share one install folder, so a program left by "unpacked binary" would make
    // "binary not unpacked" resolve.
    std::filesystem::remove_all(dir_.File("agents"));
    std::filesystem::remove(installs());
    auto record = c.record(*this);
    record.DefaultConfigOptions = {{"own", "dropped"}};
    ASSERT_TRUE(store_->RecordInstalledRegistryAgentServer(ctx_, " agent ", record));
    auto listed = store_->ListAgentServers(ctx_);
    ASSERT_TRUE(listed) << listed.error().text();
    const auto& got = listed->at("agent");
    EXPECT_EQ(got.Type, "registry") << c.what;
    EXPECT_EQ(got.DefaultConfigOptions, (std::map<std::string, std::string>{{"mode", "fast"}})) << c.what;
    // Both halves are needed. For a launcher the command tells the outcomes apart; for a binary
    // both commands are empty and the size does it: "binary not unpacked" gives "" == "" but 0 ==
    // 1, hence false.
    EXPECT_EQ(got.Command == record.Command && got.Binary.size() == record.Binary.size(), c.resolved) << c.what;
    if (!c.resolved) {
      EXPECT_TRUE(got.Binary.empty() && got.Command.empty()) << c.what;
    }
  }
}

TEST_F(CorvelConfig, RepairWithAStubResolver) {
  writeFile(path_, R"({"agent_servers": {"reg": {"type": "registry", "default_config_options": {"a": "b"}},
                                          "plain": {"type": "custom", "command": "x"}}})");
  std::vector<std::string> asked;
  // Every lookup fails: nothing is written, no error.
  ASSERT_TRUE(store_->RepairInstalledRegistryAgentServers(
      ctx_, [&](const core::Context&, const std::string& name) -> core::Result<ACPAgentServerConfig> {
        asked.push_back(name);
        return core::Fail("offline");
      }));
  // Only the registry entry and the built-in are looked up, in that order; "plain" has its own
  // command and is not asked for.
  EXPECT_EQ(asked, (std::vector<std::string>{"reg", "quillmar"}));
  EXPECT_FALSE(std::filesystem::exists(installs()));

  // A launcher command is recorded although nothing is installed; a
  // binary that is not unpacked is not.
  ASSERT_TRUE(store_->RepairInstalledRegistryAgentServers(
      ctx_, [&](const core::Context&, const std::string& name) -> core::Result<ACPAgentServerConfig> {
        ACPAgentServerConfig c;
        if (name == "reg") {
          c.Command = "npx";
          c.DefaultConfigOptions = {{"own", "x"}};
        } else {
          c.Binary[*nav::RunningBinaryTarget()] = {"https://example.invalid/q.tgz", "", "q", {}, {}};
        }
        return c;
      }));
  auto doc = parsed(installs());
  // The type is filled in as registry although the resolver left it empty, and "quillmar" is
  // missing because its program is not on disk.
  EXPECT_EQ(doc.dump(),
            R"({"agent_servers":{"reg":{"type":"registry","command":"npx","default_config_options":{"a":"b"}}}})");

  // An install recorded while the resolver runs is kept.
  std::filesystem::remove(installs());
  // The resolver calls back into the store while the repair is running, so the store must accept
  // the nested call, and the repair must not overwrite what it recorded. "reg" then keeps
  // "meanwhile", while "quillmar", which had no record, takes "from-repair".
  ASSERT_TRUE(store_->RepairInstalledRegistryAgentServers(
      ctx_, [&](const core::Context& ctx, const std::string& name) -> core::Result<ACPAgentServerConfig> {
        if (name == "reg") {
          EXPECT_TRUE(store_->RecordInstalledRegistryAgentServer(ctx, "reg", {"", "meanwhile", {}, {}, {}, {}}));
        }
        return ACPAgentServerConfig{"", "from-repair", {}, {}, {}, {}};
      }));
  doc = parsed(installs());
  EXPECT_EQ(doc["agent_servers"]["reg"]["command"], "meanwhile");
  EXPECT_EQ(doc["agent_servers"]["quillmar"]["command"], "from-repair");
}

TEST_F(CorvelConfig, MalformedFileFailsWithoutItsText) {
  struct {
    const char* text;
    const char* where;
  } cases[] = {
      {"{\n  \"agent_servers\": {\"x\": {\"env\": {\"K\": \"sk-secret\" junk}}}\n}",
       "line 2, column 52: invalid character 'j' after object key:value pair"},
      {"{\"agent_servers\": {\"x\": {\"env\": {\"K\": \"sk-secret\n\"}}}}",
       "line 1, column 49: invalid character '\\n' in string literal"},
      {"{\"agent_servers\": [\"sk-secret\"]}", "cannot unmarshal"},
      {"\"sk-secret\"", "not an object"},
  };
  for (const auto& c : cases) {
    writeFile(path_, c.text);
    auto listed = store_->ListAgentServers(ctx_);
    ASSERT_FALSE(listed) << c.text;
    const auto& e = listed.error();
    EXPECT_TRUE(IsCorvelConfigParseError(e)) << e.text();
    EXPECT_TRUE(IsCorvelConfigParseError(core::Error::Wrap(e, "outer")));
    EXPECT_EQ(e.text().rfind("corvel config: parsing " + path_ + ": ", 0), 0u) << e.text();
    EXPECT_NE(e.text().find(c.where), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find("sk-secret"), std::string::npos) << e.text();
    // A write has to keep other keys of the file, so both calls refuse one they cannot parse and
    // leave its text alone.
    EXPECT_FALSE(store_->SetAgentServers(ctx_, {}, std::nullopt));
    EXPECT_FALSE(store_->SeedAgentServersIfNeeded(ctx_, {}));
    EXPECT_EQ(readFile(path_), c.text);
  }
  EXPECT_FALSE(IsCorvelConfigParseError(core::Error::New("corvel config: parsing x: y")));
  // Recording an install does not read the file.
  EXPECT_TRUE(store_->RecordInstalledRegistryAgentServer(ctx_, "r", {"", "npx", {}, {}, {}, {}}));
}

TEST_F(CorvelConfig, WrittenForm) {
  core::Json doc = core::Json::object();
  doc["a"] = "<b> & c";
  doc["n"] = core::Json::array({1});
  EXPECT_EQ(corvelWrittenForm(doc), "{\n  \"a\": \"\\u003cb\\u003e \\u0026 c\",\n  \"n\": [\n    1\n  ]\n}\n");
  EXPECT_EQ(corvelWrittenForm(core::Json::object()), "{}\n");
}

// A write cut short (the file size limit stops it in a child process)
// leaves the previous file byte for byte and no temporary file; every
// write leaves mode 0600.
TEST_F(CorvelConfig, WriteCutShortKeepsThePreviousFile) {
  ACPAgentServers small{{"a", {"", "x", {}, {}, {}, {}}}};
  ASSERT_TRUE(store_->SetAgentServers(ctx_, small, std::nullopt));
  ASSERT_TRUE(store_->RecordInstalledRegistryAgentServer(ctx_, "r", {"", "npx", {}, {}, {}, {}}));
  const std::string before = readFile(path_);
  const std::string installsBefore = readFile(installs());
  for (const auto& file : {path_, installs()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  ACPAgentServers big;
  big["a"].Command = std::string(64 * 1024, 'x');
  // The limit and the ignored signal hold for a whole process, so they are set in a child. With
  // SIGXFSZ ignored, a write past the limit fails with an error instead of killing the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Both writes have to fail for exit code 0. _exit ends the child without running destructors,
    // so the temporary folder is still there for the parent.
    bool configFailed = !store_->SetAgentServers(ctx_, big, std::nullopt);
    bool installFailed = !store_->RecordInstalledRegistryAgentServer(ctx_, "r", big["a"]);
    ::_exit(configFailed && installFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the writes should have failed";
  EXPECT_EQ(readFile(path_), before);
  EXPECT_EQ(readFile(installs()), installsBefore);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // One lock file serves both JSON files and stays after the writes; a leftover temporary file
  // would show up as an extra name.
  EXPECT_EQ(names, (std::vector<std::string>{"corvel-registry-installs.json", "corvel.json", "corvel.json.lock"}));
}

// A save whose document is already in the file leaves the file alone (the
// same inode, nothing flushed); a changed document, or the same one in a
// file of another mode, replaces it with mode 0600.
TEST_F(CorvelConfig, UnchangedSaveLeavesTheFile) {
  // A replaced file gets a new inode number and a file left alone keeps it, so this pair tells a
  // skipped write from a rewrite with the same text.
  auto inode = [](const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return std::pair{st.st_ino, st.st_mode & 0777};
  };
  ACPAgentServers servers{{"a", {"", "x", {}, {}, {}, {}}}};
  ASSERT_TRUE(store_->SetAgentServers(ctx_, servers, std::nullopt));
  const std::string text = readFile(path_);
  auto first = inode(path_);

  ASSERT_TRUE(store_->SetAgentServers(ctx_, servers, std::nullopt));
  EXPECT_EQ(inode(path_), first);
  EXPECT_EQ(readFile(path_), text);

  // The text is unchanged, so a check on content alone would skip the write and leave the file
  // readable by others.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(store_->SetAgentServers(ctx_, servers, std::nullopt));
  auto remade = inode(path_);
  EXPECT_NE(remade.first, first.first);
  EXPECT_EQ(remade.second, 0600u);
  EXPECT_EQ(readFile(path_), text);

  servers["a"].Command = "y";
  ASSERT_TRUE(store_->SetAgentServers(ctx_, servers, std::nullopt));
  // Compared with the second inode and not the first, whose number the file system may have
  // reused.
  EXPECT_NE(inode(path_).first, remade.first);
  EXPECT_NE(readFile(path_), text);
}

// Another helper on the folder changes a file while this one waits for
// the lock beside "corvel.json": each change reads the files again under
// the lock and keeps what the other wrote.
TEST_F(CorvelConfig, AChangeWaitsForAnotherHelperAndKeepsWhatItWrote) {
  ACPAgentServers mine{{"mine", {"", "x", {}, {}, {}, {}}}};
  // change runs while another party holds the lock, otherHelper writes during that wait, and check
  // then looks at the combined result.
  struct {
    const char* name;
    std::function<core::Status()> change;
    std::function<void()> otherHelper;
    std::function<void()> check;
  } cases[] = {
      {"replacing the set keeps their top-level key", [&] { return store_->SetAgentServers(ctx_, mine, std::nullopt); },
       [&] { writeFile(path_, R"({"agent_servers": {"theirs": {"command": "y"}}, "theme": "dark"})"); },
       [&] {
         auto doc = parsed(path_);
         EXPECT_EQ(doc["theme"], "dark");
         EXPECT_EQ(doc["agent_servers"]["mine"]["command"], "x");
         EXPECT_FALSE(doc["agent_servers"].contains("theirs"));
       }},
      {"seeding sees their set and writes nothing", [&] { return store_->SeedAgentServersIfNeeded(ctx_, mine); },
       [&] { writeFile(path_, R"({"agent_servers": {"theirs": {"command": "y"}}})"); },
       [&] { EXPECT_EQ(readFile(path_), R"({"agent_servers": {"theirs": {"command": "y"}}})"); }},
      {"recording an install keeps their record",
       [&] {
         return store_->RecordInstalledRegistryAgentServer(ctx_, "mine", {"", "x", {}, {}, {}, {}});
       },
       [&] { writeFile(installs(), R"({"agent_servers": {"theirs": {"type": "registry", "command": "y"}}})"); },
       [&] {
         auto doc = parsed(installs());
         EXPECT_EQ(doc["agent_servers"]["mine"]["command"], "x");
         EXPECT_EQ(doc["agent_servers"]["theirs"]["command"], "y");
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    std::filesystem::remove(installs());
    core::Status got;
    EXPECT_TRUE(testsupport::ChangeWhileAnotherHelperHoldsTheLock(
        path_, [&] { got = c.change(); }, c.otherHelper))
        << c.name << ": the change did not wait for the lock";
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST_F(CorvelConfig, ALinkedFileStaysALink) {
  std::string real = dir_.File("dotfiles/corvel.json");
  writeFile(real, R"({"agent_servers": {}})");
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // The target is relative to the link's folder: two levels up from config/quillmar is the
  // temporary folder.
  std::filesystem::create_symlink("../../dotfiles/corvel.json", path_);
  // Renaming a new file onto path_ would replace the link with a plain file, so the store has to
  // write to the link's target.
  ASSERT_TRUE(store_->SetAgentServers(ctx_, {{"a", {"", "x", {}, {}, {}, {}}}}, std::nullopt));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(parsed(real)["agent_servers"]["a"]["command"], "x");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
