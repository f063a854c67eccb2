// Download jobs, the model list's decoration and the directory-size cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "models/localinference/server.h"
#include "models/util.h"

namespace quillmar::models::localinference {

namespace {
using SteadyClock = std::chrono::steady_clock;

// The answer needs the plain request instead (416, or a 206 for another
// range).
QUILLMAR_SENTINEL(ErrRestartPlain, "range not served")

// Opens a file for writing without following a link at its place.
core::Result<int> OpenNoFollow(const std::string& path, bool truncate) {
  // c_str() would end the path at an embedded NUL and open some other, shorter name, so such a
  // path fails with EINVAL before it reaches the system.
  if (path.find('\0') != std::string::npos) return core::Fail(core::Error::Errno("open", path, EINVAL));
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. With truncate
  // the file starts empty. Without it, O_APPEND puts each write at the current end, which is what
  // a resumed partial copy needs.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0644);
  if (fd < 0) return core::Fail(core::Error::Errno("open", path, errno));
  return fd;
}

// Loops because write() may take fewer bytes than offered, and a signal may interrupt it before it
// takes any. On failure, the bytes already written stay in the file.
core::Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::Errno("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Keeps the ETag beside the partial copy so that a later run can send it in If-Range. HTTP allows
// only strong tags there, so a weak one ("W/...") counts as no tag at all.
void StoreDownloadValidator(const std::string& tagPath, const net::HTTPHeaders& headers) {
  std::string tag = Trim(net::HeaderValue(headers, "ETag"));
  if (!tag.empty() && tag.rfind("W/", 0) != 0) {
    auto fd = OpenNoFollow(tagPath, true);
    if (fd) {
      (void)WriteAll(*fd, tag.data(), tag.size(), tagPath);
      (void)WriteAll(*fd, "\n", 1, tagPath);
      close(*fd);
    }
    return;
  }
  // With no usable tag in this answer, one left from an earlier answer must go. Otherwise
  // ResumableDownloadOffset would pair it with bytes it doesn't describe.
  if (tagPath.find('\0') == std::string::npos) unlink(tagPath.c_str());
}
}  // namespace

std::optional<int64_t> ContentRangeStart(const std::string& value) {
  std::string v = Trim(value);
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  v = Trim(v.substr(6));
  size_t i = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  // At most 18 digits are accepted, so stoll below can't overflow an int64_t and throw.
  if (i == 0 || i > 18 || i >= v.size() || v[i] != '-') return std::nullopt;
  return std::stoll(v.substr(0, i));
}

// Returns the offset to resume from and the tag to send with it, or {0, ""} when the download must
// start afresh. With 400 of 1000 bytes in the partial copy and a stored tag, the result is 400 and
// that tag. Without a tag the 400 bytes are not used, as nothing could show that the remote file
// is still the same.
std::pair<int64_t, std::string> ResumableDownloadOffset(const std::string& destination, int64_t expectedSize) {
  int64_t size = ExistingFileSize(destination + ".part");
  // A partial copy that already has the full size, or more, also starts over, since a range
  // beginning at the end of the file would have nothing left to ask for.
  if (size <= 0 || size >= expectedSize) return {0, ""};
  if ((destination + ".part.etag").find('\0') != std::string::npos) return {0, ""};
  auto tag = core::ReadWholeFile(destination + ".part.etag");
  if (!tag) return {0, ""};
  std::string t = Trim(*tag);
  if (t.empty()) return {0, ""};
  return {size, t};
}

// Speed is the average since the run's start, counting only bytes gained in that run. Starting at
// 100 bytes and reaching 600 of 1000 after 2 s gives 500 / 2 = 250 bytes per second.
ProgressFigures DownloadProgressMetrics(std::optional<SteadyClock::time_point> startedAt, int64_t startedBytes,
                                        int64_t downloaded, int64_t total, SteadyClock::time_point now) {
  ProgressFigures f;
  // Also keeps the division below from seeing a zero or negative time span; the figures then keep
  // their defaults.
  if (!startedAt || downloaded <= startedBytes || now <= *startedAt) return f;
  double secs = std::chrono::duration<double>(now - *startedAt).count();
  auto bps = static_cast<int64_t>(static_cast<double>(downloaded - startedBytes) / secs);
  if (bps <= 0) return f;
  f.bytesPerSecond = bps;
  int64_t remaining = total - downloaded;
  // Rounds up to whole seconds: 400 bytes left at 250 per second gives (400 + 249) / 250 = 2,
  // where plain division would give 1. The check on bps above rules out a division by zero.
  f.etaSeconds = remaining > 0 ? (remaining + bps - 1) / bps : 0;
  return f;
}

// ---------------------------------------------------------------- model list

int64_t Server::CachedDirectorySize(const std::string& dir) {
  auto now = Now();
  {
    std::lock_guard g(dirSizeMu_);
    if (auto it = dirSizeCache_.find(dir); it != dirSizeCache_.end() && it->second.second > now)
      return it->second.first;
  }
  // The directory is measured without dirSizeMu_, so a slow one doesn't hold up other lookups. Two
  // callers may therefore measure the same directory at once, and the later store wins.
  int64_t size = DirectorySize(dir);
  std::lock_guard g(dirSizeMu_);
  dirSizeCache_[dir] = {size, now + std::chrono::seconds(10)};
  return size;
}

// RunDownload calls this before it reports completion, so a size measured while files were still
// arriving is not shown for the finished model.
void Server::InvalidateDirectorySizes() {
  std::lock_guard g(dirSizeMu_);
  dirSizeCache_.clear();
}

// Fills in the download record and what is on disk. The record is copied only if it names this
// model by id or repo id, and a null record leaves m.download as it was.
void Server::DecorateModelDownloadState(LocalInferenceModel& m, const std::string& modelsDir,
                                        const LocalInferenceDownloadState* record) {
  if (record && (record->modelId == m.id || record->modelId == m.repoId)) m.download = *record;
  auto candidates = CandidateModelPaths(modelsDir, m.repoId);
  // Every candidate is tried for a complete copy before any merely existing directory is accepted,
  // so an unfinished folder earlier in the list can't hide a finished one further on.
  for (const auto& c : candidates) {
    if (IsDownloadedModel(c)) {
      m.downloaded = true;
      m.localPath = c;
      m.installedBytes = CachedDirectorySize(c);
      return;
    }
  }
  // Here the path and size are set but downloaded is left alone: the folder exists without holding
  // a complete model.
  for (const auto& c : candidates) {
    if (DirectoryExists(c)) {
      m.localPath = c;
      m.installedBytes = CachedDirectorySize(c);
      return;
    }
  }
}

// Lists models on disk that the catalog lacks. Manifests are read first, because they carry the
// full model description. Folders without a usable manifest follow, with a description inferred
// from the repo id alone.
std::vector<LocalInferenceModel> Server::InstalledCustomModels(const std::string& modelsDir) {
  std::vector<LocalInferenceModel> out;
  for (const auto& path : InstalledManifestPaths(modelsDir)) {
    auto m = ReadInstalledModelManifest(path);
    if (!m) continue;
    if (CatalogModel(m->id) || CatalogModel(m->repoId)) continue;
    // The first manifest for a repo wins, and later ones with the same repo id are dropped.
    if (std::any_of(out.begin(), out.end(), [&](const auto& k) { return k.repoId == m->repoId; })) continue;
    std::string folder = path.substr(0, path.rfind('/'));
    // A manifest whose folder maps to a different repo id is ignored, as it would describe another
    // model than the one stored there. If the folder maps to no repo id, the manifest is kept.
    if (auto dirRepo = DirectoryRepoID(modelsDir, folder); dirRepo && *dirRepo != m->repoId) continue;
    out.push_back(std::move(*m));
  }
  std::vector<std::string> discovered;
  for (const auto& ab : Glob2(modelsDir, "*", "*")) {
    std::string folder = core::JoinPath(modelsDir, ab);
    struct stat st {};
    if (StatPath(core::JoinPath(folder, "config.json"), &st, false) != 0) continue;
    auto repo = DirectoryRepoID(modelsDir, folder);
    if (!repo) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& k) { return k.repoId == *repo; })) continue;
    if (CatalogModel(*repo)) continue;
    if (!IsDownloadedModel(folder)) continue;
    // These repos join the result only after the loop, so the search through it above can't catch
    // duplicates among them, and they need this check of their own.
    if (std::find(discovered.begin(), discovered.end(), *repo) == discovered.end()) discovered.push_back(*repo);
  }
  // Sorting makes the order of the inferred models independent of the order in which folders were
  // found.
  std::sort(discovered.begin(), discovered.end());
  for (const auto& r : discovered) out.push_back(InferredHuggingFaceModel(r));
  return out;
}

// Finds an installed model outside the catalog. No record is passed on, so the result has its disk
// details but gains no download progress here.
std::optional<LocalInferenceModel> Server::InstalledModelByID(const std::string& modelsDir, const std::string& id) {
  std::string t = Trim(id);
  if (t.empty()) return std::nullopt;
  for (auto& m : InstalledCustomModels(modelsDir)) {
    if (MatchesModelID(m, t)) {
      DecorateModelDownloadState(m, modelsDir, nullptr);
      return m;
    }
  }
  return std::nullopt;
}

// Builds the full list in stages: the catalog, installed custom models, then repos known only from
// an unfinished record or a partial folder. Decoration, byte sizes and run estimates follow once
// the list is complete.
std::vector<LocalInferenceModel> Server::DecorateCatalog(const core::Context& ctx, const std::string& modelsDir,
                                                         const std::string& defaultID, bool fetch,
                                                         const std::vector<LocalInferenceDownloadState>& records,
                                                         const MachineProfile& profile) {
  std::vector<LocalInferenceModel> list = Catalog();
  for (auto& m : InstalledCustomModels(modelsDir)) list.push_back(std::move(m));
  // Holds both ids of each model listed so far, so a repo that appears in a record and again as a
  // partial folder is added once.
  std::vector<std::string> noted;
  for (const auto& m : list) {
    noted.push_back(m.id);
    noted.push_back(m.repoId);
  }
  auto add = [&](const std::string& candidate) {
    auto repo = NormalizeHuggingFaceRepoID(candidate);
    if (!repo || std::find(noted.begin(), noted.end(), *repo) != noted.end() || CatalogModel(*repo)) return;
    noted.push_back(*repo);
    list.push_back(InferredHuggingFaceModel(*repo));
  };
  for (const auto& r : records) {
    // A completed record alone doesn't put a model on the list; such a model has to turn up in the
    // catalog or on disk.
    if (r.status != "completed") add(r.modelId);
  }
  for (const auto& r : PartialModelRepoIDs(modelsDir)) add(r);

  for (auto& m : list) {
    m.isDefault = MatchesModelID(m, defaultID);
    const LocalInferenceDownloadState* rec = nullptr;
    for (const auto& r : records) {
      if (r.modelId == m.id || r.modelId == m.repoId) {
        rec = &r;
        break;
      }
    }
    DecorateModelDownloadState(m, modelsDir, rec);
  }
  if (fetch) EnrichModelDownloadBytes(ctx, list);
  else EnrichModelDownloadBytesFromCache(list);
  // The estimate reads the model together with its download state, so it comes after the steps
  // that fill them in.
  for (auto& m : list) m.runEstimate = EstimateRunFit(profile, m.download ? &*m.download : nullptr, m);
  return list;
}

// ---------------------------------------------------------------- jobs

core::Result<LocalInferenceModel> Server::ResolveDownloadModel(const core::Context& ctx, const std::string& id,
                                                               const std::string& modelsDir) {
  // Looks in the catalog first, by exact id, then among installed models, and asks Hugging Face
  // only when both fail and the id has the form of a repo id.
  for (auto& m : Catalog()) {
    if (m.id == id) return m;
  }
  if (auto m = InstalledModelByID(modelsDir, id)) return *m;
  if (auto repo = NormalizeHuggingFaceRepoID(id)) return FetchHuggingFaceModel(ctx, *repo, modelsDir, "");
  return core::Fail("local inference model " + core::GoQuote(id) + " is not a valid Hugging Face repo id");
}

// Applies a change to the public state of a job. It runs with mu_ held, so the callbacks here only
// set fields, and notifying is left until after the call.
void Server::UpdateDownloadState(const std::shared_ptr<DownloadJob>& job,
                                 const std::function<void(LocalInferenceDownloadState&, DownloadJob&)>& change) {
  std::lock_guard g(mu_);
  auto it = downloadJobs_.find(job->modelID);
  // If another job has taken over this model id, or the entry is gone, the update is dropped, so a
  // job that is winding down can't overwrite its successor's state.
  if (it == downloadJobs_.end() || it->second != job) return;
  auto st = downloadStates_.find(job->modelID);
  if (st == downloadStates_.end()) return;
  change(st->second, *job);
}

// Reads the job's progress start fields, so it is called here from within UpdateDownloadState,
// where mu_ guards both objects.
void Server::SetByteProgress(LocalInferenceDownloadState& s, const DownloadJob& j, int64_t downloaded, int64_t total,
                             SteadyClock::time_point now) {
  s.bytesDownloaded = downloaded;
  s.bytesTotal = total;
  auto fig = DownloadProgressMetrics(j.progressStartedAt, j.progressStartedBytes, downloaded, total, now);
  s.bytesPerSecond = fig.bytesPerSecond;
  s.etaSeconds = fig.etaSeconds;
}

// Runs one job from start to end. Each way out goes through finish exactly once, so whoever waits
// on job->done is released on success, failure and cancellation alike.
void Server::RunDownload(const core::Context& ctx, std::shared_ptr<DownloadJob> job, const std::string& modelsDir,
                         const LocalInferenceModel& model) {
  std::string modelDir = ModelDirectory(modelsDir, model.repoId);
  std::string marker = core::JoinPath(modelDir, kMarkerName);
  auto finish = [&](const std::string& status, const std::string& error, const std::string& code) {
    UpdateDownloadState(job, [&](LocalInferenceDownloadState& s, DownloadJob&) {
      s.status = status;
      s.currentFile.clear();
      s.error = error;
      s.errorCode = code;
      if (status == "completed") {
        s.filesCompleted = s.filesTotal;
        s.bytesDownloaded = s.bytesTotal;
        s.etaSeconds = 0;
      }
    });
    // The final state is stored and announced before done is raised, so a waiter that wakes up
    // already finds it in place.
    NotifyStateBestEffort();
    job->done->Raise();
  };
  auto st = DownloadModelFiles(ctx, job, modelDir, marker, model);
  if (!st) {
    // Counts as cancelled only if the context has ended and the error is its own. A failed mkdir
    // that happens to coincide with a cancellation is still reported as failed.
    if (ctx.Done() && (st.error().Is(core::ErrCanceled()) || st.error().Is(ctx.Err()))) {
      finish("cancelled", "", "");
    } else if (st.error().Is(ErrGatedModel())) {
      // Uses the plain sentinel text, and the error code lets a reader of the state tell this case
      // from other failures without comparing messages.
      finish("failed", ErrGatedModel().text(), "tos_required");
    } else {
      finish("failed", st.error().text(), "");
    }
    return;
  }
  if (auto s = WriteInstalledModelManifest(modelDir, model); !s) {
    finish("failed", s.error().text(), "");
    return;
  }
  // The marker goes last, once all files and the manifest are in place. Each earlier failure
  // returns before this line and leaves the marker in the folder.
  if (marker.find('\0') == std::string::npos) unlink(marker.c_str());
  InvalidateDirectorySizes();
  finish("completed", "", "");
}

// Writes the marker, fetches the file list, works out what is already on disk, then downloads the
// rest one file at a time. Files finished before a failure stay, and the next run skips them.
core::Status Server::DownloadModelFiles(const core::Context& ctx, const std::shared_ptr<DownloadJob>& job,
                                        const std::string& modelDir, const std::string& marker,
                                        const LocalInferenceModel& model) {
  if (int e = core::MkdirAll(modelDir, 0755))
    return core::Fail(core::Error::Wrap(core::Error::Errno("mkdir", modelDir, e), "creating model directory"));
  {
    auto fd = OpenNoFollow(marker, true);
    if (!fd) return core::Fail(core::Error::Wrap(fd.error(), "creating download marker"));
    std::string stamp = core::FormatRFC3339Nano(std::chrono::system_clock::now()) + "\n";
    auto w = WriteAll(*fd, stamp.data(), stamp.size(), marker);
    close(*fd);
    if (!w) return core::Fail(core::Error::Wrap(w.error(), "creating download marker"));
  }
  UpdateDownloadState(job, [](LocalInferenceDownloadState& s, DownloadJob&) {
    s.status = "resolving";
    s.currentFile = "Resolving Hugging Face files";
    s.error.clear();
    s.errorCode.clear();
  });
  NotifyStateBestEffort();
  auto files = FetchMatchingFiles(ctx, model.repoId);
  if (!files) return core::Fail(files.error());
  if (files->empty()) return core::Fail("no MLX model files found for " + core::GoQuote(model.repoId));

  struct Target {
    HubFile file;
    std::string destination;
    // Bytes of this file's partial copy that were counted as kept when the list was built.
    int64_t retained = 0;
  };
  std::vector<Target> targets;
  // Take three files of 100, 200 and 300 bytes, the first finished, the others with 50 and 80
  // bytes kept. Then total = 600, completed = 100 and retained = 130, so the progress starts at
  // 230 of 600.
  int64_t total = 0, completed = 0, retained = 0, filesDone = 0;
  for (const auto& f : *files) {
    total += f.size;
    auto dest = DestinationPath(modelDir, f.path);
    if (!dest) return core::Fail(dest.error());
    // A finished file is recognised by its size alone. DownloadFile gives a file this name only by
    // renaming a partial copy whose byte count matched.
    if (ExistingFileSize(*dest) == f.size) {
      completed += f.size;
      ++filesDone;
      continue;
    }
    int64_t keep = ResumableDownloadOffset(*dest, f.size).first;
    retained += keep;
    targets.push_back({f, *dest, keep});
  }
  auto now = Now();
  UpdateDownloadState(job, [&](LocalInferenceDownloadState& s, DownloadJob& j) {
    j.progressStartedAt = now;
    // Bytes from earlier runs belong to the baseline. Without them here, a resumed download would
    // show a far too high speed at first.
    j.progressStartedBytes = completed + retained;
    s.status = "downloading";
    s.filesTotal = static_cast<int64_t>(files->size());
    s.filesCompleted = filesDone;
    SetByteProgress(s, j, completed + retained, total, now);
    s.currentFile.clear();
    s.error.clear();
    s.errorCode.clear();
  });
  NotifyStateBestEffort();
  for (const auto& t : targets) {
    if (ctx.Done()) return core::Fail(ctx.Err());
    UpdateDownloadState(job, [&](LocalInferenceDownloadState& s, DownloadJob&) { s.currentFile = t.file.path; });
    NotifyStateBestEffort();
    std::string parent = t.destination.substr(0, t.destination.rfind('/'));
    if (int e = core::MkdirAll(parent, 0755))
      return core::Fail(core::Error::Wrap(core::Error::Errno("mkdir", parent, e), "creating model subdirectory"));
    // The file's own kept bytes are taken out, because DownloadFile counts them again in its
    // running count. In the example above, the second file gets 100 + 130 - 50 = 180 and reports
    // 230 as it resumes.
    if (auto s = DownloadFile(ctx, model.repoId, t.file, completed + retained - t.retained, t.destination, total, job);
        !s)
      return s;
    completed += t.file.size;
    ++filesDone;
    // The whole file is now in completed, so its kept part must leave retained or it would be
    // counted twice: the example moves on to 300 + 80 = 380.
    retained -= t.retained;
    auto at = Now();
    UpdateDownloadState(job, [&](LocalInferenceDownloadState& s, DownloadJob& j) {
      s.filesCompleted = filesDone;
      SetByteProgress(s, j, completed + retained, total, at);
    });
  }
  return {};
}

// Streams one file into its partial copy, resuming if it can, and renames it into place once the
// byte count matches. bytesBefore is the job's progress without any byte of this file.
core::Status Server::DownloadFile(const core::Context& ctx, const std::string& repoID, const HubFile& file,
                                  int64_t bytesBefore, const std::string& destination, int64_t total,
                                  const std::shared_ptr<DownloadJob>& job) {
  const std::string part = destination + ".part", tagPath = destination + ".part.etag";
  auto url = HuggingFaceURL("/" + repoID + "/resolve/main/" + file.path, {});
  if (!url) return core::Fail(url.error());
  auto [offset, validator] = ResumableDownloadOffset(destination, file.size);

  // One attempt: ranged when from > 0. The header hook decides on the
  // answer before anything is written; the body streams into the partial
  // copy.
  struct Attempt {
    int fd = -1;
    // Size of the partial copy so far, including the part kept from an earlier run.
    int64_t count = 0;
    bool headersSeen = false;
    core::Error outcome;  // the job's own failure (not the transport's)
    SteadyClock::time_point lastTick;
    ~Attempt() {
      if (fd >= 0) close(fd);
    }
  };
  auto attempt = [&](int64_t from, const std::string& tag) -> std::pair<core::Status, std::unique_ptr<Attempt>> {
    auto a = std::make_unique<Attempt>();
    net::HTTPRequest req;
    req.url = *url;
    if (from > 0) {
      req.headers.emplace_back("Range", "bytes=" + std::to_string(from) + "-");
      // If-Range makes the server send the rest only if the file still has this tag. If it has
      // changed, the whole file comes back with status 200, and the code below starts from zero.
      req.headers.emplace_back("If-Range", tag);
    }
    Attempt* ap = a.get();
    req.onHeaders = [&, ap, from](int status, const net::HTTPHeaders& h) -> core::Status {
      ap->headersSeen = true;
      int64_t start = 0;
      if (from > 0 && status == 206) {
        auto cr = ContentRangeStart(net::HeaderValue(h, "Content-Range"));
        // Appending a range that begins elsewhere would corrupt the file, so the start must be
        // exactly the offset asked for.
        if (!cr || *cr != from) return core::Fail(ErrRestartPlain());
        start = from;
      } else if (from > 0 && status == 416) {
        return core::Fail(ErrRestartPlain());
      } else if (status == 401 || status == 403) {
        ap->outcome = ErrGatedModel();
        return core::Fail(ErrGatedModel());
      } else if (status < 200 || status > 299) {
        ap->outcome = core::Error::New("downloading " + file.path + " failed: HTTP " + std::to_string(status));
        return core::Fail(ap->outcome);
      }
      // Only a full answer replaces the stored tag. A resumed copy keeps the one it was matched
      // against.
      if (start == 0) StoreDownloadValidator(tagPath, h);
      auto fd = OpenNoFollow(part, start == 0);
      if (!fd) {
        ap->outcome = Wrapped(fd.error(), "creating " + part + ": ");
        return core::Fail(ap->outcome);
      }
      ap->fd = *fd;
      ap->count = start;
      ap->lastTick = SteadyClock::now();
      return {};
    };
    req.onBody = [&, ap](std::string_view data) -> core::Status {
      // Every piece the transfer hands over is written at once, so what
      // arrived before a cut or a cancellation stays in the partial copy.
      if (auto w = WriteAll(ap->fd, data.data(), data.size(), part); !w) {
        ap->outcome = Wrapped(w.error(), "writing " + file.path + ": ");
        return core::Fail(ap->outcome);
      }
      ap->count += static_cast<int64_t>(data.size());
      bool atEnd = ap->count == file.size;
      auto now = SteadyClock::now();
      // Updates go out at most every 250 ms, except that reaching the full size is reported at
      // once, so the last step isn't swallowed by the interval.
      if (now - ap->lastTick >= std::chrono::milliseconds(250) || atEnd) {
        ap->lastTick = now;
        int64_t done = bytesBefore + ap->count;
        auto at = Now();
        UpdateDownloadState(job, [&](LocalInferenceDownloadState& s, DownloadJob& j) {
          s.currentFile = file.path;
          SetByteProgress(s, j, done, total, at);
        });
        NotifyStateBestEffort();
      }
      // Checked after the write, so the piece just received still counts towards a later resume.
      if (ctx.Done()) return core::Fail(ctx.Err());
      return {};
    };
    auto resp = HubGet(ctx, req, {401, 403}, true);
    if (resp) return {core::Status{}, std::move(a)};
    return {core::Fail(resp.error()), std::move(a)};
  };

  auto [st, a] = attempt(validator.empty() ? 0 : offset, validator);
  // Both causes of this error need from > 0, so the second attempt can't raise it again and there
  // is at most one restart.
  if (!st && st.error().Is(ErrRestartPlain())) std::tie(st, a) = attempt(0, "");
  if (!st) {
    // Cancellation comes first, since it also shows up as a transport error. Next is the job's own
    // failure, which is more precise than the transport's. The partial copy and its tag are not
    // deleted on these paths, so a later run can resume.
    if (ctx.Done()) return core::Fail(ctx.Err());
    if (a->outcome) return core::Fail(a->outcome);
    if (!a->headersSeen) return core::Fail(Wrapped(st.error(), "downloading " + file.path + ": "));
    return core::Fail(Wrapped(st.error(), "reading " + file.path + ": "));
  }
  if (a->fd < 0) {
    // No hook ran: a request answered without headers reaching us.
    return core::Fail("downloading " + file.path + " failed: HTTP 0");
  }
  int fd = a->fd;
  // Taken from the Attempt before closing, so its destructor doesn't close the same number again
  // after another thread may have been given it.
  a->fd = -1;
  // Some file systems report a failed write only at close, so the result is checked before the
  // file is installed.
  if (close(fd) != 0)
    return core::Fail(Wrapped(core::Error::Errno("close", part, errno), "closing " + file.path + ": "));
  if (a->count == file.size) {
    // Both names are in the same directory, so the rename puts the whole file in place in one step
    // and no reader sees half of it under its final name.
    if (rename(part.c_str(), destination.c_str()) != 0)
      return core::Fail(Wrapped(core::Error::Errno("rename", part, errno), "installing " + file.path + ": "));
    unlink(tagPath.c_str());
    return {};
  }
  // A transfer that ended cleanly with the wrong size, say 990 of 1000 bytes, can't be trusted as
  // a prefix, so both files go and the next run starts from zero.
  unlink(part.c_str());
  unlink(tagPath.c_str());
  return core::Fail("downloaded " + file.path + " size mismatch: expected " + std::to_string(file.size) + ", got " +
                    std::to_string(a->count));
}

}  // namespace quillmar::models::localinference
