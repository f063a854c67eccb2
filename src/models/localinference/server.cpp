/*
 * Serves the local model requests: it reports state, searches the hub, starts and cancels
 * downloads, deletes models and picks the default. Requests that change something finish in
 * NotifyState, which rebuilds the whole state from configuration, disk and in-memory records,
 * pushes it to the client remembered last and returns it to the caller. Download jobs run on
 * background tasks that outlive the request that began them; mu_ guards their table, the progress
 * records, the sidecar pointer and the notifier. That lock is not recursive, so it is released
 * before waiting on a job, calling the client or building a state. A polling watcher announces
 * folder changes made from outside.
 */
#include "models/localinference/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/tasks.h"
#include "methods/errors.h"
#include "methods/request_client.h"
#include "models/util.h"

namespace quillmar::models::localinference {

namespace {
// Lower ranks sort first, so active downloads lead, then failed or cancelled ones, then completed
// ones. An unknown status gets 3 and goes last.
int StatusRank(const std::string& s) {
  if (s == "resolving" || s == "downloading") return 0;
  if (s == "failed" || s == "cancelled") return 1;
  if (s == "completed") return 2;
  return 3;
}
core::Error IDRequired() { return core::Error::New("local inference model id is required"); }

// The trimmed model id of a request. A NUL would end the id at the file
// system, where it names the model's folder.
core::Result<std::string> RequestModelID(const std::string& raw) {
  // Trimming comes before the empty check, so an id of blanks gets the same "required" error as a
  // missing one.
  std::string id = Trim(raw);
  if (id.empty()) return core::Fail(IDRequired());
  if (auto s = methods::RefuseNUL("modelId", id); !s) return core::Fail(s.error());
  return id;
}
}  // namespace

// ---------------------------------------------------------------- Server

Server::Server(Options options) : opts_(std::move(options)) {
  net::HTTPClientOptions json;
  // 64u << 20 is 67,108,864 bytes, the cap for one JSON body.
  json.maxBodyBytes = 64u << 20;
  json.redirectPolicy = net::LimitRedirects(10);
  json.credentialsToSubdomains = true;
  jsonClient_ = net::NewHTTPClient(json);
  // The file client copies the JSON options, so redirects and credentials behave alike in both;
  // just the body limit differs.
  net::HTTPClientOptions file = json;
  file.maxBodyBytes = 0;
  fileClient_ = net::NewHTTPClient(file);
}

// Download tasks hold a bare pointer to this server, so its members must outlive them. Each
// unfinished job is cancelled, then waited for with a context that has no deadline.
Server::~Server() {
  std::vector<std::shared_ptr<Signal>> waits;
  {
    std::lock_guard g(mu_);
    for (auto& [id, job] : downloadJobs_) {
      if (job && !job->done->Raised()) {
        job->cancel();
        waits.push_back(job->done);
      }
    }
  }
  // Waiting happens after mu_ is released, because a job that needs the lock to finish could
  // otherwise not raise its signal.
  for (auto& w : waits) w->Wait(core::Context::Background());
}

// A client given in the options replaces both built-in ones, so its own limits then apply to JSON
// and file requests alike.
std::shared_ptr<net::HTTPClient> Server::JsonClient() const {
  return opts_.httpClient ? opts_.httpClient : jsonClient_;
}
std::shared_ptr<net::HTTPClient> Server::FileClient() const {
  return opts_.httpClient ? opts_.httpClient : fileClient_;
}

std::chrono::steady_clock::time_point Server::Now() const {
  return opts_.clock ? opts_.clock() : std::chrono::steady_clock::now();
}

// Returns the stored default id. A missing file, an absent key and a null value all give an empty
// string, which callers read as "no default chosen"; other read failures and malformed content are
// errors.
core::Result<std::string> Server::LoadConfig() {
  int err = 0;
  auto text = core::ReadWholeFile(opts_.configPath, &err);
  if (!text) {
    if (err == ENOENT) return std::string();
    return core::Fail(core::Error::WrapWithText(
        text.error(), "local inference config: reading " + opts_.configPath + ": " + text.error().text()));
  }
  core::JsonDecoded decoded = core::DecodeJsonText(*text);
  const core::Json& j = decoded.value;
  std::string parseErr = decoded.error;
  // Without this check a file holding [] would pass as a configuration with no default, since a
  // key lookup on an array finds nothing.
  if (decoded.ok && !j.is_object()) {
    parseErr = "json: cannot unmarshal " + core::JsonKindName(j) + " into Go value of type localinference.configFile";
  }
  std::string id;
  if (parseErr.empty()) {
    if (auto it = j.find("defaultModelId"); it != j.end() && !it->is_null()) {
      if (it->is_string()) id = it->get<std::string>();
      else
        parseErr = "json: cannot unmarshal " + core::JsonKindName(*it) +
                   " into Go struct field configFile.defaultModelId of type string";
    }
  }
  if (!parseErr.empty()) return core::Fail("local inference config: parsing " + opts_.configPath + ": " + parseErr);
  return id;
}

// The lock lasts as long as the returned object, so a caller must keep it in a variable across its
// load and save.
core::Result<core::FileLock> Server::LockConfig() {
  auto lock = core::LockBeside(opts_.configPath);
  if (!lock) return core::Fail(core::Error::Wrap(lock.error(), "local inference config: locking"));
  return lock;
}

// Rebuilds the file from this one value, so nothing else in it survives. An empty id writes an
// empty object, which LoadConfig reads back as no default. The callers here hold LockConfig around
// it.
core::Status Server::SaveConfig(const std::string& modelID) {
  core::Json j = core::Json::object();
  if (!modelID.empty()) j["defaultModelId"] = modelID;
  // The replace handler swaps invalid UTF-8 in the id for U+FFFD; the default handler would throw
  // an exception from dump.
  std::string text = j.dump(2, ' ', false, core::Json::error_handler_t::replace) + "\n";
  auto slash = opts_.configPath.rfind('/');
  // For "a/b/c.json" this creates "a/b", open to its owner alone. A bare file name has no folder
  // to create.
  if (slash != std::string::npos) {
    if (int e = core::MkdirAll(opts_.configPath.substr(0, slash), 0700)) {
      return core::Fail(core::Error::Wrap(core::Error::Errno("mkdir", opts_.configPath.substr(0, slash), e),
                                          "local inference config: creating directory"));
    }
  }
  if (auto s = core::WriteFileAtomic(opts_.configPath, text); !s) {
    return core::Fail(core::Error::WrapWithText(
        s.error(), "local inference config: writing " + opts_.configPath + ": " + s.error().text()));
  }
  return {};
}

// The environment variable wins and is taken unchecked. The configured id counts while it is in
// the catalog or installed; otherwise the fallback is returned and the file is left as it is, so a
// model installed again later becomes the default again.
std::string Server::DefaultModelID(const std::string& configured) {
  if (std::string env = EnvTrim("QUILLMAR_LOCAL_INFERENCE_MODEL"); !env.empty()) return env;
  if (!configured.empty()) {
    if (CatalogModel(configured)) return configured;
    if (InstalledModelByID(DefaultModelsDirectory(), configured)) return configured;
  }
  return kFallbackModelID;
}

// Copies the records under the lock and sorts the copy outside it. With "a" completed and "b"
// downloading the result is b, a; equal ranks go by model id.
std::vector<LocalInferenceDownloadState> Server::DownloadStateSnapshots() {
  std::vector<LocalInferenceDownloadState> out;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, st] : downloadStates_) out.push_back(st);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    int ra = StatusRank(a.status), rb = StatusRank(b.status);
    if (ra != rb) return ra < rb;
    return a.modelId < b.modelId;
  });
  return out;
}

// Finished jobs stay in the table, so an entry alone proves nothing; a job is running until its
// done signal is raised.
bool Server::AnyDownloadRunning() {
  std::lock_guard g(mu_);
  for (const auto& [id, job] : downloadJobs_) {
    if (job && !job->done->Raised()) return true;
  }
  return false;
}

// The first match decides: an external base URL, then a live sidecar, then an unsupported machine,
// then a missing executable. "stopped" remains when the machine is supported and the executable is
// found but no sidecar runs.
LocalInferenceRuntimeState Server::RuntimeState(const std::string& defaultID) {
  LocalInferenceRuntimeState r;
  r.supported = CurrentMachineProfile().supported;
  r.status = "stopped";
  r.agentServer = "local";
  r.defaultModelId = defaultID;
  // This comes before the support check, so an external server is reported even on a machine that
  // cannot run the sidecar itself.
  if (std::string base = NormalizeStandaloneBaseURL(EnvTrim("QUILLMAR_LOCAL_INFERENCE_BASE_URL")); !base.empty()) {
    r.status = "external";
    r.baseUrl = base;
    return r;
  }
  {
    std::lock_guard g(mu_);
    if (sidecar_ && !sidecar_->done->Raised()) {
      r.status = "running";
      r.baseUrl = sidecar_->baseURL;
      // The residency pointer is guarded by mu_, hence the read inside this block. Memory and last
      // activity are filled in just when a model is loaded.
      if (auto res = sidecar_->residency) {
        r.loadedModelId = res->loadedModelID;
        r.idleUnloadSeconds = res->idleUnloadSeconds;
        if (!res->loadedModelID.empty()) {
          r.loadedMemoryBytes = res->memoryBytes;
          r.lastActivityUnixMs =
              std::chrono::duration_cast<std::chrono::milliseconds>(res->lastActivity.time_since_epoch()).count();
        }
      }
      return r;
    }
  }
  if (!r.supported) {
    r.status = "unavailable";
    r.unavailableReason = kUnsupportedReason;
    return r;
  }
  if (!SidecarExecutablePath("").found) {
    r.status = "unavailable";
    r.unavailableReason = "local MLX sidecar is not installed; " + SidecarInstallHint() +
                          ", or set QUILLMAR_LOCAL_INFERENCE_BASE_URL to a running OpenAI-compatible MLX server";
  }
  return r;
}

// Builds one full state. An unreadable configuration fails the whole call. The lock is not held
// throughout, so the runtime part can be slightly newer than the downloads.
core::Result<LocalInferenceState> Server::StateWithMetadataFetch(const core::Context& ctx, bool fetch) {
  auto configured = LoadConfig();
  if (!configured) return core::Fail(configured.error());
  LocalInferenceState s;
  s.modelsDirectory = DefaultModelsDirectory();
  std::string defaultID = DefaultModelID(*configured);
  // One snapshot serves both the download list and the catalog, so the two cannot disagree about a
  // download's progress.
  s.downloads = DownloadStateSnapshots();
  s.catalog = DecorateCatalog(ctx, s.modelsDirectory, defaultID, fetch, s.downloads, CurrentMachineProfile());
  s.runtime = RuntimeState(defaultID);
  return s;
}

// Stores the calling client as the receiver of later announcements, replacing the one before. A
// context without a notify function leaves the earlier client in place.
void Server::RememberClient(const core::Context& client) {
  const methods::RequestClient* rc = methods::RequestClientOf(client);
  if (!rc || !rc->notify) return;
  auto notify = rc->notify;
  // Announcements go out long after the request has ended, so the kept context must not be
  // cancelled along with it.
  core::Context keep = core::WithoutCancel(client);
  std::lock_guard g(mu_);
  notify_ = [notify, keep](const core::Context&, const LocalInferenceDidChangeParams& p) {
    return notify(keep, "quillmar/localInference/didChange", core::ToJson(p));
  };
}

core::Status Server::NotifyDidChange(const core::Context& ctx, const LocalInferenceState& state) {
  Notifier n;
  {
    std::lock_guard g(mu_);
    // The function is copied so that it runs without mu_: a slow client then blocks no one else,
    // and a concurrent RememberClient may replace the member meanwhile.
    n = notify_;
  }
  core::log::Attrs attrs{{"downloads", static_cast<int64_t>(state.downloads.size())}};
  if (state.downloads.empty()) {
    attrs.emplace_back("download_status", "none");
  } else {
    // The snapshot is sorted by rank, so the front record is an active download whenever there is
    // one.
    const auto& d = state.downloads.front();
    attrs.emplace_back("model_id", d.modelId);
    attrs.emplace_back("download_status", d.status);
    attrs.emplace_back("current_file", d.currentFile);
    attrs.emplace_back("files_completed", d.filesCompleted);
    attrs.emplace_back("files_total", d.filesTotal);
    attrs.emplace_back("bytes_downloaded", d.bytesDownloaded);
    attrs.emplace_back("bytes_total", d.bytesTotal);
    attrs.emplace_back("bytes_per_second", d.bytesPerSecond);
    attrs.emplace_back("eta_seconds", d.etaSeconds);
  }
  // Having no client yet is not an error, so work that nobody is listening to can still go on.
  if (!n) {
    core::log::Warn("local inference: no client notifier registered for state change", attrs);
    return {};
  }
  LocalInferenceDidChangeParams p;
  p.state = state;
  if (auto s = n(ctx, p); !s) return s;
  core::log::Debug("local inference: notified state change", attrs);
  return {};
}

// Announces the current state and returns it. Metadata fetching is off here, unlike in GetState. A
// failed send becomes the caller's error even though the change being announced has been made. A
// null client keeps the registered one, which suits background callers.
core::Result<LocalInferenceState> Server::NotifyState(const core::Context& ctx, const core::Context* client) {
  if (client) RememberClient(*client);
  auto state = StateWithMetadataFetch(ctx, false);
  if (!state) return state;
  if (auto s = NotifyDidChange(ctx, *state); !s) return core::Fail(s.error());
  return state;
}

void Server::NotifyStateBestEffort() {
  auto st = NotifyState(core::Context::Background(), nullptr);
  if (!st) core::log::Warn("local inference: failed to notify state change", {{"error", st.error()}});
}

core::Result<LocalInferenceState> Server::GetState(const core::Context& ctx) {
  RememberClient(ctx);
  return StateWithMetadataFetch(ctx, true);
}

core::Result<LocalInferenceState> Server::SetDefaultModel(const core::Context& ctx,
                                                          const LocalInferenceSetDefaultModelParams& p) {
  auto requested = RequestModelID(p.modelId);
  if (!requested) return core::Fail(requested.error());
  const std::string& id = *requested;
  {
    auto lock = LockConfig();
    if (!lock) return core::Fail(lock.error());
    // The loaded value is not used; the call makes a malformed file stop the change instead of
    // being overwritten.
    if (auto c = LoadConfig(); !c) return core::Fail(c.error());
    // A catalog model may be chosen before it is downloaded; an id outside the catalog must
    // already be installed.
    if (!CatalogModel(id) && !InstalledModelByID(DefaultModelsDirectory(), id))
      return core::Fail("local inference model " + core::GoQuote(id) + " is not installed");
    if (auto s = SaveConfig(id); !s) return core::Fail(s.error());
  }
  return NotifyState(ctx, &ctx);
}

core::Result<LocalInferenceSearchModelsState> Server::SearchModels(const core::Context& ctx,
                                                                   const LocalInferenceSearchModelsParams& p) {
  RememberClient(ctx);
  LocalInferenceSearchModelsState out;
  std::string q = Trim(p.query);
  // A blank query returns an empty list without reading the configuration or asking the hub,
  // though the client has been remembered.
  if (q.empty()) return out;
  auto configured = LoadConfig();
  if (!configured) return core::Fail(configured.error());
  std::string dir = DefaultModelsDirectory();
  std::string def = DefaultModelID(*configured);
  auto models = SearchHuggingFaceModels(ctx, q, dir, def, DownloadStateSnapshots());
  if (!models) return core::Fail(models.error());
  out.models = std::move(*models);
  return out;
}

// ---------------------------------------------------------------- downloads and deletion

core::Result<LocalInferenceState> Server::DownloadModel(const core::Context& ctx,
                                                        const LocalInferenceDownloadModelParams& p) {
  auto requested = RequestModelID(p.modelId);
  if (!requested) return core::Fail(requested.error());
  const std::string& id = *requested;
  // Each state needs a readable configuration, so a broken one is reported here before any hub
  // lookup or job.
  if (auto c = LoadConfig(); !c) return core::Fail(c.error());
  std::string modelsDir = DefaultModelsDirectory();
  auto model = ResolveDownloadModel(ctx, id, modelsDir);
  if (!model) return core::Fail(model.error());
  if (IsDownloadedModel(ModelDirectory(modelsDir, model->repoId))) return NotifyState(ctx, &ctx);

  // The job hangs off the background context rather than the request's, so the download goes on
  // after this call returns and ends early just through its own cancel function.
  auto [jobCtx, cancel] = core::WithCancel(core::Context::Background());
  auto job = std::make_shared<DownloadJob>();
  job->modelID = model->id;
  job->cancel = cancel;
  {
    std::unique_lock g(mu_);
    auto it = downloadJobs_.find(job->modelID);
    // A second request for a running model joins the first: its unused context is released and the
    // current state returned. The unlock must come first, as NotifyState takes mu_ itself.
    if (it != downloadJobs_.end() && it->second && !it->second->done->Raised()) {
      g.unlock();
      cancel();
      return NotifyState(ctx, &ctx);
    }
    // Job and record go in under one lock, so no reader sees one without the other. A finished job
    // or old record for the same model is replaced, which is how a retry starts afresh.
    downloadJobs_[job->modelID] = job;
    LocalInferenceDownloadState rec;
    rec.modelId = job->modelID;
    rec.status = "resolving";
    rec.currentFile = "Resolving Hugging Face files";
    downloadStates_[job->modelID] = rec;
  }
  // Announced before the task starts, so the client sees "resolving" ahead of any progress. If
  // this fails, the job is withdrawn and nothing is downloaded.
  auto state = NotifyState(ctx, &ctx);
  if (!state) {
    cancel();
    {
      std::lock_guard g(mu_);
      if (auto it = downloadJobs_.find(job->modelID); it != downloadJobs_.end() && it->second == job) {
        downloadJobs_.erase(it);
        downloadStates_.erase(job->modelID);
      }
    }
    // No task will run to raise this signal, and a CancelDownload or destructor that already
    // picked up the job would otherwise wait on it forever.
    job->done->Raise();
    return state;
  }
  core::Go([this, jobCtx = jobCtx, job, modelsDir, m = *model] { RunDownload(jobCtx, job, modelsDir, m); });
  return state;
}

// Cancels the matching job and waits for it to end, so the state returned is taken after the job's
// last step. With nothing running it simply reports the current state.
core::Result<LocalInferenceState> Server::CancelDownload(const core::Context& ctx,
                                                         const LocalInferenceCancelDownloadParams& p) {
  auto requested = RequestModelID(p.modelId);
  if (!requested) return core::Fail(requested.error());
  const std::string& id = *requested;
  std::vector<std::shared_ptr<Signal>> waits;
  {
    std::lock_guard g(mu_);
    for (auto& [key, job] : downloadJobs_) {
      if (job && job->modelID == id && !job->done->Raised()) {
        job->cancel();
        waits.push_back(job->done);
      }
    }
  }
  for (auto& w : waits) {
    // If the request's context ends first the caller gets that error, but the download stays
    // cancelled.
    if (!w->Wait(ctx)) return core::Fail(ctx.Err());
  }
  return NotifyState(ctx, &ctx);
}

// Drops finished jobs and progress records kept under the model's id or its repository id.
void Server::ClearDownloadStateForModel(const LocalInferenceModel& m) {
  std::lock_guard g(mu_);
  for (auto it = downloadJobs_.begin(); it != downloadJobs_.end();) {
    if (!it->second) {
      it = downloadJobs_.erase(it);
      continue;
    }
    if (it->second->modelID == m.id || it->second->modelID == m.repoId) {
      // A new download of the same model may have begun meanwhile; its job and record must stay,
      // so the cleanup stops here.
      if (!it->second->done->Raised()) return;
      it = downloadJobs_.erase(it);
      continue;
    }
    ++it;
  }
  for (auto it = downloadStates_.begin(); it != downloadStates_.end();) {
    if (it->second.modelId == m.id || it->second.modelId == m.repoId) it = downloadStates_.erase(it);
    else ++it;
  }
}

// Stops whatever may be using the model, removes its folder, then forgets its records and, if it
// was the default, replaces that. The order matters: files go last among the steps that can be
// refused, and the default is touched after they are gone.
core::Result<LocalInferenceState> Server::DeleteModel(const core::Context& ctx,
                                                      const LocalInferenceDeleteModelParams& p) {
  auto requested = RequestModelID(p.modelId);
  if (!requested) return core::Fail(requested.error());
  const std::string& id = *requested;
  auto configured = LoadConfig();
  if (!configured) return core::Fail(configured.error());
  std::string modelsDir = DefaultModelsDirectory();
  std::optional<LocalInferenceModel> model = CatalogModel(id);
  if (!model) model = InstalledModelByID(modelsDir, id);
  if (!model) {
    // An id that is neither in the catalog nor recognised as installed can still name a
    // repository, so remains of a partial download can be deleted too.
    if (auto repo = NormalizeHuggingFaceRepoID(id)) {
      LocalInferenceModel bare;
      bare.id = bare.repoId = *repo;
      model = bare;
    }
  }
  if (!model) return core::Fail("local inference model " + core::GoQuote(id) + " is not known");

  std::string dir;
  for (const auto& c : CandidateModelPaths(modelsDir, model->repoId)) {
    if (DirectoryExists(c)) {
      dir = c;
      break;
    }
  }
  // A download may have failed before creating a folder, so its record is still cleared and the
  // call succeeds.
  if (dir.empty()) {
    ClearDownloadStateForModel(*model);
    return NotifyState(ctx, &ctx);
  }
  auto rel = RelPath(modelsDir, dir);
  // Testing for "../" with the slash refuses "../x" but accepts a folder inside that is merely
  // named "..x".
  if (!rel || *rel == ".." || rel->rfind("../", 0) == 0)
    return core::Fail("refusing to delete model outside models directory: " + dir);
  auto slash = AbsPath(dir).rfind('/');
  // For a model in /m/org/name the folder checked is /m/org, the one the removal takes place in.
  if (auto s = ExistingParentChainIsSafe(modelsDir, AbsPath(dir).substr(0, slash)); !s) return core::Fail(s.error());

  std::shared_ptr<Signal> wait;
  std::shared_ptr<ManagedSidecar> sidecar;
  {
    std::lock_guard g(mu_);
    for (auto& [key, job] : downloadJobs_) {
      if (job && (job->modelID == model->id || job->modelID == model->repoId) && !job->done->Raised()) {
        job->cancel();
        wait = job->done;
        break;
      }
    }
    // Taking the pointer out under the lock makes RuntimeState stop reporting the sidecar at once.
    // It is shut down whichever model it has loaded.
    sidecar = std::move(sidecar_);
    sidecar_.reset();
  }
  if (auto s = ShutdownSidecar(sidecar); !s) return core::Fail(s.error());
  // The download must have ended before the folder goes, or it could write files back into it. If
  // the context ends first, the folder is left in place.
  if (wait && !wait->Wait(ctx)) return core::Fail(ctx.Err());
  if (auto s = RemoveAll(dir); !s) {
    return core::Fail(core::Error::WrapWithText(
        s.error(), "deleting local inference model " + core::GoQuote(model->id) + ": " + s.error().text()));
  }
  // The cached sizes were measured with the model still on disk, so they are dropped before the
  // next state is built.
  InvalidateDirectorySizes();
  ClearDownloadStateForModel(*model);
  {
    // The default is judged as it is now: another helper may have changed
    // it while the model was being removed.
    auto lock = LockConfig();
    if (!lock) return core::Fail(lock.error());
    auto current = LoadConfig();
    if (!current) return core::Fail(current.error());
    const std::string& def = *current;
    // The part after the last slash: "org/name" gives "name", and an id without a slash is kept
    // whole. The stored default may be written in this short form, so it is compared as well.
    std::string last =
        model->repoId.substr(model->repoId.rfind('/') == std::string::npos ? 0 : model->repoId.rfind('/') + 1);
    if (!def.empty() && (def == model->id || def == model->repoId || def == last)) {
      if (auto s = SaveConfig(kFallbackModelID); !s) return core::Fail(s.error());
    }
  }
  return NotifyState(ctx, &ctx);
}

// Cancelled jobs may still be winding down when this returns; the destructor is what waits for
// them.
core::Status Server::Close() {
  std::shared_ptr<ManagedSidecar> sidecar;
  {
    std::lock_guard g(mu_);
    for (auto& [key, job] : downloadJobs_) {
      if (job && !job->done->Raised()) job->cancel();
    }
    sidecar = std::move(sidecar_);
    sidecar_.reset();
  }
  return ShutdownSidecar(sidecar);
}

// ---------------------------------------------------------------- watcher

namespace {
// Two stamps differ when either the modification time or the size does, which is what the watcher
// takes as a change.
struct DirStamp {
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool operator==(const DirStamp&) const = default;
};
using StampTable = std::map<std::string, DirStamp>;

// Stamps the root and two levels of folders below it, leaving plain files out. A folder's time
// moves when an entry directly in it is added, removed or renamed, so a file rewritten in place
// goes unnoticed. A missing root gives an empty table, so its later creation counts as a change.
StampTable CurrentModelsDirStamp(const std::string& dir) {
  StampTable t;
  auto stamp = [&](const std::string& p) {
    struct stat st {};
    if (StatPath(p, &st, true) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007.
    t[p] = {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<int64_t>(st.st_size)};
    return true;
  };
  if (!stamp(dir)) return t;
  for (const auto& a : ListNames(dir)) {
    std::string pa = core::JoinPath(dir, a);
    // A plain file, or a folder that vanished since the listing, is skipped along with anything
    // below it.
    if (!stamp(pa)) continue;
    for (const auto& b : ListNames(pa)) stamp(core::JoinPath(pa, b));
  }
  return t;
}
}  // namespace

// The task uses this server directly, so the returned function must be called before the server is
// destroyed. It waits for the loop to finish, so calling it from within the watcher's own
// notification would block forever.
std::function<void()> Server::WatchModelsDirectory(std::chrono::steady_clock::duration interval) {
  auto [stopCtx, stop] = core::WithCancel(core::Context::Background());
  // The baseline is taken before the task starts, so a change made between this call and the first
  // poll is still noticed.
  auto stamps = std::make_shared<StampTable>(CurrentModelsDirStamp(DefaultModelsDirectory()));
  auto finished = std::make_shared<Signal>();
  core::Go([this, stopCtx = stopCtx, interval, stamps, finished] {
    while (core::Sleep(stopCtx, interval)) {
      StampTable now = CurrentModelsDirStamp(DefaultModelsDirectory());
      bool changed = now != *stamps;
      *stamps = std::move(now);
      // The stamps have already been updated, so folder changes seen during a download are
      // absorbed rather than announced once it ends.
      if (!changed || AnyDownloadRunning()) continue;
      bool hasNotifier;
      {
        std::lock_guard g(mu_);
        hasNotifier = static_cast<bool>(notify_);
      }
      // Checking first spares building a state, and logging a warning, when no client has
      // registered. The lock is released by now because the call takes it again.
      if (hasNotifier) NotifyStateBestEffort();
    }
    finished->Raise();
  });
  return [stop = stop, finished] {
    stop();
    finished->Wait(core::Context::Background());
  };
}

}  // namespace quillmar::models::localinference
