// The model download: its address, its progress figures and the checked ".part" file it writes.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/dirs.h"
#include "core/files.h"
#include "core/log.h"
#include "models/util.h"
#include "models/voice/internal.h"
#include "models/voice/server.h"

namespace quillmar::models::voice {

using internal::ModelFileName;

namespace {

std::string BaseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// The rate is the average since the start, and the estimate is what remains at that rate, in whole
// seconds. With 1000 of 5000 bytes after 2 seconds, the rate is 500 and the estimate 4000 / 500 =
// 8. With no time elapsed both figures keep their defaults, and a total of 0, meaning unknown,
// gives no estimate.
ProgressFigures DownloadProgressFigures(int64_t bytes, int64_t total, double elapsedSeconds) {
  ProgressFigures f;
  if (elapsedSeconds > 0) f.bytesPerSecond = static_cast<int64_t>(static_cast<double>(bytes) / elapsedSeconds);
  if (f.bytesPerSecond > 0 && bytes < total) f.etaSeconds = (total - bytes) / f.bytesPerSecond;
  return f;
}

// Trailing slashes go because ModelDownloadURL adds its own. A value made of slashes alone ends up
// empty and so counts as no mirror.
std::string UsingModelMirror() {
  std::string base = EnvTrim("QUILLMAR_VOICE_INPUT_HF_BASE_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A mirror replaces the base address only, so it has to offer the same path as the hub: for the id
// "base" that path ends in "/ggml-base.bin".
std::string ModelDownloadURL(const std::string& id, const std::string& hubBase) {
  std::string base = UsingModelMirror();
  if (base.empty()) base = hubBase;
  return base + "/" + kHubModelAccount + "/whisper.cpp/resolve/" + kModelRevision + "/" + ModelFileName(id);
}

// ------------------------------------------------------------ the download

void Server::UpdateDownloadState(const std::string& id, const std::function<void(VoiceInputDownloadState&)>& change) {
  // The change runs while mu_ is held, so it must not lock mu_ itself. The id test keeps one
  // download from altering the figures of another model.
  std::lock_guard lk(mu_);
  if (downloadState_ && downloadState_->modelId == id) change(*downloadState_);
}

void Server::RunDownload(std::shared_ptr<DownloadJob> job, std::string folder, CatalogEntry entry) {
  Status st = DownloadModelFile(job->ctx, folder, entry);
  {
    std::lock_guard lk(mu_);
    if (downloadState_ && downloadState_->modelId == job->modelID) {
      // Speed and time left mean nothing once the transfer has ended, whatever its outcome.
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
  // Raised last, with the outcome stored and mu_ released, so that a waiter finds the final
  // status. The destructor waits for this signal too, so the server must not be touched after it.
  job->done.Raise();
}

namespace {

// The ".part" file being written, its digest and its running total.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  // Covers each early return: a file still open is closed and removed, while after Close only the
  // digest context is left to free.
  ~PartFile() { Discard(); }

  Status Create() {
    // O_TRUNC drops what an earlier attempt left behind; a download starts from its first byte and
    // is not resumed.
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
    // write may take fewer bytes than it was given, so the loop goes on from off. An interrupted
    // call is repeated with the same piece.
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
    // Reached once the whole chunk is written, so the digest sees the same bytes in the same order
    // as the file.
    EVP_DigestUpdate(md_, chunk.data(), chunk.size());
    return {};
  }

  // Finishes the digest, so call it once and after the last Write. Each byte gives two digits,
  // high half first: 0xbe becomes "be", and the 32 bytes of SHA-256 become 64 characters.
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
    // Cleared before the close, so that Discard can neither close the descriptor a second time nor
    // remove the path that is about to be renamed.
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

// Streams the model into the ".part" file, checks it and only then gives it its final name, so
// other code may take a file at that name as complete. It runs on the download task and reports
// progress through UpdateDownloadState.
Status Server::DownloadModelFile(const Context& ctx, const std::string& folder, const CatalogEntry& entry) {
  const std::string& id = entry.id;
  if (int e = core::MkdirAll(folder, 0755); e != 0) {
    Error cause = Error::Errno("mkdir", folder, e);
    return Fail(Error::WrapWithText(cause, "voice input: creating models directory: " + cause.text()));
  }
  std::string mirror = UsingModelMirror();
  // A file from the hub must fit the catalogue's exact size; a mirror's file may differ, so it
  // gets a fixed upper bound instead.
  const int64_t limit = mirror.empty() ? entry.downloadBytes : kMirrorDownloadLimit;
  const std::string target = core::JoinPath(folder, ModelFileName(id));
  // Lying in the target's own folder keeps both names on one file system, which rename needs.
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
    // Counting comes before the limit test and the write. For "tiny" a total of exactly 77691713
    // bytes passes, and one byte more ends the transfer.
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
    // Reporting at most four times a second spares taking mu_ for each chunk. Bytes after the last
    // report are added by the final update below.
    if (now - lastReport >= std::chrono::milliseconds(250)) {
      double elapsed = std::chrono::duration<double>(now - start).count();
      // declared is -1 while the length is unknown; passing 0 then yields no time left.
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
      // Only a number that fills the whole header value counts; otherwise the length stays unknown
      // and consume alone holds the limit. A number too large for strtoll saturates and then fails
      // the test below.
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
    // The clock restarts here so that connecting and waiting for the answer do not lower the
    // measured speed.
    start = lastReport = core::Clock::now();
    return {};
  };
  req.onBody = [&](std::string_view data) -> Status {
    while (!data.empty()) {
      // Data longer than the buffer is cut up: 300 KiB go on as 128, 128 and 44 KiB.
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
    // The order picks the most telling cause: our own failure first, since the client only saw a
    // callback give up, then a cancelled context, then the client's error, which gets the model's
    // name once an answer had begun.
    if (own) return Fail(own);
    if (ctx.Done()) return Fail(ctx.Err());
    if (!answered) return Fail(resp.error());
    return Fail(Error::WrapWithText(resp.error(), "voice input: downloading " + id + ": " + resp.error().text()));
  }
  // The file is created in onHeaders, so one that is not open means that no headers were handled.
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
  // Closing comes before the rename so that a write error surfacing only at close keeps the file
  // from being installed.
  if (auto s = part.Close(); !s) return s;
  // The rename swaps the file in as one step, so a reader never meets a half-written model under
  // the final name.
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

}  // namespace quillmar::models::voice
