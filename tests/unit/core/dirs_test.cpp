/*
 * Checks which config, state and cache folders follow from the XDG and HOME variables, and the
 * text built from version details. Each folder case sets its variables through a guard. The state
 * folder is cached, so it has to be reset after the variables change and again when the case ends,
 * or one case would see the folder of another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/dirs.h"
#include "core/version.h"
#include "support/capture.h"

using namespace quillmar::core;
namespace fs = std::filesystem;

namespace {
// The environment for one case; the cached state folder is reset with it.
struct EnvGuard : testsupport::EnvGuard {
  ~EnvGuard() { ResetDirsForTest(); }
};
}  // namespace

TEST(Dirs, ConfigFolders) {
  // An empty XDG_CONFIG_HOME counts as unset: both fall back to .config under HOME.
  struct {
    std::optional<std::string> xdg, home;
    std::string wantDir, wantFile;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf", "/x/conf/quillmar/corvel.json"},
      {"", "/home/u", "/home/u/.config", "/home/u/.config/quillmar/corvel.json"},
      {std::nullopt, "/home/u", "/home/u/.config", "/home/u/.config/quillmar/corvel.json"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(Directory(), c.wantDir);
    EXPECT_EQ(QuillmarConfigFile("corvel.json"), c.wantFile);
  }
}

TEST(Dirs, StateFolder) {
  // A leading ~ or $HOME is expanded, while a relative path is passed over for the default under
  // HOME.
  struct {
    std::optional<std::string> xdg;
    std::string want;
  } cases[] = {
      {"/var/st", "/var/st/quillmar"},
      {"~/st", "/home/u/st/quillmar"},
      {"$HOME/st", "/home/u/st/quillmar"},
      {"relative/st", "/home/u/.local/state/quillmar"},
      {std::nullopt, "/home/u/.local/state/quillmar"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("HOME", "/home/u");
    env.Set("XDG_STATE_HOME", c.xdg);
    ResetDirsForTest();
    EXPECT_EQ(StateDirectory(), c.want) << c.xdg.value_or("<unset>");
  }
}

TEST(Dirs, CacheFolderIsCreatedElseFreshTemporaryFolders) {
  EnvGuard env;
  // The process id keeps test runs at the same time out of each other's folder.
  fs::path base = fs::temp_directory_path() / ("qcache-" + std::to_string(getpid()));
  fs::remove_all(base);
  env.Set("XDG_CACHE_HOME", base.string());
  auto got = QuillmarCacheDir();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (base / "quillmar").string());
  EXPECT_TRUE(fs::is_directory(*got));

  // A cache folder that cannot be made: a file stands where a folder should be.
  fs::remove_all(base);
  { std::ofstream(base.string()) << "x"; }
  auto a = QuillmarCacheDir();
  auto b = QuillmarCacheDir();
  ASSERT_TRUE(a && b);
  // Each failing call makes a folder of its own, so both have to be removed below.
  EXPECT_NE(*a, *b);
  EXPECT_NE(fs::path(*a).filename().string().find("quillmar-cache"), std::string::npos);
  fs::remove_all(*a);
  fs::remove_all(*b);
  fs::remove_all(base);
}

TEST(Version, HumanText) {
  EXPECT_EQ(HumanFor("1.2.3", "abc123", "20261217"), "1.2.3 (abc123) 20261217");
  std::string local = HumanFor("1.2.3", "local", "0");
  EXPECT_EQ(local.rfind("local (by ", 0), 0u);
  EXPECT_EQ(local.back(), ')');
}
