// The network guard of MCP sign-in traffic and the read side of stored
// sign-ins. Every request of discovery, registration, code exchange and
// token refresh goes through the guarded client: it dials only public
// addresses (checked on the address actually dialled, proxies included) and
// follows at most four redirects, each to https.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "core/error.h"
#include "mcp/keyring_store.h"
#include "mcp/urls.h"
#include "net/http_client.h"

namespace quillmar::mcp {

// "mcp: server requires OAuth authentication": every failure of
// ResolveAccessToken but a bad key wraps it.
const core::Error& ErrServerRequiresOAuth();

// Whether ip (an address literal) is public: not unspecified, loopback,
// private, link-local, multicast, shared (100.64/10), IETF (192.0.0/24),
// benchmarking (198.18/15), reserved (240/4) or 64:ff9b:1::/48. An
// IPv4-mapped IPv6 address is judged as the IPv4 address it carries. A text
// that is not an address literal is not public.
bool isPublicAddr(const std::string& ip);

// The dial check on "host:port" / "[v6]:port".
core::Status checkResolvedAddress(const std::string& address);

// https only (any letter case): "OAuth endpoint %s must use https" with the
// URL's password shown as "xxxxx".
core::Status checkOAuthEndpointURL(const std::string& url);
// An empty text passes; "invalid %s URL: %w"; "%s: %w".
core::Status checkOAuthEndpointURLString(const std::string& url, const std::string& label);

// At most four redirects ("too many redirects (5) during OAuth flow"), each
// to an https URL.
net::RedirectPolicy OAuthRedirectPolicy();

// The guarded client: limit per request, 10 s connect time-out, the dial
// check on every socket and the redirect rule.
std::shared_ptr<net::HTTPClient> newOAuthHTTPClient(core::Clock::duration limit);

// One lock per key, made on first use and kept.
class keyedMutex {
 public:
  std::function<void()> lock(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// Whether the server has stored OAuth data, whatever its tokens' state.
bool HasStoredOAuthToken(const core::Context& ctx, const std::shared_ptr<SecretsServerStore>& store,
                         const std::string& serverURL, const std::string& serverID);

// The server's access token, refreshed through its token endpoint (and saved
// back) when it is empty or expires within 10 seconds. Resolutions of one
// key are serialised, so concurrent callers share one refresh.
core::Result<std::string> ResolveAccessToken(const core::Context& ctx, const std::shared_ptr<SecretsServerStore>& store,
                                             const std::string& serverURL, const std::string& serverID);

// The client of sign-ins and refreshes: a fresh guarded client with a
// 15-second limit, unless a unit test has put an in-memory peer in its place
// (the process's own code never calls the setter).
std::shared_ptr<net::HTTPClient> OAuthHTTPClient();
void SetOAuthHTTPClientForTest(std::function<std::shared_ptr<net::HTTPClient>()> factory);

}  // namespace quillmar::mcp
