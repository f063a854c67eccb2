// The phone's web client: a single-page app served from a folder, from the
// bundle built into the program, or through a development server. Files
// kept only gzip-compressed go out as stored to browsers that accept gzip
// and inflated for the others; unknown paths get the entry page so that the
// client's own routing works.
#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "core/embedded.h"
#include "core/files.h"
#include "core/log.h"
#include "remote/access_server.h"

namespace quillmar::remote {

namespace {

// Sent with status 200 for every path when StaticHandler gets no folder and the built-in bundle
// holds no entry page.
constexpr const char* kFallbackPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Quillmar Remote</title></head>\n"
    "<body><p>Remote access is running, but no mobile UI bundle is built into this helper. Build the web client, "
    "point the QUILLMAR_WEBUI_DIST build setting at its dist folder and rebuild the helper.</p></body></html>\n";

// A read-only tree of files by relative slash-separated path.
class FileTree {
 public:
  virtual ~FileTree() = default;
  virtual bool IsFile(const std::string& rel) const = 0;
  virtual core::Result<std::string> Read(const std::string& rel) const = 0;
  // Serves a plain file with ranges and conditional requests where the
  // source allows them.
  virtual void Serve(const std::string& rel, net::Response& resp) const = 0;
};

// Reads from the folder at request time, so files changed there show up without a restart.
class DiskTree : public FileTree {
 public:
  explicit DiskTree(std::string root) : root_(std::move(root)) {}
  bool IsFile(const std::string& rel) const override {
    struct stat st {};
    // Whatever exists and is not a directory counts as a file. A request for a folder such as
    // "assets" is therefore no file, and SpaHandler answers it with the entry page.
    return ::stat(Path(rel).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  core::Result<std::string> Read(const std::string& rel) const override { return core::ReadWholeFile(Path(rel)); }
  void Serve(const std::string& rel, net::Response& resp) const override {
    resp.ServeFile(Path(rel), resp.Header("Content-Type"));
  }

 private:
  // rel is joined unchecked. SpaHandler passes only what Clean returned, which has no leading
  // slash and no ".." segment.
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string root_;
};

class EmbeddedTree : public FileTree {
 public:
  bool IsFile(const std::string& rel) const override { return Find(rel) != nullptr; }
  core::Result<std::string> Read(const std::string& rel) const override {
    if (const auto* f = Find(rel)) return std::string(f->contents);
    return core::Fail("open " + rel + ": file does not exist");
  }
  // rel must have passed IsFile, because the entry found is used without a null check. A
  // Content-Type set earlier by the handler is kept; otherwise the extension decides, then at most
  // the first 512 bytes.
  void Serve(const std::string& rel, net::Response& resp) const override {
    const auto* f = Find(rel);
    if (resp.Header("Content-Type").empty()) {
      std::string t = net::TypeByExtension(rel);
      resp.SetHeader("Content-Type", t.empty() ? net::DetectContentType(f->contents.substr(0, 512)) : t);
    }
    resp.status = 200;
    resp.body = std::string(f->contents);
  }
  // Either form of the entry page is enough, since ServeIndex can answer from both.
  static bool Usable() {
    EmbeddedTree t;
    return t.IsFile("index.html") || t.IsFile("index.html.gz");
  }

 private:
  // Exact, case-sensitive match by linear scan; null when nothing matches. One request for a
  // compressed file scans three times: for the plain name, for the ".gz" name and for the read.
  const embedded::File* Find(const std::string& rel) const {
    for (const auto& f : embedded::webui_dist())
      if (f.name == rel) return &f;
    return nullptr;
  }
};

// Takes what follows the first ';' of a coding and tells whether its weight permits use. No q
// parameter means yes, so "" gives true; "q=0.5" gives true, while "q=0", "q=" and "q=abc" give
// false. The first q found decides.
bool EncodingQAllows(const std::string& params) {
  size_t i = 0;
  while (i <= params.size()) {
    size_t j = params.find(';', i);
    if (j == std::string::npos) j = params.size();
    std::string part = params.substr(i, j - i);
    auto b = part.find_first_not_of(" \t");
    part = b == std::string::npos ? "" : part.substr(b, part.find_last_not_of(" \t") - b + 1);
    for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (part.rfind("q=", 0) == 0) {
      std::string v = part.substr(2);
      auto vb = v.find_first_not_of(" \t");
      v = vb == std::string::npos ? "" : v.substr(vb, v.find_last_not_of(" \t") - vb + 1);
      if (v.empty()) return false;
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      return end && *end == '\0' && q > 0;
    }
    i = j + 1;
  }
  return true;
}

// Resolves the path by text alone, without touching the disk. "/a/./b//../c" becomes "a/c", and
// "/" or "/a/.." becomes ".". Climbing above the root at any point makes the whole result "..",
// even if later segments go down again, as in "/../x".
std::string Clean(const std::string& urlPath) {
  std::vector<std::string> parts;
  bool escapes = false;
  size_t i = 0;
  std::string p = urlPath;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (parts.empty()) escapes = true;
      else parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  if (escapes) return "..";
  std::string out;
  for (const auto& s : parts) out += (out.empty() ? "" : "/") + s;
  return out.empty() ? "." : out;
}

// rel is the name without ".gz"; the caller has found the compressed file.
void ServeGzipped(const FileTree& fs, const std::string& rel, const net::Request& req, net::Response& resp) {
  auto data = fs.Read(rel + ".gz");
  if (!data) {
    resp.HttpError(500, "asset unavailable");
    return;
  }
  // The type comes from the uncompressed name, so "app.js.gz" is labelled as ".js". A type already
  // set, as by ServeIndex or for a manifest, stays.
  if (resp.Header("Content-Type").empty()) {
    std::string t = net::TypeByExtension(rel);
    if (!t.empty()) resp.SetHeader("Content-Type", t);
  }
  // Set for both the compressed and the inflated answer: without it a shared cache could hand the
  // gzip form to a browser that did not ask for it.
  resp.SetHeader("Vary", "Accept-Encoding");
  if (AcceptsGzip(req.Header("Accept-Encoding"))) {
    resp.SetHeader("Content-Encoding", "gzip");
    resp.status = 200;
    resp.body = std::move(*data);
    return;
  }
  // Held through a shared pointer because the body reader outlives this call and must be copyable,
  // and because z points into in, so neither may move. The zeroed z selects zlib's default
  // allocators.
  struct Inflater {
    z_stream z{};
    std::string in;
    bool done = false;
    bool failed = false;
    ~Inflater() { inflateEnd(&z); }
  };
  auto st = std::make_shared<Inflater>();
  st->in = std::move(*data);
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a zlib
  // one.
  if (inflateInit2(&st->z, 16 + MAX_WBITS) != Z_OK) {
    resp.HttpError(500, "asset corrupt");
    return;
  }
  st->z.next_in = reinterpret_cast<Bytef*>(st->in.data());
  st->z.avail_in = static_cast<uInt>(st->in.size());
  // The header is read before anything is answered.
  std::string first(16384, '\0');
  st->z.next_out = reinterpret_cast<Bytef*>(first.data());
  st->z.avail_out = static_cast<uInt>(first.size());
  // Inflating the first block, up to 16384 bytes, before the status is set lets a bad header still
  // become a 500. Later errors can only break off the body.
  int rc = inflate(&st->z, Z_NO_FLUSH);
  if (rc != Z_OK && rc != Z_STREAM_END) {
    resp.HttpError(500, "asset corrupt");
    return;
  }
  first.resize(first.size() - st->z.avail_out);
  st->done = rc == Z_STREAM_END;
  auto pending = std::make_shared<std::string>(std::move(first));
  resp.status = 200;
  resp.SetBodyReader([st, pending](char* buf, size_t n) -> core::Result<size_t> {
    // The block inflated in advance goes out first. With 16384 bytes pending and n = 10000, the
    // calls return 10000, then 6384, and only the next one inflates again.
    if (!pending->empty()) {
      size_t k = std::min(n, pending->size());
      std::memcpy(buf, pending->data(), k);
      pending->erase(0, k);
      return k;
    }
    if (st->done) return size_t{0};
    st->z.next_out = reinterpret_cast<Bytef*>(buf);
    st->z.avail_out = static_cast<uInt>(n);
    int r = inflate(&st->z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) st->done = true;
    else if (r != Z_OK) return core::Fail("inflate: corrupt stream");
    size_t got = n - st->z.avail_out;
    // All input is already in memory, so no output before the end marker means the data ran out.
    // Returning 0 here would pass for a normal end of the body.
    if (got == 0 && !st->done) return core::Fail("inflate: truncated stream");
    return got;
  });
}

// Also answers unknown paths, so the page must not be cached under them. The plain page wins over
// the compressed one.
void ServeIndex(const FileTree& fs, const net::Request& req, net::Response& resp) {
  resp.SetHeader("Cache-Control", "no-store, must-revalidate");
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  if (auto page = fs.Read("index.html")) {
    resp.status = 200;
    resp.body = std::move(*page);
    return;
  }
  if (fs.IsFile("index.html.gz")) {
    ServeGzipped(fs, "index.html", req, resp);
    return;
  }
  resp.HttpError(500, "index.html not found");
}

// Clean's result picks the route: "." gets the entry page, a plain file wins over its ".gz" twin,
// and a path with neither, or one that climbs out, gets the entry page with status 200 instead of
// a 404.
net::HandlerFunc SpaHandler(std::shared_ptr<FileTree> fs) {
  return [fs](const net::Request& req, net::Response& resp) {
    std::string rel = Clean(req.path);
    if (rel == ".") {
      ServeIndex(*fs, req, resp);
      return;
    }
    bool valid = rel != ".." && rel.rfind("../", 0) != 0;
    bool plain = valid && fs->IsFile(rel);
    bool gz = valid && !plain && fs->IsFile(rel + ".gz");
    if (!plain && !gz) {
      ServeIndex(*fs, req, resp);
      return;
    }
    // Chosen only once a file is found, so a missing asset is never answered with the one-year
    // lifetime (31536000 seconds). Files under assets/ need a new name when their content changes,
    // as browsers will not ask again; others are revalidated on each use.
    resp.SetHeader("Cache-Control", rel.rfind("assets/", 0) == 0 ? "public, max-age=31536000, immutable" : "no-cache");
    // The length test keeps the subtraction from wrapping around for names shorter than the
    // 12-character suffix. The type must be set before serving, which keeps it.
    if (rel.size() >= 12 && rel.compare(rel.size() - 12, 12, ".webmanifest") == 0)
      resp.SetHeader("Content-Type", "application/manifest+json");
    if (plain) fs->Serve(rel, resp);
    else ServeGzipped(*fs, rel, req, resp);
  };
}

// The source is chosen once, when the handler is built. A given folder wins even if it does not
// exist; the built-in bundle is then not tried.
net::HandlerFunc StaticHandler(const std::string& staticDir) {
  if (!staticDir.empty()) return SpaHandler(std::make_shared<DiskTree>(staticDir));
  if (EmbeddedTree::Usable()) return SpaHandler(std::make_shared<EmbeddedTree>());
  return [](const net::Request&, net::Response& resp) {
    resp.status = 200;
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.body = kFallbackPage;
  };
}

}  // namespace

// An explicit gzip entry decides at once, wherever it stands; "*" counts only if there is none.
// "br, *" gives true, "*, gzip;q=0" gives false, and an empty header gives false.
bool AcceptsGzip(const std::string& acceptEncoding) {
  std::optional<bool> star;
  size_t i = 0;
  if (acceptEncoding.empty()) return false;
  while (i <= acceptEncoding.size()) {
    size_t j = acceptEncoding.find(',', i);
    if (j == std::string::npos) j = acceptEncoding.size();
    std::string part = acceptEncoding.substr(i, j - i);
    auto semi = part.find(';');
    std::string coding = part.substr(0, semi);
    std::string params = semi == std::string::npos ? "" : part.substr(semi + 1);
    auto b = coding.find_first_not_of(" \t");
    coding = b == std::string::npos ? "" : coding.substr(b, coding.find_last_not_of(" \t") - b + 1);
    for (auto& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (coding == "gzip") return EncodingQAllows(params);
    if (coding == "*") star = EncodingQAllows(params);
    i = j + 1;
  }
  return star.value_or(false);
}

// The static handler is built up front and tried again per request, so the development server may
// start or stop at any time.
net::HandlerFunc WebClientHandler(const std::string& staticDir, const std::string& devServerURL) {
  net::HandlerFunc fallback = StaticHandler(staticDir);
  if (devServerURL.empty()) return fallback;
  return [fallback, devServerURL](const net::Request& req, net::Response& resp) {
    if (auto s = net::ReverseProxy(devServerURL, req, resp); !s) {
      core::log::Debug("remoteaccess: dev server unreachable, serving static", {{"error", s.error()}});
      fallback(req, resp);
    }
  };
}

}  // namespace quillmar::remote
