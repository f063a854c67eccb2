#include "models/voice/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/base64.h"
#include "core/child_groups.h"
#include "core/dirs.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/random.h"
#include "core/record_impl.h"
#include "core/subprocess.h"
#include "core/tasks.h"
#include "models/util.h"

namespace quillmar::models::voice {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

struct DownloadJob {
  std::string modelID;
  Context ctx;
  core::CancelFunc cancel;
  Signal done;
};

struct ManagedWhisperServer {
  std::optional<core::Process> cmd;
  pid_t pid = 0;
  std::string baseURL;
  std::string modelPath;
  Signal done;  // the process has exited and been reaped
  Error exitResult;
  // Readiness, decided once by the transcription that started it; the
  // others that find it starting wait for the same outcome.
  std::mutex readyMu;
  std::condition_variable readyCv;
  bool readyDecided = false;
  Error readyErr;
};

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool RegularFileAbove0(const std::string& path, int64_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  if (size) *size = st.st_size;
  return true;
}

bool ExecutableFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (st.st_mode & 0111) != 0;
}

std::string MakeAbsClean(const std::string& p) {
  if (core::IsAbsPath(p)) return core::CleanPath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return p;
  return core::CleanPath(core::JoinPath(buf, p));
}

std::string ModelFileName(const std::string& id) { return "ggml-" + id + ".bin"; }

std::string BaseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DirName(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::optional<std::string> WhisperServerInDir(const std::string& dir) {
  for (const char* name : {"quillmar-whisper-server", "whisper-server", "quillmar-whisper-server-linux-amd64"}) {
    std::string p = core::JoinPath(dir, name);
    if (ExecutableFileExists(p)) return p;
  }
  std::vector<std::string> matches;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("quillmar-whisper-server-", 0) == 0 && name.find('.') == std::string::npos) matches.push_back(name);
  }
  std::sort(matches.begin(), matches.end());
  for (const auto& name : matches) {
    std::string p = core::JoinPath(dir, name);
    if (ExecutableFileExists(p)) return p;
  }
  return std::nullopt;
}

// Whether err's text or a cause's is the process layer's "already reaped".
bool IsProcessFinished(const Error& err) {
  return err && err.text().find("process already finished") != std::string::npos;
}

Result<int> ReserveLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno("socket", "", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("listen tcp 127.0.0.1:0: " + core::ErrnoText(e));
  }
  socklen_t len = sizeof a;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  if (rc != 0 || a.sin_family != AF_INET) return Fail("unexpected listener address");
  return static_cast<int>(ntohs(a.sin_port));
}

// The on-disk settings record.
struct ConfigFile {
  std::string modelId;
  static auto Fields() { return std::make_tuple(core::Field("modelId", &ConfigFile::modelId).OmitEmpty()); }
};

// Logs the lines of one output stream of whisper-server until it ends. A
// line over the limit is logged cut to the limit and the rest of it is
// skipped; the stream is always read to its end, so the child never blocks
// on a full pipe.
void DrainSidecarOutput(const char* stream, core::UniqueFd fd) {
  std::string line;
  bool skipping = false;
  char buf[8192];
  auto emit = [&] {
    core::log::Debug("voice input: whisper-server", {{"stream", stream}, {"line", line}});
    line.clear();
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!skipping) emit();
        skipping = false;
        line.clear();
        continue;
      }
      if (skipping) continue;
      line += c;
      if (line.size() >= kMaxOutputLineBytes) {
        emit();
        skipping = true;
      }
    }
  }
  if (!skipping && !line.empty()) emit();
}

}  // namespace

QUILLMAR_SENTINEL(ErrSidecarExited, "voice input: whisper-server exited before it became ready")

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

Result<std::string> DecodeAudio(std::string_view text) {
  std::string_view payload = TrimView(text);
  if (payload.empty()) return Fail("voice input: audio payload is empty");
  if (payload.rfind("data:", 0) == 0) {
    auto comma = payload.find(',');
    if (comma == std::string_view::npos) return Fail("voice input: malformed audio data URI");
    payload = payload.substr(comma + 1);
  }
  auto bytes = core::DecodeBase64Std(payload);
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "voice input: decoding audio"));
  if (bytes->empty()) return Fail("voice input: audio payload is empty");
  if (static_cast<int64_t>(bytes->size()) > kMaxAudioBytes)
    return Fail("voice input: audio payload exceeds " + std::to_string(kMaxAudioBytes) + " bytes");
  return std::move(*bytes);
}

std::string NormalizeTranscript(std::string_view text) {
  std::string s(text);
  // Each span from an opening mark to the next closing one becomes a space;
  // an opening mark with no closing one after it stays.
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'(', ')'}}) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == open) {
        auto end = s.find(close, i + 1);
        if (end != std::string::npos) {
          out += ' ';
          i = end + 1;
          continue;
        }
      }
      out += s[i++];
    }
    s = std::move(out);
  }
  const std::string_view note = "\xE2\x99\xAA";  // U+266A
  std::string noNotes;
  for (size_t i = 0; i < s.size();) {
    if (std::string_view(s).substr(i, note.size()) == note) {
      noNotes += ' ';
      i += note.size();
    } else {
      noNotes += s[i++];
    }
  }
  s = std::move(noNotes);
  std::string out;
  size_t i = 0;
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < s.size()) {
    while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s, start, i - start);
    }
  }
  return out;
}

ProgressFigures DownloadProgressFigures(int64_t bytes, int64_t total, double elapsedSeconds) {
  ProgressFigures f;
  if (elapsedSeconds > 0) f.bytesPerSecond = static_cast<int64_t>(static_cast<double>(bytes) / elapsedSeconds);
  if (f.bytesPerSecond > 0 && bytes < total) f.etaSeconds = (total - bytes) / f.bytesPerSecond;
  return f;
}

std::string UsingModelMirror() {
  std::string base = EnvTrim("QUILLMAR_VOICE_INPUT_HF_BASE_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string ModelDownloadURL(const std::string& id, const std::string& hubBase) {
  std::string base = UsingModelMirror();
  if (base.empty()) base = hubBase;
  return base + "/" + kHubModelAccount + "/whisper.cpp/resolve/" + kModelRevision + "/" + ModelFileName(id);
}

ProgramSearch ProgramSearchFromEnvironment() {
  ProgramSearch s;
  s.explicitPath = EnvTrim("QUILLMAR_WHISPER_SERVER");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.executableDir = exe.parent_path().string();
  s.pathList = Env("PATH");
  return s;
}

std::optional<std::string> FindWhisperServer(const ProgramSearch& search) {
  if (!search.explicitPath.empty()) {
    if (ExecutableFileExists(search.explicitPath)) return search.explicitPath;
  }
  if (!search.executableDir.empty()) {
    if (auto p = WhisperServerInDir(search.executableDir)) return p;
  }
  auto onPath = core::LookPath("whisper-server", search.pathList);
  if (onPath && ExecutableFileExists(*onPath)) return *onPath;
  return std::nullopt;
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
    job = downloadJob_;
  }
  (void)Close();
  // The download task and the exit watchers use this server until they end.
  if (job) job->done.Wait(Context());
  std::unique_lock lk(mu_);
  watchersDone_.wait(lk, [this] { return watchers_ == 0; });
}

void Server::SetErrorReporter(ErrorReporter reporter) {
  std::lock_guard lk(mu_);
  errorReporter_ = std::move(reporter);
}

void Server::ReportError(const std::string& operation, const Error& err) {
  ErrorReporter r;
  {
    std::lock_guard lk(mu_);
    r = errorReporter_;
  }
  if (r && err) r(operation, err);
}

const CatalogEntry* Server::Find(const std::string& id) const {
  for (const auto& e : opts_.catalog)
    if (e.id == id) return &e;
  return nullptr;
}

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
    std::lock_guard lk(mu_);
    if (sidecar_ && !sidecar_->done.Raised()) st.runtime = "running";
    st.download = downloadState_;
  }
  st.ready = st.supported && RegularFileAbove0(core::JoinPath(st.modelsDirectory, ModelFileName(st.selectedModelId)));
  return st;
}

Result<VoiceInputState> Server::GetState(const Context&, const VoiceInputGetStateParams*) { return State(); }

Result<VoiceInputState> Server::SetModel(const Context&, const VoiceInputSetModelParams* in) {
  std::string id = Trim(in ? in->modelId : "");
  if (!Find(id)) return Fail("voice input model " + core::GoQuote(id) + " is not known");
  {
    // Another helper may share the file: it is read and replaced under the
    // lock beside it (mode and folder mode as the file's own).
    auto lock = core::LockBeside(opts_.configPath, 0644, 0755);
    if (!lock) return Fail(Error::Wrap(lock.error(), "voice input config: locking"));
    if (auto c = LoadConfig(); !c) return Fail(c.error());
    if (auto s = SaveConfig(id); !s) return Fail(s.error());
  }
  return State();
}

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
  if (RegularFileAbove0(core::JoinPath(folder, ModelFileName(id)))) return State();

  auto job = std::make_shared<DownloadJob>();
  job->modelID = id;
  std::tie(job->ctx, job->cancel) = core::WithCancel(Context());
  {
    std::lock_guard lk(mu_);
    if (downloadJob_ && !downloadJob_->done.Raised()) {
      job->cancel();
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
    CatalogEntry copy = *entry;
    core::WithRecover([this, job, folder, copy] { RunDownload(job, folder, copy); },
                      [job](const Error& err) {
                        core::log::Error("voice input: download task failed", {{"err", err}});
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
    if (sidecar_ && sidecar_->modelPath == path) running = std::move(sidecar_);
  }
  if (auto s = ShutdownSidecar(running); !s) return Fail(s.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error cause = Error::Errno("remove", path, errno);
    return Fail(Error::WrapWithText(cause, "deleting voice input model " + core::GoQuote(id) + ": " + cause.text()));
  }
  return State();
}

Status Server::Close() {
  std::shared_ptr<ManagedWhisperServer> running;
  {
    std::lock_guard lk(mu_);
    if (downloadJob_ && !downloadJob_->done.Raised()) downloadJob_->cancel();
    running = std::move(sidecar_);
  }
  return ShutdownSidecar(running);
}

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
  return sidecar_ ? sidecar_->pid : 0;
}

// ------------------------------------------------------------ the download

void Server::UpdateDownloadState(const std::string& id, const std::function<void(VoiceInputDownloadState&)>& change) {
  std::lock_guard lk(mu_);
  if (downloadState_ && downloadState_->modelId == id) change(*downloadState_);
}

void Server::RunDownload(std::shared_ptr<DownloadJob> job, std::string folder, CatalogEntry entry) {
  Status st = DownloadModelFile(job->ctx, folder, entry);
  {
    std::lock_guard lk(mu_);
    if (downloadState_ && downloadState_->modelId == job->modelID) {
      downloadState_->bytesPerSecond = 0;
      downloadState_->etaSeconds = 0;
      if (st) {
        downloadState_->status = "completed";
      } else if (st.error().Is(core::ErrCanceled())) {
        downloadState_->status = "cancelled";
      } else {
        downloadState_->status = "failed";
        downloadState_->error = st.error().text();
      }
    }
  }
  job->done.Raise();
}

namespace {

// The ".part" file being written, its digest and its running total.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() { Discard(); }

  Status Create() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      Error cause = Error::Errno("open", path_, errno);
      return Fail(Error::WrapWithText(cause, "voice input: creating " + path_ + ": " + cause.text()));
    }
    md_ = EVP_MD_CTX_new();
    if (!md_ || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) return Fail("voice input: starting digest");
    return {};
  }
  bool Open() const { return fd_ >= 0; }

  Status Write(std::string_view chunk) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::write(fd_, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error cause = Error::Errno("write", path_, errno);
        return Fail(Error::WrapWithText(cause, "voice input: writing " + path_ + ": " + cause.text()));
      }
      off += static_cast<size_t>(n);
    }
    EVP_DigestUpdate(md_, chunk.data(), chunk.size());
    return {};
  }

  std::string DigestHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, out, &len);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < len; ++i) {
      s += hex[out[i] >> 4];
      s += hex[out[i] & 15];
    }
    return s;
  }

  Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      Error cause = Error::Errno("close", path_, errno);
      ::unlink(path_.c_str());
      return Fail(Error::WrapWithText(cause, "voice input: closing " + path_ + ": " + cause.text()));
    }
    return {};
  }

  // Closes and removes the file (nothing once it was closed and renamed).
  void Discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      ::unlink(path_.c_str());
    }
    if (md_) {
      EVP_MD_CTX_free(md_);
      md_ = nullptr;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  EVP_MD_CTX* md_ = nullptr;
};

}  // namespace

Status Server::DownloadModelFile(const Context& ctx, const std::string& folder, const CatalogEntry& entry) {
  const std::string& id = entry.id;
  if (int e = core::MkdirAll(folder, 0755); e != 0) {
    Error cause = Error::Errno("mkdir", folder, e);
    return Fail(Error::WrapWithText(cause, "voice input: creating models directory: " + cause.text()));
  }
  std::string mirror = UsingModelMirror();
  const int64_t limit = mirror.empty() ? entry.downloadBytes : kMirrorDownloadLimit;
  const std::string target = core::JoinPath(folder, ModelFileName(id));
  PartFile part(target + ".part");

  net::HTTPClientOptions o;
  o.connectTimeout = std::chrono::seconds(15);
  o.tcpKeepAlive = std::chrono::seconds(30);
  o.responseHeaderTimeout = std::chrono::seconds(60);
  o.maxBodyBytes = 0;
  o.redirectPolicy = net::LimitRedirects(10);
  // The body is read through one 128 KiB buffer, libcurl's own.
  o.receiveBufferBytes = kDownloadBufferBytes;
  auto client = net::NewHTTPClient(std::move(o));

  Error own;  // a failure of ours inside the transfer, returned as it is
  bool answered = false;
  int64_t declared = -1;
  int64_t total = 0;
  auto start = core::Clock::now();
  auto lastReport = start;

  // One chunk of the body as it arrives (at most 128 KiB): count, write,
  // digest, report. The chunk that passes the limit is not written.
  auto consume = [&](std::string_view chunk) -> Status {
    total += static_cast<int64_t>(chunk.size());
    if (total > limit) {
      part.Discard();
      return Fail("voice input: downloading " + id + ": response exceeds expected " + std::to_string(limit) + " bytes");
    }
    if (auto s = part.Write(chunk); !s) {
      part.Discard();
      return s;
    }
    auto now = core::Clock::now();
    if (now - lastReport >= std::chrono::milliseconds(250)) {
      double elapsed = std::chrono::duration<double>(now - start).count();
      auto f = DownloadProgressFigures(total, declared > 0 ? declared : 0, elapsed);
      UpdateDownloadState(id, [&](VoiceInputDownloadState& d) {
        d.bytesDownloaded = total;
        d.bytesPerSecond = f.bytesPerSecond;
        d.etaSeconds = f.etaSeconds;
      });
      lastReport = now;
    }
    return {};
  };

  net::HTTPRequest req;
  req.url = ModelDownloadURL(id, opts_.hubBaseURL);
  req.onHeaders = [&](int status, const net::HTTPHeaders& headers) -> Status {
    answered = true;
    if (status < 200 || status > 299) {
      own = Error::New("voice input: downloading " + id + ": status " + std::to_string(status));
      return Fail(own);
    }
    std::string length = net::HeaderValue(headers, "Content-Length");
    if (!length.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(length.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) declared = v;
    }
    if (declared > limit) {
      own = Error::New("voice input: downloading " + id + ": server declared " + std::to_string(declared) +
                       " bytes, expected at most " + std::to_string(limit));
      return Fail(own);
    }
    if (declared > 0) UpdateDownloadState(id, [&](VoiceInputDownloadState& d) { d.bytesTotal = declared; });
    if (auto s = part.Create(); !s) {
      own = s.error();
      return s;
    }
    start = lastReport = core::Clock::now();
    return {};
  };
  req.onBody = [&](std::string_view data) -> Status {
    while (!data.empty()) {
      size_t take = std::min(data.size(), kDownloadBufferBytes);
      if (auto s = consume(data.substr(0, take)); !s) {
        own = s.error();
        return s;
      }
      data.remove_prefix(take);
    }
    return {};
  };

  auto resp = client->Do(ctx, req);
  if (!resp) {
    part.Discard();
    if (own) return Fail(own);
    if (ctx.Done()) return Fail(ctx.Err());
    if (!answered) return Fail(resp.error());
    return Fail(Error::WrapWithText(resp.error(), "voice input: downloading " + id + ": " + resp.error().text()));
  }
  if (!part.Open()) return Fail("voice input: downloading " + id + ": no answer body");

  // Verification: the catalogue's size and digest, unless a mirror served it.
  std::string expected = mirror.empty() ? entry.sha256 : "";
  std::string digest = part.DigestHex();
  if (expected.empty()) {
    core::log::Warn("voice input: model downloaded from mirror without digest verification",
                    {{"model", id}, {"bytes", total}});
  } else if (total != entry.downloadBytes) {
    part.Discard();
    return Fail("voice input: " + id + " is " + std::to_string(total) + " bytes, expected " +
                std::to_string(entry.downloadBytes));
  } else if (digest != expected) {
    part.Discard();
    return Fail("voice input: " + id + " checksum mismatch: expected " + expected + ", got " + digest);
  }
  if (auto s = part.Close(); !s) return s;
  if (::rename((target + ".part").c_str(), target.c_str()) != 0) {
    Error cause = Error::Errno("rename", target + ".part", errno);
    ::unlink((target + ".part").c_str());
    return Fail(Error::WrapWithText(cause, "voice input: installing " + BaseName(target) + ": " + cause.text()));
  }
  UpdateDownloadState(id, [&](VoiceInputDownloadState& d) {
    d.bytesDownloaded = total;
    if (d.bytesTotal == 0) d.bytesTotal = total;
  });
  return {};
}

// ------------------------------------------------------ the whisper-server

Status ShutdownSidecar(const std::shared_ptr<ManagedWhisperServer>& s) {
  if (!s || !s->cmd || s->done.Raised()) return {};
  if (s->cmd->Signal(SIGINT) && s->done.WaitFor(std::chrono::seconds(2))) return {};
  Status k = s->cmd->Signal(SIGKILL);
  if (!k && !IsProcessFinished(k.error()))
    return Fail(Error::WrapWithText(k.error(), "voice input: stopping whisper-server: " + k.error().text()));
  return {};
}

void Server::StopSidecar(const std::shared_ptr<ManagedWhisperServer>& s) {
  {
    std::lock_guard lk(mu_);
    if (sidecar_ == s) sidecar_.reset();
  }
  if (auto st = ShutdownSidecar(s); !st)
    core::log::Warn("voice input: whisper-server cleanup failed", {{"err", st.error()}});
}

void Server::WaitSidecar(std::shared_ptr<ManagedWhisperServer> s) {
  Status st = s->cmd->Wait();
  core::UnregisterChildGroup(s->pid);
  s->exitResult = st ? Error() : st.error();
  s->done.Raise();
  { std::lock_guard lk(s->readyMu); }
  s->readyCv.notify_all();
  bool unexpected = false;
  {
    std::lock_guard lk(mu_);
    if (sidecar_ == s) {
      sidecar_.reset();
      unexpected = true;
    }
  }
  if (unexpected) {
    Error err =
        s->exitResult ? s->exitResult : Error::New("voice input: whisper-server exited unexpectedly with status 0");
    core::log::Warn("voice input: whisper-server exited", {{"err", err}});
    ReportError("sidecar_exit", err);
  }
  // The last use of this server by the watcher.
  std::lock_guard lk(mu_);
  --watchers_;
  watchersDone_.notify_all();
}

Status Server::WaitForSidecarReady(const Context& parent, const std::shared_ptr<ManagedWhisperServer>& s) {
  auto [ctx, cancel] = core::WithTimeout(parent, opts_.readinessLimit);
  auto client = net::DefaultHTTPClient();
  Error last;
  for (;;) {
    net::HTTPRequest req;
    req.url = s->baseURL + "/";
    // The body of the answer is not read.
    req.onBody = [](std::string_view) -> Status { return Fail(net::ErrStopBody()); };
    auto resp = client->Do(ctx, req);
    if (resp && resp->status < 500) break;
    last = resp ? Error::New("readiness returned status " + std::to_string(resp->status)) : resp.error();
    // A whisper-server that has exited will not become ready: stop waiting
    // at once rather than probing a closed port until the limit.
    if (s->done.Raised() || !core::Sleep(ctx, opts_.readinessInterval)) {
      cancel();
      return Fail(Error::WrapWithText(last, "voice input: whisper-server did not become ready: " + last.text()));
    }
  }
  cancel();
  return {};
}

Result<std::shared_ptr<ManagedWhisperServer>> Server::EnsureSidecar(const Context& ctx, const std::string& modelPath) {
  auto program = FindWhisperServer(ProgramSearchFromEnvironment());
  if (!program) return Fail(kNotFoundReason);

  std::shared_ptr<ManagedWhisperServer> previous, s;
  {
    std::unique_lock lk(mu_);
    if (sidecar_ && !sidecar_->done.Raised() && sidecar_->modelPath == modelPath) {
      s = sidecar_;
      lk.unlock();
      // Started by another transcription: wait for the readiness it decides.
      std::unique_lock rl(s->readyMu);
      if (!core::WaitUntil(ctx, s->readyCv, rl, [&] { return s->readyDecided || s->done.Raised(); }))
        return Fail(ctx.Err());
      if (s->readyDecided && s->readyErr) return Fail(s->readyErr);
      if (!s->readyDecided) return Fail(Error::WrapWithText(ErrSidecarExited(), ErrSidecarExited().text()));
      return s;
    }
    previous = std::move(sidecar_);
    auto stopPrevious = [&] {
      if (previous) {
        if (auto st = ShutdownSidecar(previous); !st)
          core::log::Warn("voice input: whisper-server cleanup failed", {{"err", st.error()}});
      }
    };
    auto port = ReserveLocalPort();
    if (!port) {
      lk.unlock();
      stopPrevious();
      return Fail(port.error());
    }
    core::Command cmd;
    cmd.path = *program;
    cmd.args = {"-m",        modelPath, "--host", "127.0.0.1", "--port", std::to_string(*port), "--inference-path",
                "/inference"};
    cmd.dir = DirName(modelPath);
    cmd.stdin_ = core::Stdio::Null();
    cmd.stdout_ = core::Stdio::Pipe();
    cmd.stderr_ = core::Stdio::Pipe();
    auto proc = core::Start(cmd);
    if (!proc) {
      lk.unlock();
      stopPrevious();
      return Fail(Error::WrapWithText(proc.error(), "voice input: starting " + *program + ": " + proc.error().text()));
    }
    s = std::make_shared<ManagedWhisperServer>();
    s->pid = proc->Pid();
    if (!core::RegisterChildGroup(s->pid))
      core::log::Warn("voice input: whisper-server is not on the list of children stopped at exit",
                      {{"pid", static_cast<int64_t>(s->pid)}});
    core::UniqueFd out = proc->TakeStdout();
    core::UniqueFd err = proc->TakeStderr();
    s->cmd.emplace(std::move(*proc));
    s->baseURL = "http://127.0.0.1:" + std::to_string(*port);
    s->modelPath = modelPath;
    sidecar_ = s;
    core::Go([fd = std::make_shared<core::UniqueFd>(std::move(out))]() mutable {
      DrainSidecarOutput("stdout", std::move(*fd));
    });
    core::Go([fd = std::make_shared<core::UniqueFd>(std::move(err))]() mutable {
      DrainSidecarOutput("stderr", std::move(*fd));
    });
    ++watchers_;
    core::Go([this, s] { WaitSidecar(s); });
    lk.unlock();
    stopPrevious();
  }

  Status ready = WaitForSidecarReady(ctx, s);
  {
    std::lock_guard rl(s->readyMu);
    s->readyDecided = true;
    s->readyErr = ready ? Error() : ready.error();
  }
  s->readyCv.notify_all();
  if (!ready) {
    StopSidecar(s);
    return Fail(ready.error());
  }
  return s;
}

Result<std::string> Server::TranscribeRequest(const Context& ctx, const std::string& baseURL, const std::string& audio,
                                              const std::string& language) {
  auto rnd = core::RandomBytes(16);
  std::string boundary = "quillmar";
  if (rnd) {
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : *rnd) {
      boundary += hex[c >> 4];
      boundary += hex[c & 15];
    }
  }
  std::string lang = Trim(language);
  if (lang.empty()) lang = "auto";
  std::string body;
  body.reserve(audio.size() + 1024);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += audio;
  body += "\r\n";
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"response_format", "json"}, {"temperature", "0.0"}, {"language", lang}}) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";

  net::HTTPRequest req;
  req.method = "POST";
  req.url = baseURL + "/inference";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = std::move(body);
  std::string reply;
  bool answered = false;
  req.onHeaders = [&](int, const net::HTTPHeaders&) -> Status {
    answered = true;
    return {};
  };
  // The first 4 MiB are kept; the rest is not read.
  req.onBody = [&](std::string_view data) -> Status {
    size_t room = kMaxReplyBytes - reply.size();
    reply.append(data.substr(0, room));
    if (reply.size() >= kMaxReplyBytes) return Fail(net::ErrStopBody());
    return {};
  };
  auto resp = opts_.httpClient->Do(ctx, req);
  if (!resp) {
    const char* what =
        answered ? "voice input: reading transcription response: " : "voice input: transcription request: ";
    return Fail(Error::WrapWithText(resp.error(), what + resp.error().text()));
  }
  bool okStatus = resp->status >= 200 && resp->status <= 299;
  auto parsed = core::ParseJson(reply);
  if (!parsed || !parsed->is_object()) {
    if (!okStatus) return Fail("voice input: transcription failed with status " + std::to_string(resp->status));
    std::string why = parsed ? "json: cannot unmarshal " + core::GenericValueTypeName(*parsed) + " into Go value"
                             : parsed.error().text();
    return Fail("voice input: parsing transcription response: " + why);
  }
  std::string text, error;
  if (auto it = parsed->find("text"); it != parsed->end() && it->is_string()) text = it->get<std::string>();
  if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) error = it->get<std::string>();
  if (!error.empty()) return Fail("voice input: transcription failed: " + error);
  if (!okStatus) return Fail("voice input: transcription failed with status " + std::to_string(resp->status));
  return NormalizeTranscript(text);
}

Result<VoiceInputTranscribeResult> Server::Transcribe(const Context& ctx, const VoiceInputTranscribeParams* in) {
  auto audio = DecodeAudio(in ? in->audio : "");
  if (!audio) return Fail(audio.error());
  if (auto c = LoadConfig(); !c) return Fail(c.error());
  auto id = SelectedModelID();
  if (!id) return Fail(id.error());
  std::string path = core::JoinPath(DefaultModelsDirectory(), ModelFileName(*id));
  if (!RegularFileAbove0(path)) return Fail("voice input model " + core::GoQuote(*id) + " is not downloaded");
  auto s = EnsureSidecar(ctx, path);
  if (!s) return Fail(s.error());
  auto text = TranscribeRequest(ctx, (*s)->baseURL, *audio, in ? in->language : "");
  if (!text) return Fail(text.error());
  return VoiceInputTranscribeResult{*text};
}

}  // namespace quillmar::models::voice
