#include "mcp/oauth_guard.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "core/gofmt.h"
#include "core/log.h"
#include "mcp/oauth_client.h"

namespace quillmar::mcp {

using core::Error;
using core::Fail;

QUILLMAR_SENTINEL(ErrServerRequiresOAuth, "mcp: server requires OAuth authentication")

namespace {

struct Prefix {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
  bool v4 = false;
};

bool InPrefix(const unsigned char* addr, const Prefix& p) {
  int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(addr, p.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (addr[full] & mask) == (p.bytes[full] & mask);
}

Prefix MakePrefix(const char* text, int bits) {
  Prefix p;
  p.bits = bits;
  if (inet_pton(AF_INET, text, p.bytes.data()) == 1) {
    p.v4 = true;
  } else {
    inet_pton(AF_INET6, text, p.bytes.data());
  }
  return p;
}

// Every class that is not public, as one table made once.
const std::vector<Prefix>& NonPublic() {
  static const std::vector<Prefix>& table = *new std::vector<Prefix>{
      MakePrefix("0.0.0.0", 32),     MakePrefix("::", 128),         // unspecified
      MakePrefix("127.0.0.0", 8),    MakePrefix("::1", 128),        // loopback
      MakePrefix("10.0.0.0", 8),     MakePrefix("172.16.0.0", 12),  // private
      MakePrefix("192.168.0.0", 16), MakePrefix("fc00::", 7),       //
      MakePrefix("169.254.0.0", 16), MakePrefix("fe80::", 10),      // link-local unicast
      MakePrefix("224.0.0.0", 4),    MakePrefix("ff00::", 8),       // multicast
      MakePrefix("100.64.0.0", 10),                                 // shared address space
      MakePrefix("192.0.0.0", 24),                                  // IETF protocol assignments
      MakePrefix("198.18.0.0", 15),                                 // benchmarking
      MakePrefix("240.0.0.0", 4),                                   // reserved
      MakePrefix("64:ff9b:1::", 48),                                // local-use translation
  };
  return table;
}

struct ParsedIP {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<ParsedIP> ParseIP(const std::string& text) {
  ParsedIP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  std::string t = text;
  if (auto pct = t.find('%'); pct != std::string::npos) t.resize(pct);  // zone
  if (inet_pton(AF_INET6, t.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    ip.v4 = true;
  }
  return ip;
}

std::string IPText(const ParsedIP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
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
  auto colon = auth.find(':');
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, start + colon + 1) + "xxxxx" + url.substr(start + at);
}

std::mutex gFactoryMu;
std::function<std::shared_ptr<net::HTTPClient>()> gRefreshClientFactory;

keyedMutex& TokenLocks() {
  static keyedMutex& m = *new keyedMutex();
  return m;
}

}  // namespace

bool isPublicAddr(const std::string& text) {
  auto ip = ParseIP(text);
  if (!ip) return false;
  for (const auto& p : NonPublic()) {
    if (p.v4 != ip->v4) continue;
    if (InPrefix(ip->bytes.data(), p)) return false;
  }
  return true;
}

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
    if (host.find(':') != std::string::npos)
      return Fail("OAuth endpoint address " + core::GoQuote(address) + " is malformed: address " + address +
                  ": too many colons in address");
  }
  auto ip = ParseIP(host);
  if (!ip) return Fail("OAuth endpoint address " + core::GoQuote(host) + " is not an IP");
  if (!isPublicAddr(host)) return Fail("OAuth endpoint resolves to non-public address " + IPText(*ip));
  return {};
}

core::Status checkOAuthEndpointURL(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return Fail("OAuth endpoint " + Redacted(url) + " must use https");
  return {};
}

core::Status checkOAuthEndpointURLString(const std::string& url, const std::string& label) {
  if (url.empty()) return {};
  if (auto u = ParseURLReference(url); !u) return Fail(Error::Wrap(u.error(), "invalid " + label + " URL"));
  if (auto s = checkOAuthEndpointURL(url); !s) return Fail(Error::Wrap(s.error(), label));
  return {};
}

net::RedirectPolicy OAuthRedirectPolicy() {
  return [](const net::HTTPRequest& next, const std::vector<net::HTTPRequest>& via) -> core::Status {
    if (via.size() >= 5) return Fail("too many redirects (" + std::to_string(via.size()) + ") during OAuth flow");
    return checkOAuthEndpointURL(next.url);
  };
}

std::shared_ptr<net::HTTPClient> newOAuthHTTPClient(core::Clock::duration limit) {
  net::HTTPClientOptions o;
  o.timeout = limit;
  o.connectTimeout = std::chrono::seconds(10);
  o.dialCheck = [](const struct sockaddr* addr, socklen_t len) {
    return checkResolvedAddress(net::SockaddrText(addr, len));
  };
  o.redirectPolicy = OAuthRedirectPolicy();
  return net::NewHTTPClient(std::move(o));
}

std::function<void()> keyedMutex::lock(const std::string& key) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lk(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return [m] { m->unlock(); };
}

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
  OAuthData& data = *secrets.oauth;
  auto now = std::chrono::system_clock::now();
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
  data = OAuthDataFromReply(*reply, data.config, data.refreshToken);

  // The refreshed token reaches the keychain even when the caller has gone.
  auto [saveCtx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(10));
  if (auto s = store->Save(saveCtx, *key, secrets); !s)
    core::log::Warn("mcp: persist refreshed OAuth token", {{"server_id", serverID}, {"error", s.error()}});
  cancel();
  return data.accessToken;
}

}  // namespace quillmar::mcp
