/*
 * Keeps the voice input server's settings, model files, download job and whisper-server child, and
 * answers most requests with a fresh state built from them. Settings and models are read from disk
 * on each request, while the job, its progress and the child live in memory under mu_. Requests
 * change one of these and then call State for the answer. Slow work, such as waiting for a task or
 * stopping the child, happens after mu_ is released, because the download task needs that lock to
 * finish.
 */
#include "models/voice/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/record_impl.h"
#include "core/tasks.h"
#include "models/util.h"
#include "models/voice/internal.h"

namespace quillmar::models::voice {

namespace internal {

// An empty file counts as missing. stat follows links, so a link to a regular file passes. size is
// written only when the answer is true.
bool RegularFileAbove0(const std::string& path, int64_t* size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  if (size) *size = st.st_size;
  return true;
}

std::string ModelFileName(const std::string& id) { return "ggml-" + id + ".bin"; }

// "models/x.bin" gives "models", "/x.bin" gives "/" and "x.bin" gives ".", so the result can
// always be used as a folder.
std::string DirName(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace internal

using internal::DirName;
using internal::ModelFileName;
using internal::RegularFileAbove0;

namespace {

// A relative path is resolved against the working directory at the time of the call. If that
// cannot be read, the path comes back unchanged.
std::string MakeAbsClean(const std::string& p) {
  if (core::IsAbsPath(p)) return core::CleanPath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return p;
  return core::CleanPath(core::JoinPath(buf, p));
}

// The on-disk settings record.
struct ConfigFile {
  std::string modelId;
  static auto Fields() { return std::make_tuple(core::Field("modelId", &ConfigFile::modelId).OmitEmpty()); }
};

}  // namespace

// The sizes and digests are what a hub download is checked against, so they have to change
// together with kModelRevision.
const std::vector<CatalogEntry>& DefaultCatalog() {
  static const std::vector<CatalogEntry> catalog = {
      {"tiny", "Whisper Tiny", true, false, 77691713,
       "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
      {"base", "Whisper Base", true, true, 147951465,
       "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
      {"small", "Whisper Small", true, false, 487601967,
       "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
      {"large-v3-turbo", "Whisper Large v3 Turbo", true, false, 1624555275,
       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
  };
  return catalog;
}

std::string DefaultModelsDirectory() {
  std::string dir = EnvTrim("QUILLMAR_VOICE_INPUT_MODELS_DIR");
  if (dir.empty()) dir = core::JoinPath(core::JoinPath(core::QuillmarDirectory(), "models"), "whisper");
  return MakeAbsClean(dir);
}

// ------------------------------------------------------------------ Server

Server::Server(ServerOptions options) : opts_(std::move(options)) {
  if (!opts_.httpClient) {
    net::HTTPClientOptions o;
    o.maxBodyBytes = 0;
    opts_.httpClient = net::NewHTTPClient(std::move(o));
  }
}

Server::~Server() {
  std::shared_ptr<DownloadJob> job;
  {
    std::lock_guard lk(mu_);
    // The job is kept here because Close only cancels it and does not wait for its task.
    job = downloadJob_;
  }
  (void)Close();
  // The download task and the exit watchers use this server until they end.
  if (job) job->done.Wait(Context());
  // The wait releases lk while it sleeps, so the watchers can take mu_ to count themselves down.
  std::unique_lock lk(mu_);
  watchersDone_.wait(lk, [this] { return watchers_ == 0; });
}

void Server::ReportError(const std::string& operation, const Error& err) {
  if (opts_.reportError && err) opts_.reportError(operation, err);
}

const CatalogEntry* Server::Find(const std::string& id) const {
  for (const auto& e : opts_.catalog)
    if (e.id == id) return &e;
  return nullptr;
}

// A missing file is no error: it means that nothing was chosen yet and gives "". A file that
// cannot be read or parsed is an error.
Result<std::string> Server::LoadConfig() {
  int err = 0;
  auto text = core::ReadWholeFile(opts_.configPath, &err);
  if (!text) {
    if (err == ENOENT) return std::string();
    return Fail(Error::WrapWithText(text.error(),
                                    "voice input config: reading " + opts_.configPath + ": " + text.error().text()));
  }
  ConfigFile cfg;
  auto parsed = core::ParseJson(*text);
  Status st = parsed ? core::FromJson(*parsed, cfg) : Status(Fail(parsed.error()));
  if (!st)
    return Fail(
        Error::WrapWithText(st.error(), "voice input config: parsing " + opts_.configPath + ": " + st.error().text()));
  return cfg.modelId;
}

// The caller must hold the lock beside the file, as SetModel does, since other processes may write
// it too.
Status Server::SaveConfig(const std::string& id) {
  std::string text = core::DumpJson(core::ToJson(ConfigFile{id}), 2) + "\n";
  std::string dir = DirName(opts_.configPath);
  if (int e = core::MkdirAll(dir, 0755); e != 0)
    return Fail(Error::WrapWithText(Error::Errno("mkdir", dir, e),
                                    "voice input config: creating directory: " + Error::Errno("mkdir", dir, e).text()));
  core::AtomicWriteOptions o;
  o.mode = 0644;
  auto w = core::AtomicWrite(opts_.configPath, text, o);
  if (!w)
    return Fail(Error::WrapWithText(w.error().cause,
                                    "voice input config: writing " + opts_.configPath + ": " + w.error().cause.text()));
  return {};
}

// The environment wins over the settings file, which wins over the built-in default. With the
// variable set the file is not even read.
Result<std::string> Server::SelectedModelID() {
  std::string env = EnvTrim("QUILLMAR_VOICE_INPUT_MODEL");
  if (!env.empty()) return env;
  auto stored = LoadConfig();
  if (!stored) return Fail(stored.error());
  if (!stored->empty()) return *stored;
  return std::string(kDefaultModelID);
}

std::vector<VoiceInputModel> Server::Models(const std::string& folder, const std::string& selected) {
  std::vector<VoiceInputModel> out;
  for (const auto& e : opts_.catalog) {
    VoiceInputModel m;
    m.id = e.id;
    m.name = e.name;
    m.multilingual = e.multilingual;
    m.recommended = e.recommended;
    m.isDefault = e.id == kDefaultModelID;
    m.selected = e.id == selected;
    m.downloadBytes = e.downloadBytes;
    int64_t size = 0;
    std::string path = core::JoinPath(folder, ModelFileName(e.id));
    if (!folder.empty() && RegularFileAbove0(path, &size)) {
      m.downloaded = true;
      m.localPath = path;
      m.downloadBytes = size;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<VoiceInputState> Server::State() {
  // Called only for its error: SelectedModelID skips the file when the environment names a model,
  // and a broken file should be reported even then.
  if (auto c = LoadConfig(); !c) return Fail(c.error());
  auto selected = SelectedModelID();
  if (!selected) return Fail(selected.error());
  VoiceInputState st;
  st.modelsDirectory = DefaultModelsDirectory();
  st.selectedModelId = *selected;
  st.models = Models(st.modelsDirectory, st.selectedModelId);
  if (FindWhisperServer(ProgramSearchFromEnvironment())) {
    st.supported = true;
    st.runtime = "stopped";
  } else {
    st.runtime = "unavailable";
    st.unavailableReason = kNotFoundReason;
  }
  {
    // Only the members shared with other threads are read under the lock; the disk and program
    // lookups are done before it or after it.
    std::lock_guard lk(mu_);
    // A child that has exited may still be held here, so its done signal decides whether it counts
    // as running.
    if (sidecar_ && !sidecar_->done.Raised()) st.runtime = "running";
    st.download = downloadState_;
  }
  st.ready = st.supported && RegularFileAbove0(core::JoinPath(st.modelsDirectory, ModelFileName(st.selectedModelId)));
  return st;
}

Result<VoiceInputState> Server::GetState(const Context&, const VoiceInputGetStateParams*) { return State(); }

// The id is checked before the file is touched. While the environment names a model, the choice is
// saved but the answer still shows the environment's.
Result<VoiceInputState> Server::SetModel(const Context&, const VoiceInputSetModelParams* in) {
  std::string id = Trim(in ? in->modelId : "");
  if (!Find(id)) return Fail("voice input model " + core::GoQuote(id) + " is not known");
  {
    // Another helper may share the file: it is read and replaced under the
    // lock beside it (mode and folder mode as the file's own).
    auto lock = core::LockBeside(opts_.configPath, 0644, 0755);
    if (!lock) return Fail(Error::Wrap(lock.error(), "voice input config: locking"));
    // A settings file that cannot be read or parsed stops the change here, so it is not
    // overwritten.
    if (auto c = LoadConfig(); !c) return Fail(c.error());
    if (auto s = SaveConfig(id); !s) return Fail(s.error());
  }
  return State();
}

// One download runs at a time. A request made while another is running starts nothing, even for a
// different model, and the answer shows the one in progress.
Result<VoiceInputState> Server::DownloadModel(const Context&, const VoiceInputDownloadModelParams* in) {
  if (auto c = LoadConfig(); !c) return Fail(c.error());
  std::string id = Trim(in ? in->modelId : "");
  if (id.empty()) {
    auto selected = SelectedModelID();
    if (!selected) return Fail(selected.error());
    id = *selected;
  }
  const CatalogEntry* entry = Find(id);
  if (!entry) return Fail("voice input model " + core::GoQuote(id) + " is not known");
  std::string folder = DefaultModelsDirectory();
  // A model already on disk is not fetched again, and the record of the last download stays as it
  // was.
  if (RegularFileAbove0(core::JoinPath(folder, ModelFileName(id)))) return State();

  auto job = std::make_shared<DownloadJob>();
  job->modelID = id;
  // Built on a fresh context, not the request's, so that the download goes on after this request
  // has been answered.
  std::tie(job->ctx, job->cancel) = core::WithCancel(Context());
  {
    std::lock_guard lk(mu_);
    // The test and the replacement happen under one hold of mu_, so two requests at once cannot
    // both start a task.
    if (downloadJob_ && !downloadJob_->done.Raised()) {
      job->cancel();
      // An empty job tells the code below that there is nothing to start.
      job.reset();
    } else {
      downloadJob_ = job;
      VoiceInputDownloadState d;
      d.modelId = id;
      d.status = "downloading";
      d.bytesTotal = entry->downloadBytes;
      downloadState_ = std::move(d);
    }
  }
  if (job) {
    // The task works on its own copy of the entry and shares ownership of the job, so neither
    // depends on this call's locals.
    CatalogEntry copy = *entry;
    core::WithRecover([this, job, folder, copy] { RunDownload(job, folder, copy); },
                      [job](const Error& err) {
                        core::log::Error("voice input: download task failed", {{"err", err}});
                        // RunDownload raises done only when it reaches its end. If it failed on
                        // the way and this were missing, CancelDownload and the destructor would
                        // wait for good.
                        job->done.Raise();
                      });
  }
  return State();
}

Result<VoiceInputState> Server::CancelDownload(const Context& ctx, const VoiceInputCancelDownloadParams*) {
  std::shared_ptr<DownloadJob> job;
  {
    std::lock_guard lk(mu_);
    if (downloadJob_ && !downloadJob_->done.Raised()) {
      job = downloadJob_;
      job->cancel();
    }
  }
  // The wait must be outside mu_: the task takes that lock to store its outcome before it raises
  // done, so holding it here would deadlock.
  if (job && !job->done.Wait(ctx)) return Fail(ctx.Err());
  return State();
}

Result<VoiceInputState> Server::DeleteModel(const Context&, const VoiceInputDeleteModelParams* in) {
  std::string id = Trim(in ? in->modelId : "");
  if (!Find(id)) return Fail("voice input model " + core::GoQuote(id) + " is not known");
  std::string path = core::JoinPath(DefaultModelsDirectory(), ModelFileName(id));
  std::shared_ptr<ManagedWhisperServer> running;
  {
    std::lock_guard lk(mu_);
    // Moving the child out under the lock means that other requests no longer find it while it is
    // being stopped. A child serving another model is left alone.
    if (sidecar_ && sidecar_->modelPath == path) running = std::move(sidecar_);
  }
  // The child goes before the file does. running is null when no child had this model, so
  // ShutdownSidecar must accept null.
  if (auto s = ShutdownSidecar(running); !s) return Fail(s.error());
  // A file that is already gone counts as deleted, so repeating the request succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error cause = Error::Errno("remove", path, errno);
    return Fail(Error::WrapWithText(cause, "deleting voice input model " + core::GoQuote(id) + ": " + cause.text()));
  }
  return State();
}

// Cancels a running download without waiting for it, then stops the child. A second call finds no
// child left to stop.
Status Server::Close() {
  std::shared_ptr<ManagedWhisperServer> running;
  {
    std::lock_guard lk(mu_);
    if (downloadJob_ && !downloadJob_->done.Raised()) downloadJob_->cancel();
    running = std::move(sidecar_);
  }
  return ShutdownSidecar(running);
}

// Returns success once the task has ended, whatever the download's outcome, and at once if none
// was ever started.
Status Server::WaitForDownload(const Context& ctx) {
  std::shared_ptr<DownloadJob> job;
  {
    std::lock_guard lk(mu_);
    job = downloadJob_;
  }
  if (job && !job->done.Wait(ctx)) return Fail(ctx.Err());
  return {};
}

pid_t Server::SidecarPid() {
  std::lock_guard lk(mu_);
  // 0 stands for no child held.
  return sidecar_ ? sidecar_->pid : 0;
}

}  // namespace quillmar::models::voice
