/*
 * Sends HTTP requests through libcurl and turns each outcome into a response or an error. Do sets
 * the client's timeout around Loop, which follows redirects itself and calls Once for every hop;
 * Once drives a single libcurl transfer whose callbacks fill a Transfer. The transfers of one
 * client share its ConnectionCache, which keeps connections, TLS sessions, DNS answers and the CA
 * roots. Callbacks that refuse data or an address note the reason in the Transfer, and Once weighs
 * that note against libcurl's own result. Failed transfers wrap private kind sentinels, which
 * ErrorKindOf reads back.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/gofmt.h"
#include "core/version.h"

namespace quillmar::net {

using namespace core;

namespace {

// The kinds a failed transfer can have. An error wraps one of them under its own, more exact text,
// so the text can change freely while ErrorKindOf still finds the kind.
QUILLMAR_SENTINEL(ErrTLSVerifyKind, "tls verification failed")
QUILLMAR_SENTINEL(ErrNameLookupKind, "name lookup failed")
QUILLMAR_SENTINEL(ErrTimeoutKind, "timed out")
QUILLMAR_SENTINEL(ErrDialRefusedKind, "dial refused")
QUILLMAR_SENTINEL(ErrNetworkKind, "network failure")
QUILLMAR_SENTINEL(ErrOtherKind, "transfer failed")

const Error& KindSentinel(CURLcode rc) {
  // Failures of the TLS handshake itself count as network trouble; only a certificate or CA
  // problem counts as verification. Codes not listed, such as running out of memory, fall to the
  // general kind.
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return ErrTLSVerifyKind();
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrNameLookupKind();
    case CURLE_OPERATION_TIMEDOUT: return ErrTimeoutKind();
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return ErrNetworkKind();
    default: return ErrOtherKind();
  }
}

// Must run before other libcurl calls, and once for all clients. The result is dropped: when
// libcurl is unusable, making the handles fails later and Once reports that.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because strncasecmp looks at a.size() characters of both, and a
  // view need not end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "Get", "Post": the method as Go's url.Error names it.
std::string OpName(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                   : std::tolower(static_cast<unsigned char>(c)));
  }
  return op;
}

// Wrapping keeps the cause reachable, so ErrorKindOf still works on the result. For a GET the text
// reads: Get, the quoted URL, a colon, then the cause.
Error URLError(const HTTPRequest& req, const Error& cause) {
  return Error::WrapWithText(cause, OpName(req.method) + " " + GoQuote(req.url) + ": " + cause.text());
}

// The statuses that send the client elsewhere. 300 and 304 are left out and reach the caller as
// ordinary answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host and port of an absolute URL, as libcurl parses it ("" on failure).
std::string Authority(const std::string& url) {
  GlobalInit();
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Both start as null so that freeing them is harmless when a lookup fails.
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
    // CURLU_DEFAULT_PORT fills in the scheme's port, so an https URL without a port equals the
    // same one with ":443", while http and https on one host differ (80 against 443).
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) out += std::string(":") + port;
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  GlobalInit();
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  // Setting a URL on a handle that already holds one resolves it against the first: with a base
  // path of /a/b, the reference "c" gives /a/c, and an absolute reference replaces the base.
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), 0);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  // Copied before the release below, since libcurl allocated the text and curl_free must take it
  // back.
  std::string s = out ? out : "";
  curl_free(out);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail("failed to parse Location header " + GoQuote(ref) + ": " + curl_url_strerror(rc));
  return s;
}

class ConnectionCache;

// What one transfer's callbacks share.
struct Transfer {
  // Set by Attach only when the client's own CA store is to be used; OnSslContext relies on it.
  ConnectionCache* cache = nullptr;
  const Context* ctx = nullptr;
  const HTTPClientOptions* opts = nullptr;
  const HTTPRequest* req = nullptr;
  bool dropRedirectBody = false;  // the body of a redirect our loop may follow is not kept
  HTTPResponse resp;
  // Body bytes delivered so far, counting those past the limit but not those of a dropped redirect
  // body.
  size_t received = 0;
  bool headersDone = false;  // onHeaders has been called
  bool cut = false;          // the body reached the limit and the rest was not read
  bool headerDone = false;   // the final answer's header block has ended
  bool stopped = false;      // onBody asked to stop reading
  int64_t sent = 0;          // bytes of a bodyAt body handed to libcurl
  Error failure;             // set by a callback that ends the transfer

  // Whether our loop follows this answer rather than returning it.
  bool FollowedRedirect() const {
    // Valid once the header block has been parsed. The redirect policy has not been asked yet at
    // that point, so it may still refuse the redirect.
    return dropRedirectBody && IsRedirect(resp.status) && !HeaderValue(resp.headers, "Location").empty();
  }

  // libcurl calls this once for each header line and for the empty line that ends a block.
  // Returning anything other than the full size ends the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      // The end of one answer's headers: the final answer's go to the hook.
      if (t->resp.status >= 200) t->headerDone = true;
      // Interim answers (1xx) and redirects to be followed are kept from the hook, and headersDone
      // holds it to one call per transfer.
      if (t->req->onHeaders && !t->headersDone && t->resp.status >= 200 && !t->FollowedRedirect()) {
        t->headersDone = true;
        Status st = t->req->onHeaders(t->resp.status, t->resp.headers);
        if (!st) {
          t->failure = st.error();
          return 0;
        }
      }
      return size * n;
    }
    // rfind with position 0 tests only the start of the line, so this picks out status lines.
    if (line.rfind("HTTP/", 0) == 0) {
      t->headerDone = false;
      // A new answer (after 100 Continue or a proxy's CONNECT): start over.
      t->headerDone = false;
      t->resp.headers.clear();
      auto sp = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 200 OK" has it at index 8, so
      // "200" is read from index 9. A line without a space gives 0, which is no final status.
      t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // Order and repeated names are kept as they arrived; a lookup by name returns the first.
      t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  // Receives the body piece by piece and either hands it to onBody or collects it in resp.body. As
  // with headers, returning less than len ends the transfer.
  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    // Claiming the bytes as taken lets the transfer finish normally, so its connection can be
    // reused for the next hop. They count toward no limit.
    if (t->dropRedirectBody && IsRedirect(t->resp.status)) return len;
    t->received += len;
    // A maxBodyBytes of 0 means no limit, and a body of exactly the limit passes. Only a byte
    // beyond it causes the cut.
    if (t->opts->maxBodyBytes && t->received > t->opts->maxBodyBytes && t->opts->cutBodyAtLimit) {
      // The part of this piece that still fits: with a limit of 10, 8 bytes received before and a
      // piece of 5, received is 13 and keep is 5 - 3 = 2.
      size_t keep = len - (t->received - t->opts->maxBodyBytes);
      if (t->req->onBody) {
        Status st = t->req->onBody(std::string_view(data, keep));
        if (!st) t->failure = st.error();
      } else {
        t->resp.body.append(data, keep);
      }
      // Returning 0 makes libcurl report a write error; cut tells Once to treat that as a complete
      // answer.
      t->cut = true;
      return 0;
    }
    if (t->opts->maxBodyBytes && t->received > t->opts->maxBodyBytes) {
      t->failure = Error::New("response body exceeds " + std::to_string(t->opts->maxBodyBytes) + " bytes");
      return 0;
    }
    if (t->req->onBody) {
      Status st = t->req->onBody(std::string_view(data, len));
      if (!st) {
        // The failure is set as well, so Once must look at stopped before it looks at failure.
        if (st.error().Is(ErrStopBody())) t->stopped = true;
        t->failure = st.error();
        return 0;
      }
    } else {
      t->resp.body.append(data, len);
    }
    return len;
  }

  // The body from the request's bodyAt, from the offset libcurl is at.
  static size_t OnRead(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    int64_t left = t->req->bodySize - t->sent;
    // Zero tells libcurl that the body is complete.
    if (left <= 0) return 0;
    size_t want = std::min(size * n, static_cast<size_t>(left));
    size_t got = t->req->bodyAt(t->sent, data, want);
    // Bytes are still owed here, so an empty read means the source ran dry, and more than asked
    // for cannot be right. Stopping the transfer keeps a short body from going out as if whole.
    if (got == 0 || got > want) {
      t->failure = Error::New("http: request body ended after " + std::to_string(t->sent) + " of " +
                              std::to_string(t->req->bodySize) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    t->sent += static_cast<int64_t>(got);
    return got;
  }

  // libcurl starts the body over when it sends the request again.
  static int OnSeek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(p);
    // Only absolute positions inside the body are accepted. The end itself is allowed, and OnRead
    // then answers that nothing is left.
    if (origin != SEEK_SET || offset < 0 || offset > t->req->bodySize) return CURL_SEEKFUNC_CANTSEEK;
    t->sent = offset;
    return CURL_SEEKFUNC_OK;
  }

  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    // Any value but 0 makes libcurl abort, which ends a transfer even while curl_multi_perform is
    // busy.
    return t->ctx->Done() ? 1 : 0;
  }

  static curl_socket_t OnOpenSocket(void* p, curlsocktype, struct curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(p);
    // The check sees the resolved address about to be connected, not the host name.
    if (t->opts->dialCheck) {
      Status st = t->opts->dialCheck(&a->addr, a->addrlen);
      if (!st) {
        // The check's own text is kept under the refused-dial kind. libcurl may go on to another
        // address of the host, so this alone doesn't settle the transfer.
        t->failure = Error::WrapWithText(ErrDialRefusedKind(), st.error().text());
        return CURL_SOCKET_BAD;
      }
    }
    // SOCK_CLOEXEC keeps the connection from being inherited by programs the process starts.
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }
};

// Whether dest's host name is initial's or one of its subdomains (ports
// not compared).
bool SameHostOrSubdomain(const std::string& initial, const std::string& dest) {
  auto hostOf = [](const std::string& url) {
    std::string a = Authority(url);
    // The last colon starts the port unless a "]" follows it: in a bare "[::1]" the colon belongs
    // to the address and nothing is cut off.
    if (auto colon = a.rfind(':'); colon != std::string::npos && a.find(']', colon) == std::string::npos)
      a.resize(colon);
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a;
  };
  std::string ih = hostOf(initial), dh = hostOf(dest);
  if (ih.empty() || dh.empty()) return false;
  if (ih == dh) return true;
  // The tail must match and a dot must stand right before it. Against "b.test", "a.b.test" passes
  // with '.' at index 1, while "xab.test" has 'a' there and fails.
  return dh.size() > ih.size() + 1 && dh.compare(dh.size() - ih.size(), ih.size(), ih) == 0 &&
         dh[dh.size() - ih.size() - 1] == '.';
}

// The length test asks for at least one character after the scheme.
bool IsHTTPS(const std::string& url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

// What the transfers of one client share: open connections (kept alive
// between requests), TLS sessions and DNS answers in a share handle, and the
// CA store, parsed once instead of for every new TLS connection, and only
// when the first TLS connection is set up: a request that never gets that
// far (a name that does not resolve, a refused connection) reads no roots.
class ConnectionCache {
 public:
  ConnectionCache() = default;
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  // No transfer may still be attached. The share goes while the mutexes still exist, because
  // libcurl takes its locks during the cleanup. Freeing the store drops just this cache's
  // reference.
  ~ConnectionCache() {
    if (share_) curl_share_cleanup(share_);
    if (store_) X509_STORE_free(store_);
  }

  // Attaches the cache to a transfer (the share handle is made on first use).
  void Attach(CURL* easy, const std::string& url, Transfer* t) {
    std::call_once(shareOnce_, [this] {
      // Once uses a new multi handle for each transfer, so without the share every connection
      // would be lost when the transfer ends. If the share can't be made, requests still work,
      // only without reuse.
      share_ = curl_share_init();
      if (!share_) return;
      // The lock functions and their user data are set before any data is shared, so that shared
      // data isn't touched unguarded.
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionCache::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      // The cast matters because curl_share_setopt reads this argument as an int.
      curl_share_setopt(share_, CURLSHOPT_SHARE, static_cast<int>(CURL_LOCK_DATA_CONNECT));
      curl_share_setopt(share_, CURLSHOPT_SHARE, static_cast<int>(CURL_LOCK_DATA_SSL_SESSION));
      curl_share_setopt(share_, CURLSHOPT_SHARE, static_cast<int>(CURL_LOCK_DATA_DNS));
    });
    if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    if (!IsHTTPS(url)) return;
    // libcurl would read its default CA file and folder again for every new
    // connection; we read them once and hand the store to each connection.
    // When they cannot be read, libcurl's own loading reports why.
    std::call_once(pathsOnce_, [this, easy] { FindRoots(easy); });
    // FindRoots has finished by now, so the paths can be read without a lock. storeFailed_ is
    // atomic because another transfer's handshake may be setting it at this moment.
    if ((!file_ && !dir_) || storeFailed_.load()) {
      // libcurl loads the roots itself and reports why they cannot be read.
      if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(easy, CURLOPT_CAINFO, f);
      if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(easy, CURLOPT_CAPATH, d);
      return;
    }
    // Set before the callback is installed, since OnSslContext reaches the store through it.
    t->cache = this;
    // Null paths stop libcurl from loading roots itself; the callback below supplies them instead.
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ConnectionCache::OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t);
  }

 private:
  // SSL_CERT_FILE and SSL_CERT_DIR (folders separated by ":") when set and
  // not empty, each else libcurl's default bundle or folder.
  void FindRoots(CURL* easy) {
    // Must see the handle before Attach clears its CA paths, or the defaults would read as null. A
    // value libcurl doesn't know stays null and leaves that path unset.
    char* file = nullptr;
    char* dir = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) file = const_cast<char*>(f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) dir = const_cast<char*>(d);
    // Copied, because the pointers belong to the handle or the environment and the paths are used
    // long after this call.
    if (file) file_ = file;
    if (dir) dir_ = dir;
  }

  // Reads the roots (the first caller; the others wait for it). A failure
  // is the one libcurl's own loading gives: the file, then the folder.
  X509_STORE* Store(Error& failure) {
    // Runs inside the first TLS set-up, and its outcome is final. After a failure, transfers
    // attached later skip the store and let libcurl load the roots.
    std::call_once(storeOnce_, [this] {
      X509_STORE* store = X509_STORE_new();
      if (!store) {
        loadFailure_ = Error::WrapWithText(KindSentinel(CURLE_OUT_OF_MEMORY), curl_easy_strerror(CURLE_OUT_OF_MEMORY));
      } else if (file_ && X509_STORE_load_file(store, file_->c_str()) != 1) {
        loadFailure_ =
            Error::WrapWithText(KindSentinel(CURLE_SSL_CACERT_BADFILE), "error setting certificate file: " + *file_);
      } else if (dir_ && X509_STORE_load_path(store, dir_->c_str()) != 1) {
        loadFailure_ =
            Error::WrapWithText(KindSentinel(CURLE_SSL_CACERT_BADFILE), "error setting certificate path: " + *dir_);
      } else {
        store_ = store;
        return;
      }
      // A store that was only partly filled is not kept.
      if (store) X509_STORE_free(store);
      storeFailed_.store(true);
    });
    // Reading both members is safe here, since call_once has returned and they don't change again.
    if (!store_) failure = loadFailure_;
    return store_;
  }

  // Called by libcurl while it prepares a new TLS connection. The pointer is taken as an OpenSSL
  // SSL_CTX, so libcurl must use OpenSSL for its TLS.
  static CURLcode OnSslContext(CURL*, void* sslctx, void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    // The reason goes into the transfer's failure, which Once prefers to libcurl's text for the
    // code returned below.
    X509_STORE* store = t->cache->Store(t->failure);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    // The set1 form takes a reference of its own, so one store can serve many connections and the
    // cache's stays valid.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);
    return CURLE_OK;
  }

  // Readers lock exclusively too, as the access argument is ignored. Each kind of data has its own
  // mutex, so a DNS lookup need not wait for the connection pool.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionCache*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionCache*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    // Keeps an unexpected value inside the array.
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  // Three separate steps: the share on the first request, the CA paths on the first HTTPS request,
  // and the store on the first TLS set-up.
  std::once_flag shareOnce_, pathsOnce_, storeOnce_;
  CURLSH* share_ = nullptr;
  std::optional<std::string> file_, dir_;
  X509_STORE* store_ = nullptr;
  Error loadFailure_;
  std::atomic<bool> storeFailed_{false};
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// After construction opts_ stays as it is, and what changes between requests lives in the cache,
// which does its own locking.
class CurlClient : public HTTPClient {
 public:
  // The library is set up on the first request, not here: building a
  // client costs start-up nothing.
  explicit CurlClient(HTTPClientOptions o) : opts_(std::move(o)) {
    if (opts_.userAgent.empty()) opts_.userAgent = "quillmar-helper/" + Version();
  }

  Result<HTTPResponse> Do(const Context& parent, const HTTPRequest& req) override {
    GlobalInit();
    Context ctx = parent;
    CancelFunc cancel = [] {};
    // The limit covers the whole call, redirects included, and isn't started afresh for each hop.
    // Zero or less means no limit of our own.
    if (opts_.timeout > Clock::duration::zero()) std::tie(ctx, cancel) = WithTimeout(parent, opts_.timeout);
    auto res = Loop(parent, ctx, req);
    // Ends the timed context as soon as the answer is there, rather than when the timeout runs
    // out.
    cancel();
    return res;
  }

 private:
  Result<HTTPResponse> Loop(const Context& parent, const Context& ctx, const HTTPRequest& first) {
    // The caller's request is sent as it is (its body may be large); copies
    // are made only for the redirects our loop follows.
    const HTTPRequest* cur = &first;
    // hop holds the redirected request that cur points to, and via holds the requests already
    // sent, oldest first.
    std::optional<HTTPRequest> hop;
    std::vector<HTTPRequest> via;
    for (;;) {
      auto resp = Once(parent, ctx, *cur);
      if (!resp) return Fail(URLError(*cur, resp.error()));
      // Without a policy, redirects are returned to the caller like any other answer.
      if (!opts_.redirectPolicy || !IsRedirect(resp->status)) return resp;
      std::string location = resp->Header("Location");
      if (location.empty()) return resp;
      auto target = ResolveReference(cur->url, location);
      if (!target) return Fail(URLError(*cur, target.error()));

      HTTPRequest next = *cur;
      next.url = *target;
      // 307 and 308 repeat the method and body. After 301, 302 or 303 a POST becomes a GET, and
      // its body and the headers describing it go; GET and HEAD stay as they are.
      if (resp->status != 307 && resp->status != 308 && cur->method != "GET" && cur->method != "HEAD") {
        next.method = "GET";
        next.body.clear();
        next.bodyAt = nullptr;
        next.bodySize = 0;
        std::erase_if(next.headers, [](const auto& h) {
          return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length");
        });
      }
      // Compares with the hop just made, port included. Since next is a copy of the current
      // request, credentials removed at one hop don't return at a later one. The subdomain
      // exception is measured against the first request's host.
      if (Authority(next.url) != Authority(cur->url) &&
          !(opts_.credentialsToSubdomains && SameHostOrSubdomain(first.url, next.url))) {
        // Credentials stay with the host they were meant for.
        std::erase_if(next.headers, [](const auto& h) {
          return EqualFold(h.first, "Authorization") || EqualFold(h.first, "Cookie") ||
                 EqualFold(h.first, "Proxy-Authorization");
        });
      }
      // Done before the policy is asked, so via already has one entry at the first redirect, and
      // before hop is overwritten, since cur may point into it.
      via.push_back(*cur);
      Status st = opts_.redirectPolicy(next, via);
      if (!st) {
        // The policy can end the chain without an error: the redirect answer itself is returned,
        // its body already dropped.
        if (st.error().Is(ErrUseLastResponse())) return resp;
        return Fail(URLError(next, st.error()));
      }
      hop = std::move(next);
      cur = &*hop;
    }
  }

  // The error of a context that ended: the caller's own, or our timeout.
  static Error ContextError(const Context& parent, const Context& ctx) {
    // The parent is asked first, because its end also ends the derived context and would otherwise
    // look like our timeout.
    if (parent.Done()) return parent.Err();
    return Error::WrapWithText(ctx.Err(), ctx.Err().text() + " (client timeout exceeded)");
  }

  // Makes one transfer without following redirects. req, t and errbuf must outlive the easy
  // handle, which keeps pointers to them.
  Result<HTTPResponse> Once(const Context& parent, const Context& ctx, const HTTPRequest& req) {
    if (ctx.Done()) return Fail(ContextError(parent, ctx));

    Transfer t;
    t.ctx = &ctx;
    t.opts = &opts_;
    t.req = &req;
    t.dropRedirectBody = static_cast<bool>(opts_.redirectPolicy);
    t.resp.url = req.url;

    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      return Fail("http: cannot set up a transfer");
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers) {
      // libcurl takes "Name:" with nothing after it as an order to leave the header out; "Name;"
      // sends it with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // Removes the "Expect: 100-continue" libcurl may add to larger uploads, which would hold the
    // body back until the server answers or a wait runs out.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    // Applies to every hop, so a redirect to another scheme fails here.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, opts_.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // Despite its name, 0 turns progress on; OnProgress isn't called otherwise.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    // Otherwise a proxy's 200 to CONNECT would look like the final answer and use up the single
    // onHeaders call.
    if (req.onHeaders) curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A streamed body comes in pieces of up to 1 MiB rather than 16 KiB:
    // large downloads cost far fewer callbacks and writes.
    if (req.onBody) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 1L << 20);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    cache_.Attach(easy, req.url, &t);
    // Comes after the streaming size above and so overrides it.
    if (opts_.receiveBufferBytes > 0)
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(opts_.receiveBufferBytes));
    if (opts_.tcpKeepAlive > Clock::duration::zero()) {
      // Whole seconds, rounded down but at least 1: 500 ms would otherwise become 0.
      auto secs = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(opts_.tcpKeepAlive).count(), 1);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(secs));
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(secs));
    }
    if (opts_.connectTimeout > Clock::duration::zero()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.connectTimeout).count();
      // At least 1 ms, because libcurl reads 0 as its own default limit.
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    }

    const std::string& m = req.method.empty() ? std::string("GET") : req.method;
    // POST, PUT and PATCH go out with a body even when it is empty, so that its length of 0 is
    // announced. Another method sends one only if the caller gave it.
    bool sendBody = !req.body.empty() || req.bodyAt || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      // Tells libcurl to expect no body. Setting just the method name would leave it waiting for
      // the bytes a HEAD answer announces but doesn't carry.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (sendBody && req.bodyAt) {
      // With no POSTFIELDS set, libcurl fetches the body through OnRead. The size is given up
      // front, so bodySize must be exact.
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (sendBody) {
      // The explicit size lets the body contain NUL bytes. libcurl doesn't copy the data, so the
      // request's own string is read during the transfer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // Wakes the loop below when ctx ends; released before the multi handle
    // can go away.
    core::OnDoneScope wake(ctx, [multi] { curl_multi_wakeup(multi); });

    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    bool finished = false;
    Error multiErr;
    // The response-header limit runs from the moment the request is on its
    // way (libcurl's pre-transfer point: connected, TLS done, about to send).
    std::optional<Clock::time_point> sentAt;
    bool headerTimedOut = false;
    // Each round moves the transfer on, collects its result, checks the limits and then sleeps
    // until there is something to do.
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multiErr = Error::New(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // A finished transfer is noticed before the context, so an answer that completes just as the
      // context ends is still returned.
      if (finished || running == 0 || ctx.Done()) break;
      int pollMs = 1000;
      if (opts_.responseHeaderTimeout > Clock::duration::zero() && !t.headerDone) {
        if (!sentAt) {
          curl_off_t pre = 0;
          // The clock starts when this loop first sees the pre-transfer time, not at that time
          // itself.
          if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) sentAt = Clock::now();
        }
        if (sentAt) {
          auto left = *sentAt + opts_.responseHeaderTimeout - Clock::now();
          if (left <= Clock::duration::zero()) {
            headerTimedOut = true;
            break;
          }
          // One millisecond is added because the conversion rounds down: with 0.4 ms left the wait
          // is 1 ms, not a string of empty polls. With 9750 ms left it is cut to 1000.
          pollMs = static_cast<int>(
              std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1, 1000));
        } else {
          // Not sent yet: look often, so the start is noticed within about 50 ms.
          pollMs = 50;
        }
      }
      curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
    }
    wake.Release();
    // The easy handle leaves the multi handle before either is destroyed, and the status is read
    // while it still exists. The header list goes last, as libcurl uses it without copying.
    curl_multi_remove_handle(multi, easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    if (headerTimedOut) return Fail("net/http: timeout awaiting response headers");
    // A body cut at its limit, or cut short on the caller's request, is a
    // complete answer.
    if ((t.cut && !t.failure) || t.stopped) {
      t.resp.status = static_cast<int>(status);
      return std::move(t.resp);
    }
    // A refused address is only the answer when no other address worked.
    if (t.failure && (!finished || result != CURLE_OK)) return Fail(t.failure);
    // A transfer that completed counts even if the context has ended since.
    if (ctx.Done() && (!finished || result != CURLE_OK)) return Fail(ContextError(parent, ctx));
    if (multiErr) return Fail(multiErr);
    if (!finished) return Fail(ContextError(parent, ctx));
    if (result != CURLE_OK) {
      // errbuf has the details of this transfer when libcurl wrote any; otherwise the code's
      // general text serves.
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      return Fail(Error::WrapWithText(KindSentinel(result), text));
    }
    t.resp.status = static_cast<int>(status);
    return std::move(t.resp);
  }

  HTTPClientOptions opts_;
  ConnectionCache cache_;
};

}  // namespace

// Ignores case and returns the first match. A missing header and one with an empty value both give
// "".
std::string HeaderValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Returned by an onBody hook that has read enough; Once then gives back the answer as a success.
QUILLMAR_SENTINEL(ErrStopBody, "http: body reading stopped")

QUILLMAR_SENTINEL(ErrUseLastResponse, "net/http: use last response")

RedirectPolicy LimitRedirects(int max) {
  return [max](const HTTPRequest&, const std::vector<HTTPRequest>& via) -> Status {
    // via counts the requests already sent, so max is the number of redirects followed: with 10,
    // the tenth has size 10 and passes, the eleventh fails. With 0 the first one fails.
    if (static_cast<int>(via.size()) > max) return Fail("stopped after " + std::to_string(max) + " redirects");
    return {};
  };
}

std::string SockaddrText(const struct sockaddr* addr, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {0};
  // The length is checked before the cast, so a shortened address isn't read past its end.
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    // The brackets separate the address's own colons from the one before the port.
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "unknown address";
}

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  // Made on the first call and then shared, so its callers also share connections and CA roots.
  static const std::shared_ptr<HTTPClient> client = [] {
    HTTPClientOptions o;
    // Zero removes the limit on the body's size.
    o.maxBodyBytes = 0;
    return NewHTTPClient(std::move(o));
  }();
  return client;
}

HTTPErrorKind ErrorKindOf(const Error& err) {
  if (err.ok()) return HTTPErrorKind::None;
  if (err.Is(ErrDialRefusedKind())) return HTTPErrorKind::DialRefused;
  if (err.Is(ErrTLSVerifyKind())) return HTTPErrorKind::TLSVerify;
  if (err.Is(ErrNameLookupKind())) return HTTPErrorKind::NameLookup;
  if (err.Is(ErrTimeoutKind())) return HTTPErrorKind::Timeout;
  if (err.Is(ErrNetworkKind())) return HTTPErrorKind::Network;
  if (err.Is(ErrOtherKind())) return HTTPErrorKind::Other;
  // Errors made without a kind end here too, such as a body over its limit or a wait for headers
  // that ran out. None therefore doesn't by itself mean success.
  return HTTPErrorKind::None;
}

}  // namespace quillmar::net
