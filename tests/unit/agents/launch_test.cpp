// Agent-server configuration, the child's environment and program, npx
// installs, and the errors a start reports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agents/config.h"
#include "agents/launch.h"
#include "agents/process.h"
#include "methods/errors.h"
#include "support/capture.h"
#include "support/files.h"

using namespace quillmar::agents;
namespace fs = std::filesystem;
using quillmar::core::Error;
using quillmar::core::Json;

namespace {

// Nothing here deletes the folder. Each test that calls this runs remove_all on it as its last
// step.
fs::path TempDir() { return testsupport::MakeTempDir("quillmar-launch"); }

// Missing parents are created first because ofstream does not create folders. The stream is a
// temporary, so it is closed and its text written before the mode changes. The default mode has no
// execute bit, which the PATH tests rely on for a file that must not count as a program.
void WriteFile(const fs::path& p, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

TEST(NormalizeAgentServers, Table) {
  // One shared value for the input and the expected side, so a lost or altered binary entry shows
  // up as a difference.
  AgentServerBinaryDistribution bin{.archive = "https://x/a.tgz", .cmd = "./a"};
  struct Case {
    const char* name;
    AgentServerMap in;
    AgentServerMap want;
  };
  // Three keys lead to the built-in entry: "quillmar", "default" and the empty string. That entry
  // is present in each result, even for an empty map. A placeholder command is dropped together
  // with its args, since args without their command would mean nothing, while type, env, binary
  // and options stay. "Default" with a capital is an ordinary name and sits beside the built-in
  // one.
  Case cases[] = {
      {"empty map gives the built-in entry alone", {}, {{"quillmar", {}}}},
      {"self placeholder loses command and args, keeps the rest",
       {{"quillmar",
         {.type = "t",
          .command = "{{SELF}}",
          .args = {"acp"},
          .env = {{"A", "1"}},
          .binary = {{"linux-x86_64", bin}},
          .defaultConfigOptions = {{"model", "m"}}}}},
       {{"quillmar",
         {.type = "t",
          .env = {{"A", "1"}},
          .binary = {{"linux-x86_64", bin}},
          .defaultConfigOptions = {{"model", "m"}}}}}},
      {"the other placeholder spelling too",
       {{"default", {.command = "{{$SELF}}", .args = {"x"}}}},
       {{"quillmar", {}}}},
      {"a real built-in command is kept with its args",
       {{"", {.command = "/bin/agent", .args = {"--acp"}}}},
       {{"quillmar", {.command = "/bin/agent", .args = {"--acp"}}}}},
      {"local without type gets type local",
       {{"local", {.command = "{{SELF}}"}}},
       {{"quillmar", {}}, {"local", {.type = "local"}}}},
      {"local keeps its own type",
       {{"local", {.type = "custom", .command = "run"}}},
       {{"quillmar", {}}, {"local", {.type = "custom", .command = "run"}}}},
      {"other names are kept as configured, placeholder included",
       {{"mine", {.command = "{{SELF}}", .args = {"a"}}}, {"Default", {.command = "d"}}},
       {{"quillmar", {}}, {"mine", {.command = "{{SELF}}", .args = {"a"}}}, {"Default", {.command = "d"}}}},
  };
  for (const auto& c : cases) {
    // Copied before the call, so the second check can tell whether normalizing wrote through to
    // the caller's map.
    AgentServerMap before = c.in;
    EXPECT_EQ(NormalizeAgentServers(c.in), c.want) << c.name;
    EXPECT_EQ(c.in, before) << c.name << ": input changed";
  }
}

// The match is exact: no case folding and no trimming, so " default" with its leading space
// remains a name of its own.
TEST(NormalizeAgentServerName, BlankAndDefaultOnly) {
  EXPECT_EQ(NormalizeAgentServerName(""), "quillmar");
  EXPECT_EQ(NormalizeAgentServerName("default"), "quillmar");
  EXPECT_EQ(NormalizeAgentServerName("Default"), "Default");
  EXPECT_EQ(NormalizeAgentServerName(" default"), " default");
}

TEST(PreserveACPError, AgentErrorPassesAnyOtherIsWrapped) {
  Error agent = Error::Wire({-32002, "Resource not found", Json{{"uri", "x"}}});
  // The added context hides the agent's error one level down. PreserveACPError has to search the
  // chain for it, and then hands back code, message and data unchanged so the client sees what the
  // agent sent.
  Error wrapped = Error::Wrap(agent, "acpproxy: new session");
  Error out = PreserveACPError("acpproxy: prompt", wrapped);
  ASSERT_TRUE(out.wire().has_value());
  EXPECT_EQ(out.wire()->code, -32002);
  EXPECT_EQ(out.wire()->message, "Resource not found");
  EXPECT_EQ(*out.wire()->data, (Json{{"uri", "x"}}));

  // A timeout carries no wire error, so it gets the context as a text prefix. It stays in the
  // chain, which lets callers still test for it with Is.
  Error timeout = quillmar::core::ErrDeadlineExceeded();
  Error t = PreserveACPError("acpproxy: prompt", timeout);
  EXPECT_EQ(t.text(), "acpproxy: prompt: context deadline exceeded");
  EXPECT_TRUE(t.Is(timeout));
  EXPECT_FALSE(t.wire().has_value());

  // An application error of the helper is not the agent's.
  Error app = quillmar::methods::JSONRPCError{{1502}, "install failed", std::nullopt};
  EXPECT_EQ(PreserveACPError("ctx", app).text(), "ctx: install failed");
  // No error in means no error out. Wrapping it would turn a success into a failure.
  EXPECT_TRUE(PreserveACPError("ctx", Error()).ok());
}

TEST(NpxPackageSpecs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // Package flags decide when present, so "run" in the second row is a command and not a package.
  // Otherwise the first plain word is the spec and the words after it are ignored. "--registry
  // mirror agent" gives nothing, because after a flag outside the known ones it is unclear whether
  // "mirror" is its value; written as "--registry=mirror" the flag is complete and "agent" counts.
  // A "-p" without a value, an empty word and "a=b" give nothing either.
  Case cases[] = {
      {{"-y", "some-agent", "--flag"}, {"some-agent"}},
      {{"--package=a", "--package", "b", "run"}, {"a", "b"}},
      {{"-p=x"}, {"x"}},
      {{"--registry", "mirror", "agent"}, {}},
      {{"--registry=mirror", "agent"}, {"agent"}},
      {{"--yes", "--quiet", "pkg@1.2.3", "--", "x"}, {"pkg@1.2.3"}},
      {{"-p"}, {}},
      {{"", "a=b"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NpxPackageSpecs(c.args), c.want) << testing::PrintToString(c.args);
}

TEST(NpxInstallDirName, SixteenHexOfSha512) {
  // sha512("") and sha512("abc") begin with these digits.
  EXPECT_EQ(NpxInstallDirName(""), "cf83e1357eefb8bd");
  // Sixteen hex digits are the first 8 bytes of the 64-byte digest. The length stays the same
  // whatever the spec holds, including the "@" and "/" of a scoped package.
  EXPECT_EQ(NpxInstallDirName("abc"), "ddaf35a193617aba");
  EXPECT_EQ(NpxInstallDirName("@scope/agent@1.0.0").size(), 16u);
}

TEST(BuildProcessEnv, Table) {
  fs::path dir = TempDir();
  // Nothing creates this folder before the calls, so the npx case that uses it also shows that a
  // missing cache does not fail a start.
  std::string cache = (dir / "npm").string();
  struct Case {
    const char* name;
    StartConfig cfg;
    // Holds the helper's own environment, the weakest source. The login shell's values go over it
    // and the configured ones over both: A is "inherited", then "shell", then "conf".
    EnvList base;
    EnvList shell;
    // Stands in for HOME when the merged value is empty or "/". If it is "/" itself, it is no
    // better and HOME is left alone.
    std::string realHome;
    std::map<std::string, std::string> want;  // name -> value ("<absent>" for none)
  };
  // PATH is the exception to plain replacement: the shell's "/shell/bin" is put before the
  // inherited "/usr/bin" and both are kept, but a configured PATH is taken alone. The npm cache
  // name is matched in both spellings when an inherited value is replaced, and npx is recognized
  // by its file name, with or without a folder. Session markers are filtered from what is
  // inherited, not from what is configured.
  Case cases[] = {
      {"third-party session markers are filtered, look-alikes kept",
       {.binary = "/bin/agent"},
       {"CLAUDECODE=1", "CLAUDE_CODE_ENTRYPOINT=cli", "CLAUDE_AGENT_SDK_VERSION=2", "CLAUDE_CONFIG_DIR=/c",
        "CLAUDECODE_X=y", "HOME=/home/u", "PATH=/usr/bin"},
       {},
       "/home/u",
       {{"CLAUDECODE", "<absent>"},
        {"CLAUDE_CODE_ENTRYPOINT", "<absent>"},
        {"CLAUDE_AGENT_SDK_VERSION", "<absent>"},
        {"CLAUDE_CONFIG_DIR", "/c"},
        {"CLAUDECODE_X", "y"}}},
      {"configured values win, a configured marker included",
       {.binary = "/bin/agent", .env = {{"CLAUDECODE", "mine"}, {"PATH", "/opt/bin"}, {"A", "conf"}}},
       {"A=inherited", "PATH=/usr/bin", "HOME=/home/u"},
       {"A=shell"},
       "/home/u",
       {{"CLAUDECODE", "mine"}, {"PATH", "/opt/bin"}, {"A", "conf"}}},
      {"the login shell's values win over the helper's",
       {.binary = "/bin/agent"},
       {"A=inherited", "PATH=/usr/bin", "HOME=/home/u"},
       {"A=shell", "PATH=/shell/bin"},
       "/home/u",
       {{"A", "shell"}, {"PATH", "/shell/bin:/usr/bin"}}},
      {"npx gets the helper's npm cache, replacing an inherited one",
       {.binary = "/usr/local/bin/npx", .extraArgs = {"-y", "agent"}},
       {"NPM_CONFIG_CACHE=/inherited", "npm_config_cache=/inherited2", "HOME=/home/u"},
       {},
       "/home/u",
       {{"npm_config_cache", cache}, {"NPM_CONFIG_CACHE", "<absent>"}}},
      {"npx with a configured cache keeps it",
       {.binary = "npx", .env = {{"npm_config_cache", "/mine"}}},
       {"NPM_CONFIG_CACHE=/inherited", "HOME=/home/u"},
       {},
       "/home/u",
       {{"npm_config_cache", "/mine"}, {"NPM_CONFIG_CACHE", "/inherited"}}},
      {"other programs keep the inherited cache",
       {.binary = "/bin/node"},
       {"NPM_CONFIG_CACHE=/inherited", "HOME=/home/u"},
       {},
       "/home/u",
       {{"NPM_CONFIG_CACHE", "/inherited"}, {"npm_config_cache", "<absent>"}}},
      {"HOME of / is replaced by the real home",
       {.binary = "/bin/a"},
       {"HOME=/"},
       {},
       "/home/real",
       {{"HOME", "/home/real"}}},
      {"an empty HOME is replaced", {.binary = "/bin/a"}, {"HOME="}, {}, "/home/real", {{"HOME", "/home/real"}}},
      {"a configured real HOME is kept",
       {.binary = "/bin/a", .env = {{"HOME", "/srv/h"}}},
       {"HOME=/"},
       {},
       "/home/real",
       {{"HOME", "/srv/h"}}},
      {"no usable home leaves HOME as it is", {.binary = "/bin/a"}, {"HOME=/"}, {}, "/", {{"HOME", "/"}}},
  };
  // Declared outside the loop so it gathers the messages of all rows. The check after the loop
  // needs at least one of them to have replaced HOME.
  testsupport::LogCapture logs;
  for (const auto& c : cases) {
    // These callbacks keep the machine's real login shell, cache and home out of the result. They
    // hold references to the current row, so src must not outlive this pass of the loop.
    EnvSources src{.base = c.base,
                   .loginShell = [&] { return c.shell; },
                   .npmCacheDir = [&] { return cache; },
                   .realHome = [&] { return c.realHome; }};
    auto env = BuildProcessEnv(c.cfg, src);
    ASSERT_TRUE(env) << c.name << ": " << env.error().text();
    for (const auto& [k, v] : c.want) {
      int count = 0;
      // Counting finds duplicates, which a lookup by name would hide. The "=" belongs to the
      // prefix, otherwise CLAUDECODE would also match "CLAUDECODE_X=y".
      for (const auto& e : *env)
        if (e.rfind(k + "=", 0) == 0) ++count;
      if (v == "<absent>") {
        EXPECT_EQ(count, 0) << c.name << ": " << k;
      } else {
        EXPECT_EQ(count, 1) << c.name << ": one entry for " << k;
        EXPECT_EQ(shellenv::envValue(*env, k), v) << c.name << ": " << k;
      }
    }
  }
  EXPECT_FALSE(logs.WithMessage("acpproxy: pinned agent HOME").empty());
  fs::remove_all(dir);
}

TEST(BuildProcessEnv, NpxStartPrunesBrokenInstallsOnly) {
  fs::path dir = TempDir();
  fs::path npx = dir / "_npx";
  WriteFile(npx / "good" / "package.json", "{}");
  // A folder with node_modules but no package.json is what counts as broken. The good one holds
  // only a package.json, and the loose file is not a folder, so both must survive.
  fs::create_directories(npx / "broken" / "node_modules");
  WriteFile(npx / "loose-file", "x");
  StartConfig cfg{.binary = "npx", .extraArgs = {"agent"}};
  EnvSources src{.base = EnvList{"HOME=/home/u"},
                 .loginShell = [] { return EnvList{}; },
                 .npmCacheDir = [&] { return dir.string(); },
                 .realHome = [] { return "/home/u"; }};
  // Pruning is a side effect of building the environment, so the call alone is enough and its
  // result is only checked for success.
  ASSERT_TRUE(BuildProcessEnv(cfg, src));
  EXPECT_TRUE(fs::exists(npx / "good"));
  EXPECT_FALSE(fs::exists(npx / "broken"));
  EXPECT_TRUE(fs::exists(npx / "loose-file"));

  // A configured cache means the helper's is not touched.
  fs::create_directories(npx / "broken2");
  // The upper-case spelling is enough to turn off the helper's cache, and with it the pruning.
  cfg.env["NPM_CONFIG_CACHE"] = "/elsewhere";
  ASSERT_TRUE(BuildProcessEnv(cfg, src));
  EXPECT_TRUE(fs::exists(npx / "broken2"));

  // An unreadable "_npx" fails the start (root reads everything: skip).
  if (geteuid() != 0) {
    // Without this the configured cache would still apply, the helper's folder would not be read
    // and the start would succeed.
    cfg.env.clear();
    fs::permissions(npx, fs::perms::none);
    auto env = BuildProcessEnv(cfg, src);
    ASSERT_FALSE(env);
    // Only the beginning is compared, since the rest is the system's own error text.
    EXPECT_EQ(env.error().text().rfind("acpproxy: read npm npx cache: ", 0), 0u) << env.error().text();
    // Access is given back because remove_all has to list the folder to delete it.
    fs::permissions(npx, fs::perms::owner_all);
  }
  fs::remove_all(dir);
}

TEST(ClearNpxCacheEntry, ReasonsAndRemoval) {
  fs::path dir = TempDir();
  struct Case {
    StartConfig cfg;
    std::string wantPrefix;
  };
  // Each row passes the checks of the rows before it and stops at the next one: not npx, no spec,
  // more than one spec, no such folder. A missing entry is thus an error and not a silent success.
  Case cases[] = {
      {{.binary = "/bin/node", .extraArgs = {"agent"}}, "agent does not use the helper-owned npm cache"},
      {{.binary = "npx", .extraArgs = {"-y"}}, "no npx package spec in agent args"},
      {{.binary = "npx", .extraArgs = {"-p", "a", "-p", "b"}},
       "multiple npx package specs; cache key not reproducible"},
      {{.binary = "npx", .extraArgs = {"missing"}}, "no npx cache entry: lstat "},
  };
  for (const auto& c : cases) {
    auto s = ClearNpxCacheEntry(c.cfg, dir.string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text().rfind(c.wantPrefix, 0), 0u) << s.error().text();
  }
  // The folder name comes from the same hash function the code uses. "-y" is skipped, so the
  // single spec is "agent@1" and both sides arrive at the same entry.
  fs::path entry = dir / "_npx" / NpxInstallDirName("agent@1");
  WriteFile(entry / "package.json", "{}");
  testsupport::LogCapture logs;
  EXPECT_TRUE(ClearNpxCacheEntry({.binary = "/usr/bin/npx", .extraArgs = {"-y", "agent@1"}}, dir.string()));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(logs.WithMessage("acpproxy: cleared npx cache entry").size(), 1u);
  fs::remove_all(dir);
}

TEST(ResolveExecutablePath, Table) {
  fs::path dir = TempDir();
  auto exec = fs::perms::owner_all;
  // Four folders hold something called "tool": two real programs, a file without the execute bit
  // and a directory. Only the first two may be found.
  WriteFile(dir / "child" / "tool", "#!/bin/sh\n", exec);
  WriteFile(dir / "second" / "tool", "#!/bin/sh\n", exec);
  WriteFile(dir / "plain" / "tool", "not executable");
  fs::create_directories(dir / "folder" / "tool");
  std::string d = dir.string();
  struct Case {
    const char* name;
    std::string program;
    std::string path;
    std::string want;  // "" with wantErr
    bool wantErr = false;
  };
  // In the first row the search passes over the plain file, the directory and the empty entry
  // between the two colons, then stops at "child" before reaching "second". A program with a slash
  // is not searched for at all, and an empty one is returned without an error.
  Case cases[] = {
      {"the child's PATH decides", "tool", d + "/plain:" + d + "/folder::" + d + "/child:" + d + "/second",
       d + "/child/tool"},
      {"a path is kept as it is", "./x/tool", d + "/child", "./x/tool"},
      {"empty program is kept", "", d + "/child", ""},
      {"the helper's own PATH as last resort", "sh", d + "/plain", ""},
      {"nowhere", "no-such-tool-anywhere", d + "/plain", "", true},
  };
  for (const auto& c : cases) {
    // PATH is given twice on purpose: the later entry counts, so "/elsewhere" must have no effect.
    auto r = ResolveExecutablePath(c.program, {"PATH=/elsewhere", "PATH=" + c.path});
    if (c.wantErr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(),
                "acpproxy: resolve executable \"no-such-tool-anywhere\": exec: \"no-such-tool-anywhere\": executable "
                "file not found in $PATH")
          << c.name;
      // A failed lookup holds no path, so the checks below must not read one.
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    // Where sh lives depends on the machine, so only its file name can be compared.
    if (std::string(c.name) == "the helper's own PATH as last resort") {
      EXPECT_EQ(fs::path(*r).filename(), "sh") << c.name;
    } else {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  fs::remove_all(dir);
}

TEST(LookupExecutable, FindsLaunchersTheLoginShellAdds) {
  fs::path dir = TempDir();
  WriteFile(dir / "shell-bin" / "npx-under-test", "#!/bin/sh\n", fs::perms::owner_all);
  EnvList base = {"PATH=/usr/bin:/bin"};
  EnvList shell = {"PATH=" + (dir / "shell-bin").string()};
  // The merge joins both PATH values, which is how a launcher known only to the login shell
  // becomes visible. The lookup with base alone further down proves that the hit came from the
  // shell's part.
  auto [path, found] = LookupExecutableIn("npx-under-test", shellenv::Merge(base, shell));
  EXPECT_TRUE(found);
  EXPECT_EQ(path, (dir / "shell-bin" / "npx-under-test").string());
  EXPECT_FALSE(LookupExecutableIn("npx-under-test", base).second);
  fs::remove_all(dir);
}

TEST(QuillmarNPMCacheDir, UnderTheUserCacheFolder) {
  testsupport::EnvGuard env;
  env.Set("XDG_CACHE_HOME", "/var/cache/someone");
  // The app's own subfolders are added below XDG_CACHE_HOME, which keeps this npm cache apart from
  // the user's.
  EXPECT_EQ(QuillmarNPMCacheDir(), "/var/cache/someone/quillmar/acp/npm");
}

TEST(MissingRuntimeLaunchError, LaunchersOnly) {
  Error lookup = Error::New("exec: \"npx\": executable file not found in $PATH");
  struct Case {
    std::string program, launcher, provider;
  };
  // The launcher is taken from the file name, so "/opt/x/uvx" gives the uvx text and names uv as
  // the thing to install.
  for (const Case& c : {Case{"npx", "npx", "Node.js"}, Case{"/opt/x/uvx", "uvx", "uv"}}) {
    Error e = MissingRuntimeLaunchError("claude", c.program, lookup);
    EXPECT_EQ(e.text(), "This agent runs through " + c.launcher + ", which was not found on this machine. Install " +
                            c.provider + " to use this agent.");
    // Both the original lookup error and the missing-runtime kind can be found in the chain,
    // although the text shows neither.
    EXPECT_TRUE(e.Is(lookup));
    EXPECT_TRUE(e.Is(ErrMissingRuntime()));
    // The outer wrap checks that the application error is found at depth. Its data names the agent
    // server, here "claude", and not the launcher.
    auto app = quillmar::methods::FindApplicationError(Error::Wrap(e, "outer"));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->code, 1502);
    EXPECT_EQ(app->message, e.text());
    EXPECT_EQ(*app->data, (Json{{"agentInstall", {{"agentServer", "claude"}}}}));
  }
  // A program that is not a known launcher gets the lookup error back with its text unchanged.
  Error other = MissingRuntimeLaunchError("x", "/bin/node", lookup);
  EXPECT_EQ(other.text(), lookup.text());
  EXPECT_FALSE(other.Is(ErrMissingRuntime()));
}

TEST(InitializeRequest, DefaultAndPrepared) {
  Json d = DefaultInitializeRequest();
  EXPECT_EQ(d["protocolVersion"], 1);
  EXPECT_EQ(d["clientInfo"]["name"], "quillmar-helper");
  EXPECT_FALSE(d["clientInfo"]["version"].get<std::string>().empty());
  EXPECT_EQ(d["clientCapabilities"]["fs"], (Json{{"readTextFile", true}, {"writeTextFile", true}}));
  EXPECT_EQ(d["clientCapabilities"]["elicitation"], (Json{{"form", Json::object()}}));
  // The key has to be absent, not merely false.
  EXPECT_FALSE(d["clientCapabilities"].contains("terminal"));

  // The version is forced from 0 to 1 and the missing elicitation entry is filled in. The caller's
  // fs setting and the unknown key "x" pass through untouched.
  Json p = PrepareInitializeRequest(
      Json{{"protocolVersion", 0}, {"clientCapabilities", {{"fs", {{"readTextFile", false}}}}}, {"x", 1}});
  EXPECT_EQ(p["protocolVersion"], 1);
  EXPECT_EQ(p["clientCapabilities"]["elicitation"], (Json{{"form", Json::object()}}));
  EXPECT_EQ(p["clientCapabilities"]["fs"], (Json{{"readTextFile", false}}));
  EXPECT_EQ(p["x"], 1);
  // An elicitation entry that is already there is kept whole: "form" is not merged in beside
  // "url".
  Json kept = PrepareInitializeRequest(
      Json{{"protocolVersion", 1}, {"clientCapabilities", {{"elicitation", {{"url", Json::object()}}}}}});
  EXPECT_EQ(kept["clientCapabilities"]["elicitation"], (Json{{"url", Json::object()}}));
}

}  // namespace
