/*
 * Sets the rules for OAuth traffic and supplies access tokens from the store. URLs must be https,
 * redirects are checked hop by hop, and the client checks the numeric address at dial time, after
 * name resolution. ResolveAccessToken returns the stored token while it is fresh and otherwise
 * refreshes and saves it, holding a lock for that server key throughout.
 */
#include "mcp/oauth_guard.h"

#include <optional>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/netaddr.h"
#include "mcp/oauth_client.h"

namespace quillmar::mcp {

using core::Error;
using core::Fail;

// Wrapped by ResolveAccessToken for failures that a new sign-in can cure: no stored token,
// unreadable secrets, no refresh token or a failed refresh. A bad server key is reported without
// it.
QUILLMAR_SENTINEL(ErrServerRequiresOAuth, "mcp: server requires OAuth authentication")

namespace {

// A numeric address, an IPv6 zone ("%eth0") left out.
std::optional<core::IPAddr> ParseIP(std::string text) {
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  return core::ParseIPAddr(text);
}

// The URL with a password in its user information shown as "xxxxx".
std::string Redacted(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = auth.rfind('@');
  if (at == std::string::npos) return url;
  // A colon behind the "@" belongs to the port, so there is no password to hide.
  auto colon = auth.find(':');
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, start + colon + 1) + "xxxxx" + url.substr(start + at);
}

// Guards gRefreshClientFactory. OAuthHTTPClient calls the factory with it held, so a factory must
// not call back into OAuthHTTPClient or the setter.
std::mutex gFactoryMu;
std::function<std::shared_ptr<net::HTTPClient>()> gRefreshClientFactory;

keyedMutex& TokenLocks() {
  static keyedMutex& m = *new keyedMutex();
  return m;
}

}  // namespace

// Text that isn't a numeric address, a host name included, gives false.
bool isPublicAddr(const std::string& text) {
  auto ip = ParseIP(text);
  return ip && core::isPublicAddr(*ip);
}

// Takes "host:port" with a numeric host, IPv6 in brackets: "[::1]:443" yields "::1". Anything
// malformed or not an IP is refused, so an address that can't be judged is never dialed.
core::Status checkResolvedAddress(const std::string& address) {
  std::string host;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return Fail("OAuth endpoint address " + core::GoQuote(address) + " is malformed: address " + address +
                  ": missing port in address");
    host = address.substr(1, close - 1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
      return Fail("OAuth endpoint address " + core::GoQuote(address) + " is malformed: address " + address +
                  ": missing port in address");
    host = address.substr(0, colon);
    // An IPv6 address without brackets, such as "::1:443", is ambiguous between address and port
    // and is refused.
    if (host.find(':') != std::string::npos)
      return Fail("OAuth endpoint address " + core::GoQuote(address) + " is malformed: address " + address +
                  ": too many colons in address");
  }
  auto ip = ParseIP(host);
  if (!ip) return Fail("OAuth endpoint address " + core::GoQuote(host) + " is not an IP");
  if (!core::isPublicAddr(*ip)) return Fail("OAuth endpoint resolves to non-public address " + core::IPAddrText(*ip));
  return {};
}

// Looks at the scheme alone, ignoring case, so "HTTPS:" passes and text without a colon fails. The
// address is judged later, in checkResolvedAddress.
core::Status checkOAuthEndpointURL(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return Fail("OAuth endpoint " + Redacted(url) + " must use https");
  return {};
}

core::Status checkOAuthEndpointURLString(const std::string& url, const std::string& label) {
  // An endpoint missing from the metadata is not an error here; a caller that needs one must test
  // for empty itself.
  if (url.empty()) return {};
  if (auto u = ParseURLReference(url); !u) return Fail(Error::Wrap(u.error(), "invalid " + label + " URL"));
  if (auto s = checkOAuthEndpointURL(url); !s) return Fail(Error::Wrap(s.error(), label));
  return {};
}

net::RedirectPolicy OAuthRedirectPolicy() {
  return [](const net::HTTPRequest& next, const std::vector<net::HTTPRequest>& via) -> core::Status {
    // Four earlier requests pass and five are refused, which ends redirect loops.
    if (via.size() >= 5) return Fail("too many redirects (" + std::to_string(via.size()) + ") during OAuth flow");
    // The check on the first URL says nothing about where a redirect leads, so https is demanded
    // again for each hop.
    return checkOAuthEndpointURL(next.url);
  };
}

std::shared_ptr<net::HTTPClient> newOAuthHTTPClient(core::Clock::duration limit) {
  net::HTTPClientOptions o;
  o.timeout = limit;
  o.connectTimeout = std::chrono::seconds(10);
  // Checking the socket address rather than the name catches a public host name that resolves to a
  // private address.
  o.dialCheck = [](const struct sockaddr* addr, socklen_t len) {
    return checkResolvedAddress(net::SockaddrText(addr, len));
  };
  o.redirectPolicy = OAuthRedirectPolicy();
  return net::NewHTTPClient(std::move(o));
}

// Returns the function that unlocks; call it exactly once, on the thread that locked. It shares
// ownership of the mutex.
std::function<void()> keyedMutex::lock(const std::string& key) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lk(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // Locked after mu_ is released, so waiting for one key doesn't hold up callers with other keys.
  m->lock();
  return [m] { m->unlock(); };
}

// Says only that OAuth data is stored, not that the token is still valid. A bad key or a failed
// load also reads as false.
bool HasStoredOAuthToken(const core::Context& ctx, const std::shared_ptr<SecretsServerStore>& store,
                         const std::string& serverURL, const std::string& serverID) {
  auto key = NewServerKey(serverURL, serverID);
  if (!key) return false;
  auto item = store->Load(ctx, *key);
  return item && item->has_value() && (*item)->oauth.has_value();
}

void SetOAuthHTTPClientForTest(std::function<std::shared_ptr<net::HTTPClient>()> factory) {
  std::lock_guard lk(gFactoryMu);
  gRefreshClientFactory = std::move(factory);
}

std::shared_ptr<net::HTTPClient> OAuthHTTPClient() {
  {
    std::lock_guard lk(gFactoryMu);
    if (gRefreshClientFactory) return gRefreshClientFactory();
  }
  return newOAuthHTTPClient(std::chrono::seconds(15));
}

// Callers for the same key take turns. The one that waited loads the store only after getting the
// lock, so it finds the token just saved and doesn't spend the same refresh token again.
core::Result<std::string> ResolveAccessToken(const core::Context& ctx, const std::shared_ptr<SecretsServerStore>& store,
                                             const std::string& serverURL, const std::string& serverID) {
  auto key = NewServerKey(serverURL, serverID);
  if (!key) return Fail(Error::Wrap(key.error(), "mcp: bad server key"));
  auto unlock = TokenLocks().lock(*key);
  struct Unlock {
    std::function<void()>& fn;
    ~Unlock() { fn(); }
  } guard{unlock};

  auto item = store->Load(ctx, *key);
  if (!item)
    return Fail(Error::WrapWithText(ErrServerRequiresOAuth(),
                                    ErrServerRequiresOAuth().text() + ": load OAuth secrets: " + item.error().text()));
  if (!item->has_value() || !(*item)->oauth) return Fail(ErrServerRequiresOAuth());
  ServerSecrets secrets = **item;
  // A reference into secrets, so the refreshed data assigned below is what Save writes, along with
  // the untouched other secrets.
  OAuthData& data = *secrets.oauth;
  auto now = std::chrono::system_clock::now();
  // The 10 seconds leave time to use the token: one expiring in 5 is refreshed now. A zero expiry
  // counts as no expiry.
  if (!data.accessToken.empty() && (data.expiry.IsZero() || data.expiry.time() > now + std::chrono::seconds(10)))
    return data.accessToken;
  if (data.refreshToken.empty())
    return Fail(Error::WrapWithText(
        ErrServerRequiresOAuth(), ErrServerRequiresOAuth().text() + ": token expired and no refresh token available"));

  auto client = OAuthHTTPClient();
  auto reply =
      RetrieveToken(ctx, *client, data.config, {{"grant_type", "refresh_token"}, {"refresh_token", data.refreshToken}});
  if (!reply)
    return Fail(Error::WrapWithText(
        ErrServerRequiresOAuth(), ErrServerRequiresOAuth().text() + ": token refresh failed: " + reply.error().text()));
  // The old refresh token is passed along because a refresh reply may leave it out, as OAuth
  // allows.
  data = OAuthDataFromReply(*reply, data.config, data.refreshToken);

  // The refreshed token reaches the keychain even when the caller has gone.
  auto [saveCtx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(10));
  // A failed save is only logged, since the new token still works for this caller.
  if (auto s = store->Save(saveCtx, *key, secrets); !s)
    core::log::Warn("mcp: persist refreshed OAuth token", {{"server_id", serverID}, {"error", s.error()}});
  cancel();
  return data.accessToken;
}

}  // namespace quillmar::mcp
