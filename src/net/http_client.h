// The program's one HTTP client, on libcurl. Every outbound HTTP call goes
// through an HTTPClient:
//   - the request's Context cancels the transfer at once (the context wakes the
//     transfer loop, and the progress callback aborts it);
//   - a total timeout (redirects included) and a connect timeout;
//   - a limit on the response body;
//   - proxies from the environment (libcurl's own reading of http_proxy,
//     https_proxy, all_proxy and no_proxy);
//   - trusted roots from SSL_CERT_FILE (a bundle) and SSL_CERT_DIR when they
//     are set, each else from the system store;
//   - a dial-time address check: every socket libcurl opens (to the server,
//     or to the proxy when one is used) is checked first;
//   - trust anchors from SSL_CERT_FILE / SSL_CERT_DIR when either is set,
//     else the system store; TCP keep-alive on every connection;
//   - redirects are never followed by libcurl: a 3xx answer is returned as it
//     is, unless a redirect policy is set, which our own loop consults for
//     every hop.
// Only http and https URLs are accepted. A status of 400 or above is not an
// error of Do: the caller reads it from the response.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmar::net {

using core::Clock;
using core::Context;
using core::Error;
using core::Result;
using core::Status;

// Header fields in order; names compare case-insensitively.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of name, or "" when there is none.
std::string HeaderValue(const HTTPHeaders& headers, std::string_view name);

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HTTPHeaders headers;
  std::string body;  // sent when not empty, and always for POST, PUT and PATCH
  // When set, the body is made piece by piece instead of taken from body:
  // bodyAt(offset, dst, n) writes the n bytes of the body that start at
  // offset (offset + n never passes bodySize) and returns n. It is called with the
  // offset going up, back to 0 when the request has to be sent again, so a
  // body of any size is sent without being held whole.
  std::function<size_t(int64_t offset, char* dst, size_t n)> bodyAt;
  int64_t bodySize = 0;
  // When set, the response body is handed over piece by piece instead of
  // being kept in HTTPResponse::body; an error ends Do with that error.
  std::function<Status(std::string_view)> onBody;
  // When set, called once with the status and header fields of the final
  // answer, as soon as its header block ends: before its first body byte,
  // also when the body is empty. Answers to redirects that our loop follows,
  // a proxy's answer to CONNECT and interim (1xx) answers do not reach it.
  // An error ends Do with that error and no body is read.
  std::function<Status(int status, const HTTPHeaders& headers)> onHeaders;
};

// Returned by onBody to stop reading an answer early: Do then succeeds with
// the answer as read so far, and the connection is dropped.
const Error& ErrStopBody();

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;  // of the final answer
  std::string body;
  std::string url;  // the URL that gave this answer (after redirects)

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Decides whether a redirect is followed. next is the request about to be
// made, via the requests already made (oldest first). Ok follows it;
// ErrUseLastResponse() ends Do with the redirect answer itself (its body is
// not kept); any other error ends Do with that error.
using RedirectPolicy = std::function<Status(const HTTPRequest& next, const std::vector<HTTPRequest>& via)>;
const Error& ErrUseLastResponse();
// Follows up to max redirects, then fails with "stopped after N redirects".
RedirectPolicy LimitRedirects(int max);

// Checks the address of a socket about to be opened; an error refuses the
// connection and ends Do with that error.
using DialCheck = std::function<Status(const struct sockaddr* addr, socklen_t len)>;
// "1.2.3.4:80" or "[::1]:443".
std::string SockaddrText(const struct sockaddr* addr, socklen_t len);

struct HTTPClientOptions {
  Clock::duration timeout{};         // the whole of Do, redirects included; zero: none
  Clock::duration connectTimeout{};  // each connection; zero: libcurl's default
  size_t maxBodyBytes = 64u << 20;   // response body limit (kept or streamed); zero: none
  bool cutBodyAtLimit = false;       // a longer body is cut at the limit and answered, not failed
  DialCheck dialCheck;               // empty: every address is allowed
  RedirectPolicy redirectPolicy;     // empty: redirects are returned, not followed
  std::string userAgent;             // empty: "quillmar-helper/VERSION"
  // Credentials ("Authorization", "Cookie") normally stay with the exact
  // host and port of the request that carried them. When set, a redirect
  // keeps them also for the first request's host name with another port and
  // for its subdomains, as Go's client does.
  bool credentialsToSubdomains = false;
  // From the moment the request is sent until the answer's header has come;
  // zero: no limit. Passing it fails with
  // "net/http: timeout awaiting response headers".
  Clock::duration responseHeaderTimeout{};
  // TCP keep-alive probes on idle connections after this long; zero: off.
  Clock::duration tcpKeepAlive{};
  // The receive buffer, and so the largest piece onBody is handed; zero:
  // libcurl's default (16 KiB).
  size_t receiveBufferBytes = 0;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends req and reads the answer. Errors read like Go's:
  // `Post "URL": cause`, the cause being the context's error when ctx ended.
  virtual Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) = 0;
};

// A libcurl client with the given options. Safe for concurrent use.
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options = {});
// The process default client (no timeouts, no checks, no redirects).
std::shared_ptr<HTTPClient> DefaultHTTPClient();

// What kind of failure ended a transfer, read from libcurl's result (and
// from a refused dial check), so callers can give the user a hint.
enum class HTTPErrorKind { None, TLSVerify, NameLookup, Timeout, DialRefused, Network, Other };
// The kind carried by an error of Do; None for errors Do did not mark.
HTTPErrorKind ErrorKindOf(const Error& err);

}  // namespace quillmar::net
