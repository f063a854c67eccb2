// The model list built from the models folder, the folder rules of
// downloads and deletion, and the small download and endpoint figures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "models/localinference/server.h"
#include "support/capture.h"

namespace li = quillmar::models::localinference;
namespace fs = std::filesystem;

namespace {

// Checks local inference against real temporary folders: what a models folder yields as a list,
// which paths downloads and deletion accept, and the arithmetic behind resuming, progress and
// endpoint addresses. The listing tests build a fixture that points the environment at fresh
// folders, lay out files with the small write helpers, then compare ordered ids before looking at
// fields. The folder, download and endpoint tests call free functions directly, without a server.
// Environment variables and the working directory belong to the whole process, so tests that
// depend on them set their own values before the first call.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "li-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer it is given, so it needs the writable
    // string t and not a temporary.
    path = mkdtemp(t.data());
  }
  // Runs at the end of the scope even after a failed ASSERT, which returns from the test body.
  ~TempDir() { fs::remove_all(path); }
  std::string str() const { return path.string(); }
};

// Creates missing parents, so a case can name a file several levels deep in one call. The
// temporary stream closes at the end of its statement, so the content is on disk before the next
// line runs; writing the same path again replaces the old content.
void Write(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// A complete model folder.
void Complete(const fs::path& dir) {
  // A configuration, a tokenizer and weights together make a folder count as a model. The cases
  // below take one away or swap its form to find the limits of that rule.
  Write(dir / "config.json", "{}");
  Write(dir / "tokenizer.json", "{}");
  Write(dir / "model.safetensors", "weights");
}

// Members are destroyed in reverse order, so the server goes first, while both folders still
// exist. The configuration has its own folder, which keeps its file out of the models folder being
// scanned.
struct Fixture {
  TempDir dir;
  TempDir config;
  testsupport::EnvGuard env;
  std::unique_ptr<li::Server> server;
  Fixture() {
    env.Set("QUILLMAR_LOCAL_INFERENCE_MODELS_DIR", dir.str());
    // The model and base URL variables are cleared because values from the developer's shell would
    // change the default model or select an external server.
    env.Set("QUILLMAR_LOCAL_INFERENCE_MODEL", std::nullopt);
    env.Set("QUILLMAR_LOCAL_INFERENCE_BASE_URL", std::nullopt);
    li::Server::Options o;
    o.configPath = (config.path / "local-inference.json").string();
    o.fetchRemoteMetadata = false;
    server = std::make_unique<li::Server>(o);
  }
  // Lists the fixture's models folder with the given download records and default id. With no
  // arguments it shows the list of a machine where nothing was downloaded or chosen.
  std::vector<li::LocalInferenceModel> List(const std::vector<li::LocalInferenceDownloadState>& records = {},
                                            const std::string& def = li::kFallbackModelID) {
    return server->DecorateCatalog({}, dir.str(), def, false, records, li::CurrentMachineProfile());
  }
};

// Keeps the order of the list, so comparing two id vectors checks the ordering as well as the
// membership.
std::vector<std::string> Ids(const std::vector<li::LocalInferenceModel>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

// The two catalogue rows, in the order the list must show them. They lead the expected ids in the
// listing cases, so a discovered model first appears at index 2.
const std::string kFirst = "quillmar/Tarsel-XS-2.1-NVFP4-mlx";
const std::string kSecond = "mlx-community/gemma-4-e4b-it-qat-OptiQ-4bit";

}  // namespace

TEST(LocalInferenceCatalog, ListingCases) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::vector<li::LocalInferenceDownloadState> records;
    std::vector<std::string> ids;
    // May be null when the ids alone settle the case.
    std::function<void(const std::vector<li::LocalInferenceModel>&, const fs::path&)> check;
  };
  auto rec = [](const char* id, const char* status) {
    li::LocalInferenceDownloadState s;
    s.modelId = id;
    s.status = status;
    return s;
  };
  std::vector<Case> cases = {
      {"empty folder",
       [](const fs::path&) {},
       {},
       {kFirst, kSecond},
       [](const auto& ms, const fs::path&) {
         // The fixture passes the fallback id as the default, and that is the first catalogue row.
         // A row without a folder is still listed, with an empty local path.
         EXPECT_TRUE(ms[0].isDefault);
         EXPECT_FALSE(ms[1].isDefault);
         EXPECT_TRUE(ms[0].localPath.empty());
       }},
      {"discovered owner/name",
       [](const fs::path& d) { Complete(d / "O" / "my-model_v2"); },
       {},
       {kFirst, kSecond, "O/my-model_v2"},
       [](const auto& ms, const fs::path& d) {
         // The display name comes from the folder name with the hyphen and the underscore turned
         // into spaces, and the provider is the owner folder.
         EXPECT_EQ(ms[2].name, "my model v2");
         EXPECT_EQ(ms[2].provider, "O");
         EXPECT_TRUE(ms[2].downloaded);
         EXPECT_EQ(ms[2].localPath, (d / "O" / "my-model_v2").string());
         EXPECT_GT(ms[2].installedBytes, 0);
       }},
      {"marker makes it partial",
       [](const fs::path& d) {
         Complete(d / "O" / "N");
         // The folder has the full set of files, so the marker alone is what turns downloaded off.
         // The local path stays set because the folder is there.
         Write(d / "O" / "N" / li::kMarkerName);
       },
       {},
       {kFirst, kSecond, "O/N"},
       [](const auto& ms, const fs::path&) {
         EXPECT_FALSE(ms[2].downloaded);
         EXPECT_FALSE(ms[2].localPath.empty());
       }},
      {"vocab without merges is not listed",
       [](const fs::path& d) {
         Write(d / "O" / "N" / "config.json");
         // vocab.json does not count as a tokenizer without its merges file, so a folder with
         // configuration and weights is still left out.
         Write(d / "O" / "N" / "vocab.json");
         Write(d / "O" / "N" / "model.safetensors");
       },
       {},
       {kFirst, kSecond},
       nullptr},
      {"folder named like weights is not weights",
       [](const fs::path& d) {
         Write(d / "O" / "N" / "config.json");
         Write(d / "O" / "N" / "tokenizer.json");
         // A directory takes the name of the weights file here, so the scan has to test for a
         // regular file and not just for an existing name.
         fs::create_directories(d / "O" / "N" / "model.safetensors");
       },
       {},
       {kFirst, kSecond},
       nullptr},
      {"index counts as weights",
       [](const fs::path& d) {
         Write(d / "O" / "N" / "config.json");
         Write(d / "O" / "N" / "tokenizer.model");
         // The index stands in for the weights although no shard is present, and tokenizer.model
         // is accepted in place of tokenizer.json.
         Write(d / "O" / "N" / "model.safetensors.index.json");
       },
       {},
       {kFirst, kSecond, "O/N"},
       nullptr},
      {"manifest naming another repository is ignored",
       [](const fs::path& d) {
         Complete(d / "O" / "N");
         // The folder position O/N outranks what the manifest claims. The id stays O/N and the
         // name falls back to N, so neither X/Y nor Other reaches the list.
         Write(d / "O" / "N" / li::kManifestName, R"({"id":"X/Y","repoId":"X/Y","name":"Other"})");
       },
       {},
       {kFirst, kSecond, "O/N"},
       [](const auto& ms, const fs::path&) { EXPECT_EQ(ms[2].name, "N"); }},
      {"manifest of a catalogue model adds nothing",
       [](const fs::path& d) {
         // Two ways to point at a catalogue row: a bare name without owner in the row's own
         // folder, and the full id in a folder with another name. Neither may produce a second
         // entry for the same model.
         Write(d / "quillmar" / "Tarsel-XS-2.1-NVFP4-mlx" / li::kManifestName,
               R"({"repoId":"Tarsel-XS-2.1-NVFP4-mlx"})");
         Write(d / "quillmar" / "x" / li::kManifestName, R"({"repoId":"quillmar/Tarsel-XS-2.1-NVFP4-mlx"})");
       },
       {},
       {kFirst, kSecond},
       nullptr},
      {"flat manifest one level deep",
       [](const fs::path& d) {
         Complete(d / "N");
         // One level deep there is no owner folder, so the manifest supplies the id O/N. Its empty
         // name and provider are filled from that id, giving N and O, while the local path remains
         // the flat folder.
         Write(d / "N" / li::kManifestName, R"({"repoId":"O/N","name":"","provider":""})");
       },
       {},
       {kFirst, kSecond, "O/N"},
       [](const auto& ms, const fs::path& d) {
         EXPECT_TRUE(ms[2].downloaded);
         EXPECT_EQ(ms[2].localPath, (d / "N").string());
         EXPECT_EQ(ms[2].provider, "O");
         EXPECT_EQ(ms[2].name, "N");
       }},
      {"failed record without folder is partial; completed without folder is nothing",
       [](const fs::path&) {},
       {rec("O/N", "failed"), rec("P/Q", "completed")},
       {kFirst, kSecond, "O/N"},
       [](const auto& ms, const fs::path&) {
         ASSERT_TRUE(ms[2].download);
         EXPECT_EQ(ms[2].download->status, "failed");
       }},
      {"record's repository before markers",
       [](const fs::path& d) {
         Write(d / "A" / "one" / li::kMarkerName);
         Write(d / "B" / "two" / li::kMarkerName);
       },
       {rec("B/two", "failed")},
       {kFirst, kSecond, "B/two", "A/one"},
       nullptr},
      {"dot-named owners are listed",
       [](const fs::path& d) { Complete(d / ".hidden" / "N"); },
       {},
       {kFirst, kSecond, ".hidden/N"},
       nullptr},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the files of one case out of the next listing.
    Fixture f;
    c.setup(f.dir.path);
    auto ms = f.List(c.records);
    EXPECT_EQ(Ids(ms), c.ids) << c.name;
    // The field checks index ms[2], which is out of range when the list came out shorter, so they
    // run only after the ids matched.
    if (c.check && Ids(ms) == c.ids) c.check(ms, f.dir.path);
  }
}

// Follows how an id is resolved: the catalogue takes a full id or a bare name and is
// case-sensitive, and the default is chosen from the environment first, then the configured id,
// then the first row.
TEST(LocalInferenceCatalog, CatalogueLookupAndDefaults) {
  EXPECT_TRUE(li::CatalogModel("gemma-4-e4b-it-qat-OptiQ-4bit"));
  EXPECT_TRUE(li::CatalogModel(kSecond));
  EXPECT_FALSE(li::CatalogModel("GEMMA-4-e4b-it-qat-OptiQ-4bit"));
  Fixture f;
  // The default is given as a bare name, yet the row with the full id must be marked.
  auto ms = f.List({}, "Tarsel-XS-2.1-NVFP4-mlx");
  EXPECT_TRUE(ms[0].isDefault);
  f.env.Set("QUILLMAR_LOCAL_INFERENCE_MODEL", "nowhere/model");
  // The variable wins even for a model that is neither in the catalogue nor on disk.
  EXPECT_EQ(f.server->DefaultModelID(kSecond), "nowhere/model");
  f.env.Set("QUILLMAR_LOCAL_INFERENCE_MODEL", std::nullopt);
  // A configured id that is neither installed nor in the catalogue is replaced by the first row,
  // while the second row is accepted below without being downloaded.
  EXPECT_EQ(f.server->DefaultModelID("not/installed"), kFirst);
  EXPECT_EQ(f.server->DefaultModelID(kSecond), kSecond);
}

// Separates a missing file, which is a success with an empty id, from a damaged one, which is an
// error that names the path.
TEST(LocalInferenceCatalog, ConfigFile) {
  Fixture f;
  auto none = f.server->LoadConfig();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // An opening bracket alone is incomplete JSON, so parsing has to fail.
  Write(f.config.path / "local-inference.json", "[");
  auto bad = f.server->LoadConfig();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind(
                "local inference config: parsing " + (f.config.path / "local-inference.json").string() + ": ", 0),
            0u);
  // Saving over the damaged file succeeds and replaces it. The bare name comes back as it was
  // given, without the owner added.
  ASSERT_TRUE(f.server->SaveConfig("Tarsel-XS-2.1-NVFP4-mlx"));
  EXPECT_EQ(*f.server->LoadConfig(), "Tarsel-XS-2.1-NVFP4-mlx");
}

// The folder variable is trimmed and a relative value is joined to the working directory. A value
// of blanks counts as unset, so the second variable is used, and its dot-dot is resolved:
// /tmp/q/../other becomes /tmp/other.
TEST(LocalInferenceCatalog, ModelsDirectoryChoice) {
  testsupport::EnvGuard env;
  env.Set("QUILLMAR_LOCAL_INFERENCE_MODELS_DIR", "  rel/models/  ");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(li::DefaultModelsDirectory(), std::string(cwd) + "/rel/models");
  env.Set("QUILLMAR_LOCAL_INFERENCE_MODELS_DIR", "   ");
  env.Set("QEV_MODELS_DIR", "/tmp/q/../other");
  EXPECT_EQ(li::DefaultModelsDirectory(), "/tmp/other");
}

// Destination paths are judged twice: by their text, which rejects dot-dot and absolute paths, and
// by what already exists on the way, which rejects a link or a plain file used as a folder.
TEST(LocalInferenceFolders, DestinationsAndParentChain) {
  TempDir d;
  fs::path model = d.path / "O" / "N";
  fs::create_directories(model);
  TempDir outside;
  // The link leads out of the model folder, so a download through it would write somewhere else.
  fs::create_symlink(outside.path, model / "linked");
  Write(model / "plain");
  struct Case {
    std::string repoPath;
    std::string wantErr;  // empty: ok
  } cases[] = {
      {"weights/a.safetensors", ""},
      {"../x.safetensors", "unsafe Hugging Face path \"../x.safetensors\""},
      {"/abs", "unsafe Hugging Face path \"/abs\""},
      {"linked/a.safetensors", "refusing to download through symlinked directory " + (model / "linked").string()},
      {"plain/a.safetensors", "refusing to download through non-directory " + (model / "plain").string()},
  };
  for (const auto& c : cases) {
    auto got = li::DestinationPath(model.string(), c.repoPath);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.repoPath << ": " << got.error().text();
      EXPECT_EQ(*got, (model / c.repoPath).string());
    } else {
      ASSERT_FALSE(got) << c.repoPath;
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
  }
  // The first argument is the inner path and the second the root, and a root contains itself.
  EXPECT_TRUE(li::PathContained((model / "x").string(), model.string()));
  EXPECT_TRUE(li::PathContained(model.string(), model.string()));
  EXPECT_FALSE(li::PathContained((d.path / "O").string(), model.string()));
  // N2 begins with the same characters as N, so a plain prefix comparison would wrongly accept it.
  // The comparison has to end at a path separator.
  EXPECT_FALSE(li::PathContained((d.path / "O" / "N2").string(), model.string()));
}

TEST(LocalInferenceFolders, NulBytesNeverReachTheSystem) {
  TempDir d;
  Complete(d.path / "a");
  // The explicit length keeps the NUL in the string. A system call would stop there and see the
  // existing folder a, which is why each call below must refuse the whole string before it gets
  // that far.
  std::string withNul = (d.path / "a").string() + std::string("\0b", 2);
  EXPECT_FALSE(li::DirectoryExists(withNul));
  EXPECT_FALSE(li::FileExists(withNul + "/config.json"));
  // -1 reports that there is no such file, so an empty file remains distinct from a missing one.
  EXPECT_EQ(li::ExistingFileSize((d.path / "a" / "config.json").string() + std::string("\0", 1)), -1);
  auto rm = li::RemoveAll(withNul);
  ASSERT_FALSE(rm);
  EXPECT_NE(rm.error().text().find("invalid argument"), std::string::npos) << rm.error().text();
  // Shows that the refused removal did not act on the shortened path.
  EXPECT_TRUE(fs::exists(d.path / "a" / "config.json"));
}

TEST(LocalInferenceFolders, RemoveAllAndSizesNeverFollowLinks) {
  TempDir d, outside;
  Write(outside.path / "keep", "12345");
  Write(d.path / "m" / "a", "abc");
  fs::create_symlink(outside.path, d.path / "m" / "link");
  // The file gives 3 bytes. The link counts with its own size, which on Linux is the length of its
  // target path, and the 5 bytes behind it are left out.
  EXPECT_EQ(li::DirectorySize((d.path / "m").string()), 3 + static_cast<int64_t>(outside.path.string().size()));
  ASSERT_TRUE(li::RemoveAll((d.path / "m").string()));
  EXPECT_FALSE(fs::exists(d.path / "m"));
  // Removal unlinks the link itself, so the folder it pointed to keeps its content.
  EXPECT_TRUE(fs::exists(outside.path / "keep"));
}

// Resuming needs a partial file, a non-blank tag beside it and a size below the expected total;
// otherwise the offset is 0 and the download starts over. With 100 bytes of 300 and a tag it gives
// 100 and the trimmed tag, whose quotes are part of the value.
TEST(LocalInferenceDownloads, ResumeOffsetsAndRanges) {
  TempDir d;
  std::string dest = (d.path / "f").string();
  EXPECT_EQ(li::ResumableDownloadOffset(dest, 300), (std::pair<int64_t, std::string>{0, ""}));
  Write(dest + ".part", std::string(100, 'x'));
  EXPECT_EQ(li::ResumableDownloadOffset(dest, 300).first, 0);  // no tag
  Write(dest + ".part.etag", "  \"abc\"\n");
  EXPECT_EQ(li::ResumableDownloadOffset(dest, 300), (std::pair<int64_t, std::string>{100, "\"abc\""}));
  EXPECT_EQ(li::ResumableDownloadOffset(dest, 100).first, 0);  // not shorter than the file
  Write(dest + ".part.etag", "   ");
  EXPECT_EQ(li::ResumableDownloadOffset(dest, 300).first, 0);

  EXPECT_EQ(li::ContentRangeStart("bytes 100-299/300"), 100);
  // An unknown total is acceptable because the start is all that is read. The next form has a star
  // instead of a range, so it has no start at all.
  EXPECT_EQ(li::ContentRangeStart("bytes 0-9/*"), 0);
  EXPECT_FALSE(li::ContentRangeStart("bytes */300"));
  EXPECT_FALSE(li::ContentRangeStart(""));
}

TEST(LocalInferenceDownloads, ProgressFigures) {
  using namespace std::chrono;
  // An arbitrary fixed start, since just the difference to the current time matters.
  auto t0 = steady_clock::time_point(seconds(100));
  struct Case {
    std::optional<steady_clock::time_point> started;
    int64_t startedBytes, done, total;
    steady_clock::duration elapsed;
    int64_t bps, eta;
  } cases[] = {
      {std::nullopt, 0, 10, 100, seconds(1), 0, 0},
      {t0, 50, 50, 100, seconds(1), 0, 0},             // nothing new
      {t0, 0, 10, 100, seconds(0), 0, 0},              // no time
      {t0, 0, 1, 100, seconds(2), 0, 0},               // below one byte a second
      {t0, 1000, 1100, 1350, seconds(2), 50, 5},       // resumed bytes are not speed
      {t0, 0, 300, 1000, milliseconds(1500), 200, 4},  // 3.5 s rounds up
      {t0, 0, 1000, 1000, seconds(1), 1000, 0},
  };
  for (const auto& c : cases) {
    auto f = li::DownloadProgressMetrics(c.started, c.startedBytes, c.done, c.total, t0 + c.elapsed);
    EXPECT_EQ(f.bytesPerSecond, c.bps);
    EXPECT_EQ(f.etaSeconds, c.eta);
  }
}

TEST(LocalInferenceEndpoint, BaseURLsResidencyAndHint) {
  struct U {
    const char* in;
    // Blanks, trailing slashes and a final v1 segment in either case are removed, so callers can
    // append their own /v1 path. v1x stays because it is a different segment, and a lone slash
    // leaves nothing.
    const char* want;
  } us[] = {{" http://h:1/V1// ", "http://h:1"},
            {"http://h/v1/", "http://h"},
            {"/", ""},
            {"http://h/api", "http://h/api"},
            {"http://h/v1x", "http://h/v1x"}};
  for (const auto& u : us) EXPECT_EQ(li::NormalizeStandaloneBaseURL(u.in), u.want) << u.in;

  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1000));
  // The previous state the cases compare with. Passing a null pointer instead means no state has
  // been reported yet.
  li::SidecarResidency loaded{"m", 4 * 1073741824LL, t, 300};
  struct R {
    const char* name;
    bool hasOld;
    li::SidecarResidency next;
    bool want;
  } rs[] = {
      {"first, nothing loaded", false, {"", 0, t, 300}, false},
      {"first, loaded", false, loaded, true},
      {"other model", true, {"n", loaded.memoryBytes, t, 300}, true},
      {"activity moved 2s", true, {"m", loaded.memoryBytes, t + seconds(2), 300}, false},
      {"activity moved past 2s", true, {"m", loaded.memoryBytes, t + seconds(2) + milliseconds(1), 300}, true},
      {"activity moved back", true, {"m", loaded.memoryBytes, t - seconds(60), 300}, false},
      {"memory up 512 MiB", true, {"m", loaded.memoryBytes + 536870912, t, 300}, true},
      {"memory down 512 MiB", true, {"m", loaded.memoryBytes - 536870912, t, 300}, true},
      {"memory up less", true, {"m", loaded.memoryBytes + 536870911, t, 300}, false},
  };
  for (const auto& r : rs) EXPECT_EQ(li::ResidencyChanged(r.hasOld ? &loaded : nullptr, r.next), r.want) << r.name;

  EXPECT_EQ(li::SidecarInstallHint().find("source checkout"), std::string::npos);
}

// Walks the search order by adding one candidate at a time: the explicit variable, then the folder
// of the running program, then PATH. The working directory must not contribute.
TEST(LocalInferenceEndpoint, SidecarSearch) {
  TempDir cwdDir, exeDir, pathDir;
  testsupport::EnvGuard env;
  env.Set("QUILLMAR_MLX_SIDECAR", std::nullopt);
  // PATH holds just the empty test folder, so a sidecar installed on the host cannot be found.
  env.Set("PATH", pathDir.str());
  // A repository the helper runs in plants programs where a development
  // checkout would keep them: none is found.
  for (const char* p :
       {"ui/apps/desktop-corvel/src-tauri/binaries/quillmar-mlx-sidecar", "cmd/quillmar-mlx-sidecar/scripts/dev-run.sh",
        "cmd/quillmar-mlx-sidecar/.build/release/quillmar-mlx-sidecar"})
    Write(cwdDir.path / p, "#!/bin/sh\n");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(cwdDir.str().c_str()), 0);
  // This file is never created; its folder is what the search uses.
  std::string exe = (exeDir.path / "quillmar-helper").string();
  auto none = li::SidecarExecutablePath(exe);
  EXPECT_FALSE(none.found) << none.path;

  Write(exeDir.path / "quillmar-mlx-sidecar", "");                                        // empty: skipped
  fs::create_directories(exeDir.path / "quillmar-mlx-sidecar-x86_64-unknown-linux-gnu");  // a folder: skipped
  EXPECT_FALSE(li::SidecarExecutablePath(exe).found);
  // A suffixed name is enough beside the program, even without the execute bit.
  Write(exeDir.path / "quillmar-mlx-sidecar-zz", "bin");
  EXPECT_EQ(li::SidecarExecutablePath(exe).path, (exeDir.path / "quillmar-mlx-sidecar-zz").string());
  Write(exeDir.path / "quillmar-mlx-sidecar-x86_64-unknown-linux-gnu.d", "bin");  // matches the glob, sorts first
  EXPECT_EQ(li::SidecarExecutablePath(exe).path,
            (exeDir.path / "quillmar-mlx-sidecar-x86_64-unknown-linux-gnu.d").string());
  // The explicit variable outranks the files beside the program. Its value is trimmed, and a
  // planted script is accepted here because it was named outright.
  env.Set("QUILLMAR_MLX_SIDECAR", " " + (cwdDir.path / "cmd/quillmar-mlx-sidecar/scripts/dev-run.sh").string() + " ");
  EXPECT_EQ(li::SidecarExecutablePath(exe).path,
            (cwdDir.path / "cmd/quillmar-mlx-sidecar/scripts/dev-run.sh").string());
  env.Set("QUILLMAR_MLX_SIDECAR", std::nullopt);
  // Empties the program's folder, since a match there would be returned before PATH is looked at.
  fs::remove_all(exeDir.path);
  fs::create_directories(exeDir.path);
  Write(pathDir.path / "quillmar-mlx-sidecar", "bin");
  EXPECT_FALSE(li::SidecarExecutablePath(exe).found);  // on PATH it must be executable
  fs::permissions(pathDir.path / "quillmar-mlx-sidecar", fs::perms::owner_all);
  EXPECT_EQ(li::SidecarExecutablePath(exe).path, (pathDir.path / "quillmar-mlx-sidecar").string());
  // Restores the working directory before the temporary folders are deleted. The checks after the
  // change use EXPECT, which does not return early, so a failed one still reaches this line.
  ASSERT_EQ(chdir(old), 0);
}
