#include "agents/registry.h"

#include <stdlib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "core/digest.h"
#include "core/dirs.h"
#include "core/gofmt.h"
#include "core/netaddr.h"
#include "methods/errors.h"

namespace quillmar::agents {

namespace {

// The scheme of a URL text in lower case: the letters, digits, "+", "-"
// and "." before the first ":", starting with a letter; "" when the text
// has no scheme (it starts with something else, or has no ":" after them);
// nothing when it starts with ":".
std::optional<std::string> schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return "";
      continue;
    }
    if (c != ':') return "";
    if (i == 0) return std::nullopt;
    std::string scheme(url.substr(0, i));
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return scheme;
  }
  return "";
}

}  // namespace

QUILLMAR_SENTINEL(ErrAgentInstall, "ACP agent server install failed")

core::Error AgentInstallError::ToError() const {
  std::string text = "acpproxy: install agent server " + core::GoQuote(agentServer) + ": " + (err ? err.text() : "");
  std::vector<core::Error> parts{ErrAgentInstall()};
  if (err) parts.push_back(err);
  return core::Error::WrapWithText(core::Error::Join(parts), std::move(text));
}

core::Error AgentInstallLaunchError(const core::Error& err, const std::string& agentServer) {
  if (!err || !err.Is(ErrAgentInstall())) return err;
  methods::JSONRPCErrorData data;
  data.agentInstall = methods::AgentInstallData{agentServer};
  methods::JSONRPCError app{{methods::QuillmarErrorCode::AgentInstallFailed}, err.text(), data};
  return core::Error::WrapWithText(core::Error::Join({app.ToError(), err}), err.text());
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = core::ParseIPAddr(host);
  if (!ip) return false;
  if (ip->v4) return ip->bytes[0] == 127;
  // ::ffff:a.b.c.d carries an IPv4 address and is loopback when that is.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix, kMappedPrefix + 12, ip->bytes.begin())) return ip->bytes[12] == 127;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(ip->bytes.begin(), ip->bytes.end(), kLoopback6);
}

core::Status CheckRegistryURL(const net::URLParts& url) {
  std::string scheme = url.scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return {};
  if (scheme == "http") {
    std::string host = url.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (IsLoopbackHost(host)) return {};
    return core::Fail("ACP registry URL must use https: " + url.url);
  }
  return core::Fail("unsupported ACP registry URL scheme " + core::GoQuote(scheme));
}

core::Status CheckRegistryURLString(std::string_view url) {
  auto parts = net::ParseURL(url);
  if (parts) return CheckRegistryURL(*parts);
  // The URL reader refuses schemes it does not know and texts without one;
  // those are named as unsupported schemes, like any other non-web scheme.
  if (auto scheme = schemeOf(url); scheme && *scheme != "http" && *scheme != "https")
    return core::Fail("unsupported ACP registry URL scheme " + core::GoQuote(*scheme));
  return core::Fail(core::Error::Wrap(parts.error(), "invalid ACP registry URL"));
}

net::HTTPClientOptions RegistryHTTPClientOptions(net::Clock::duration timeout) {
  net::HTTPClientOptions o;
  o.timeout = timeout;
  o.redirectPolicy = [](const net::HTTPRequest& next, const std::vector<net::HTTPRequest>& via) -> core::Status {
    if (via.size() >= 5)
      return core::Fail("too many redirects (" + std::to_string(via.size()) + ") fetching ACP registry resource");
    return CheckRegistryURLString(next.url);
  };
  return o;
}

}  // namespace quillmar::agents
