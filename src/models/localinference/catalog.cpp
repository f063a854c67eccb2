/*
 * Describes the built-in local models, locates model folders on disk, and reads and writes the
 * manifest stored beside an installed model. A model may lie in a nested owner/name folder or in a
 * flat name folder, so lookups cover both depths. Whether a folder counts as downloaded depends on
 * its files and on the absence of a marker file; the same marker identifies partial downloads.
 * Manifests are read leniently for missing values but strictly for wrong types, and gaps are
 * filled from the repository id.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/dirs.h"
#include "core/files.h"
#include "core/json.h"
#include "models/localinference/localinference.h"
#include "models/util.h"

namespace quillmar::models::localinference {

namespace {
std::string LastElement(const std::string& id) {
  auto i = id.rfind('/');
  return i == std::string::npos ? id : id.substr(i + 1);
}
}  // namespace

std::vector<LocalInferenceModel> Catalog() {
  LocalInferenceModel a;
  a.id = a.repoId = "quillmar/Tarsel-XS-2.1-NVFP4-mlx";
  a.name = "Tarsel XS 2.1 NVFP4";
  a.provider = "quillmar";
  a.family = "Tarsel";
  a.quantization = "NVFP4";
  a.parameterSize = "33B / 3B active";
  a.description = "Quillmar Tarsel XS 2.1 33B/3B-active coding MoE, NVFP4 quantized.";
  a.contextWindow = 262144;
  a.tags = {"coding", "moe", "agentic"};
  LocalInferenceModel b;
  b.id = b.repoId = "mlx-community/gemma-4-e4b-it-qat-OptiQ-4bit";
  b.name = "Gemma 4 E4B IT QAT OptiQ 4-bit";
  b.provider = "Google";
  b.family = "Gemma 4";
  b.quantization = "OptiQ 4-bit";
  b.parameterSize = "7B";
  b.description = "MLX Community OptiQ mixed-precision quant of Gemma 4 E4B IT QAT.";
  b.contextWindow = 128000;
  b.tags = {"general", "small"};
  std::vector<LocalInferenceModel> out{a, b};
  // Runs after both entries have their repoId, since the two URLs are derived from it.
  for (auto& m : out) {
    m.source = "Hugging Face";
    m.recommended = true;
    m.sourceUrl = HuggingFaceModelURL(m.repoId);
    m.avatarUrl = HuggingFaceAvatarURL(m.repoId);
  }
  return out;
}

bool MatchesModelID(const LocalInferenceModel& m, const std::string& id) {
  // The short form works too: "Tarsel-XS-2.1-NVFP4-mlx" matches the first entry through the last
  // element of its repoId.
  return m.id == id || m.repoId == id || LastElement(m.repoId) == id;
}

std::optional<LocalInferenceModel> CatalogModel(const std::string& id) {
  // The temporary list lives until the loop ends, and the match is returned by value, so nothing
  // refers to the list afterwards. The first match wins.
  for (auto& m : Catalog()) {
    if (MatchesModelID(m, id)) return m;
  }
  return std::nullopt;
}

std::string ModelDirectory(const std::string& modelsDir, const std::string& repoID) {
  std::string out = modelsDir;
  size_t i = 0;
  // Joins one path element per pass, so "owner/name" becomes modelsDir, then owner, then name. An
  // id without a slash is joined whole in a single pass.
  for (;;) {
    size_t j = repoID.find('/', i);
    out = core::JoinPath(out, repoID.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

std::vector<std::string> CandidateModelPaths(const std::string& modelsDir, const std::string& repoID) {
  auto slash = repoID.find('/');
  // True for exactly one slash. "owner/name" then yields the nested folder first and the flat
  // "name" folder second; any other id yields one path.
  if (slash != std::string::npos && repoID.find('/', slash + 1) == std::string::npos) {
    return {ModelDirectory(modelsDir, repoID), core::JoinPath(modelsDir, repoID.substr(slash + 1))};
  }
  return {core::JoinPath(modelsDir, repoID)};
}

bool HasTokenizer(const std::string& dir) {
  if (FileExists(core::JoinPath(dir, "tokenizer.json")) || FileExists(core::JoinPath(dir, "tokenizer.model")))
    return true;
  // The vocabulary and merges files count only as a pair, while either file tested above is enough
  // alone.
  return FileExists(core::JoinPath(dir, "vocab.json")) && FileExists(core::JoinPath(dir, "merges.txt"));
}

bool HasSafetensors(const std::string& dir) {
  // The index file is accepted without checking that the weight files it refers to are present.
  if (FileExists(core::JoinPath(dir, "model.safetensors.index.json"))) return true;
  for (const auto& n : ListNames(dir)) {
    // The suffix is 12 characters long, so "more than 12" demands a non-empty stem and also keeps
    // the subtraction from wrapping around.
    if (n.size() > 12 && n.compare(n.size() - 12, 12, ".safetensors") == 0) {
      struct stat st {};
      if (StatPath(core::JoinPath(dir, n), &st, true) == 0 && !S_ISDIR(st.st_mode)) return true;
    }
  }
  return false;
}

bool IsDownloadedModel(const std::string& dir) {
  // The marker overrides everything else: a folder with all its files in place is still not
  // downloaded while the marker exists.
  return !FileExists(core::JoinPath(dir, kMarkerName)) && FileExists(core::JoinPath(dir, "config.json")) &&
         HasTokenizer(dir) && HasSafetensors(dir);
}

core::Status WriteInstalledModelManifest(const std::string& modelDir, const LocalInferenceModel& model) {
  core::Json j = core::Json::object();
  // The two ids stand in for each other: a blank id is taken from repoId, and an empty repoId is
  // then taken from the chosen id.
  std::string id = Trim(model.id).empty() ? Trim(model.repoId) : Trim(model.id);
  j["id"] = id;
  j["repoId"] = model.repoId.empty() ? id : model.repoId;
  j["name"] = model.name;
  j["provider"] = model.provider;
  // Empty optional values are left out, and the reader turns a missing key back into an empty
  // string or a default.
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("source", model.source);
  opt("sourceUrl", model.sourceUrl);
  opt("avatarUrl", model.avatarUrl);
  opt("family", model.family);
  opt("quantization", model.quantization);
  opt("parameterSize", model.parameterSize);
  opt("description", model.description);
  if (model.contextWindow) j["contextWindow"] = model.contextWindow;
  if (model.downloadBytes) j["downloadBytes"] = model.downloadBytes;
  if (!model.tags.empty()) j["tags"] = model.tags;
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the library's default
  // handler would throw instead.
  std::string text = j.dump(2, ' ', false, core::Json::error_handler_t::replace) + "\n";
  std::string path = core::JoinPath(modelDir, kManifestName);
  // A C path ends at its first NUL, so fopen would otherwise open a shorter path than the one
  // requested.
  if (path.find('\0') != std::string::npos)
    return core::Fail(core::Error::Wrap(core::Error::Errno("open", path, EINVAL), "writing local model manifest"));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return core::Fail(core::Error::Wrap(core::Error::Errno("open", path, errno), "writing local model manifest"));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved at once because fclose may change errno before the error is reported.
  int werr = errno;
  // Buffered bytes may reach the disk only at fclose, so its failure counts as a write failure. An
  // earlier fwrite error is kept in preference.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok)
    return core::Fail(core::Error::Wrap(core::Error::Errno("write", path, werr), "writing local model manifest"));
  chmod(path.c_str(), 0644);
  return {};
}

std::optional<LocalInferenceModel> ReadInstalledModelManifest(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  auto text = core::ReadWholeFile(path);
  if (!text) return std::nullopt;
  core::JsonDecoded decoded = core::DecodeJsonText(*text);
  const core::Json& j = decoded.value;
  if (!decoded.ok || !j.is_object()) return std::nullopt;
  // Three outcomes: a missing or null key gives an empty string, a string gives its text, and any
  // other type gives nullopt, which rejects the whole manifest below. The num helper does the same
  // with 0.
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto num = [&](const char* k) -> std::optional<int64_t> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return int64_t{0};
    if (!it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  LocalInferenceModel m;
  std::optional<std::string> id = str("id"), repo = str("repoId"), name = str("name"), provider = str("provider"),
                             source = str("source"), sourceUrl = str("sourceUrl"), avatarUrl = str("avatarUrl"),
                             family = str("family"), quant = str("quantization"), params = str("parameterSize"),
                             desc = str("description");
  auto ctxw = num("contextWindow"), dl = num("downloadBytes");
  if (!id || !repo || !name || !provider || !source || !sourceUrl || !avatarUrl || !family || !quant || !params ||
      !desc || !ctxw || !dl)
    return std::nullopt;
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& t : *it) {
      if (!t.is_string()) return std::nullopt;
      m.tags.push_back(t.get<std::string>());
    }
  }
  // A blank repoId falls back to the id. An id that cannot be normalized rejects the manifest,
  // since the defaults below are built from it.
  auto normalized = NormalizeHuggingFaceRepoID(Trim(*repo).empty() ? Trim(*id) : Trim(*repo));
  if (!normalized) return std::nullopt;
  m.repoId = *normalized;
  m.id = Trim(*id).empty() ? *normalized : Trim(*id);
  m.name = name->empty() ? HumanModelName(LastElement(*normalized)) : *name;
  // The default provider is the part before the slash: "mlx-community/some-model" gives
  // "mlx-community".
  m.provider = provider->empty() ? normalized->substr(0, normalized->find('/')) : *provider;
  m.source = Trim(*source).empty() ? "Hugging Face" : Trim(*source);
  m.sourceUrl = Trim(*sourceUrl).empty() ? HuggingFaceModelURL(*normalized) : Trim(*sourceUrl);
  m.avatarUrl = Trim(*avatarUrl).empty() ? HuggingFaceAvatarURL(*normalized) : Trim(*avatarUrl);
  m.family = *family;
  m.quantization = *quant;
  m.parameterSize = *params;
  m.description = *desc;
  m.contextWindow = *ctxw;
  m.downloadBytes = *dl;
  return m;
}

// The two passes match the flat and nested layouts of CandidateModelPaths, with flat manifests
// listed first.
std::vector<std::string> InstalledManifestPaths(const std::string& modelsDir) {
  std::vector<std::string> out;
  for (const auto& a : Glob1(modelsDir, "*")) {
    std::string p = core::JoinPath(core::JoinPath(modelsDir, a), kManifestName);
    struct stat st {};
    if (StatPath(p, &st, false) == 0) out.push_back(p);
  }
  for (const auto& ab : Glob2(modelsDir, "*", "*")) {
    std::string p = core::JoinPath(core::JoinPath(modelsDir, ab), kManifestName);
    struct stat st {};
    if (StatPath(p, &st, false) == 0) out.push_back(p);
  }
  return out;
}

std::optional<std::string> DirectoryRepoID(const std::string& modelsDir, const std::string& dir) {
  auto rel = RelPath(modelsDir, dir);
  // Refuses the models directory itself and anything above or beside it, as neither has a relative
  // path that names a repository.
  if (!rel || *rel == "." || *rel == ".." || rel->rfind("../", 0) == 0) return std::nullopt;
  return NormalizeHuggingFaceRepoID(*rel);
}

std::vector<std::string> PartialModelRepoIDs(const std::string& modelsDir) {
  std::vector<std::string> out;
  auto consider = [&](const std::string& folder) {
    struct stat st {};
    if (StatPath(core::JoinPath(folder, kMarkerName), &st, false) != 0) return;
    auto id = DirectoryRepoID(modelsDir, folder);
    // Two folders may normalize to the same id, so each id is added once.
    if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  };
  for (const auto& a : Glob1(modelsDir, "*")) consider(core::JoinPath(modelsDir, a));
  for (const auto& ab : Glob2(modelsDir, "*", "*")) consider(core::JoinPath(modelsDir, ab));
  std::sort(out.begin(), out.end());
  return out;
}

std::string DefaultModelsDirectory() {
  std::string dir = EnvTrim("QUILLMAR_LOCAL_INFERENCE_MODELS_DIR");
  // The second variable is read only if the first gives nothing, and the built-in location only if
  // both do. The result is made absolute in every case.
  if (dir.empty()) dir = EnvTrim("QEV_MODELS_DIR");
  if (dir.empty()) dir = core::JoinPath(core::QuillmarDirectory(), "models");
  return AbsPath(dir);
}

}  // namespace quillmar::models::localinference
