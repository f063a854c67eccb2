/*
 * Finds out how to sign in to an MCP server: it fetches protected-resource metadata and
 * authorization-server metadata from their well-known URLs, and can register a client at a
 * registration endpoint. Both metadata lookups build a URL, require https, fetch through getJSON
 * and then check that the document speaks for the identity that was asked about. Resource metadata
 * must match exactly, while an issuer may also match by registrable domain. The functions share no
 * mutable state of their own; each takes the HTTP client from its caller.
 */
#include "mcp/oauth_discovery.h"

#include <libpsl.h>
#include <strings.h>

#include <sstream>

#include "core/gofmt.h"
#include "core/json.h"
#include "core/record_impl.h"
#include "mcp/psl_lazy.h"
#include "mcp/urls.h"

QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::ProtectedResourceMetadata);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::AuthServerMeta);

namespace quillmar::mcp {

using core::Error;
using core::Fail;
using core::Json;

namespace {

// Cap in bytes on how much of a metadata body getJSON keeps; a document cut off by it normally
// fails to parse.
constexpr size_t kMetadataLimit = 1048576;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares without regard to case, since URL schemes are case-insensitive. It needs only the eight
// characters of the prefix and says nothing about the host after it.
bool HasHTTPSPrefix(const std::string& s) { return s.size() >= 8 && strncasecmp(s.c_str(), "https://", 8) == 0; }

// path.Clean of an absolute path.
std::string CleanPath(const std::string& p) {
  // Splits on '/', drops empty and "." segments, and lets ".." remove the segment before it, so
  // "/a//b/../c" becomes "/a/c". A ".." at the root is ignored, a trailing slash is lost, and an
  // empty result becomes "/".
  std::vector<std::string> parts;
  std::stringstream ss(p);
  std::string seg;
  while (std::getline(ss, seg, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Keeps the scheme, host and query of the parsed URL and replaces its path.
std::string Rebuild(const ParsedURL& u, const std::string& path) {
  std::string out = u.scheme + "://" + u.host + path;
  if (!u.rawQuery.empty()) out += "?" + u.rawQuery;
  return out;
}

// Codes without a listed reason are shown as the bare number: 404 gives "404 Not Found", 418 gives
// "418".
std::string StatusText(int status) {
  std::string reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 500: reason = "Internal Server Error"; break;
    default: break;
  }
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

}  // namespace

core::Result<std::string> ProtectedResourceMetadataURL(const std::string& serverURL) {
  auto u = ParseURLReference(serverURL);
  if (!u) return Fail(u.error());
  // The server's path goes after the well-known prefix: "/mcp" becomes
  // "/.well-known/oauth-protected-resource/mcp". The double slash made by the join is collapsed by
  // CleanPath.
  std::string path = CleanPath("/.well-known/oauth-protected-resource/" + u->path);
  return Rebuild(*u, path);
}

core::Result<std::string> AuthServerMetadataURL(const std::string& issuer, const std::string& suffix) {
  auto u = ParseURLReference(issuer);
  if (!u) return Fail(u.error());
  std::string rest = u->path;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  // Leading slashes are all removed but only one trailing slash is, so "/tenant/" becomes
  // "tenant". With the first suffix the path is then
  // "/.well-known/oauth-authorization-server/tenant"; an issuer without a path gets the suffix
  // alone.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string s = suffix;
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::string path = "/" + s + (rest.empty() ? "" : "/" + rest);
  return Rebuild(*u, path);
}

// Accepts status 200 only, not the other 2xx codes. The content type is searched for
// "application/json", so a charset parameter after it is allowed.
core::Result<Json> getJSON(const core::Context& ctx, net::HTTPClient& client, const std::string& url, size_t limit) {
  net::HTTPRequest req;
  req.url = url;
  std::string kept;
  req.onBody = [&kept, limit](std::string_view piece) -> core::Status {
    // Bytes past the limit are dropped while success is still returned, so the transfer goes on
    // without using more memory. With a limit of 1000 and 900 bytes kept, a 300-byte piece adds
    // its first 100.
    if (kept.size() < limit) kept.append(piece.substr(0, limit - kept.size()));
    return {};
  };
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("bad status " + StatusText(resp->status));
  std::string ct = resp->Header("Content-Type");
  if (ct.find("application/json") == std::string::npos) return Fail("bad content type " + core::GoQuote(ct));
  // One value from the start of the body; what follows it is not read.
  std::istringstream in(kept);
  // Extraction from the stream throws on malformed, truncated or empty input, and the catch turns
  // that into an ordinary error.
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return Fail(std::string("failed to decode oauth JSON: ") + e.what());
  }
  return j;
}

core::Result<ProtectedResourceMetadata> GetProtectedResourceMetadataFromID(const core::Context& ctx,
                                                                           const std::string& id,
                                                                           net::HTTPClient& client) {
  // Puts the function name and the requested ID in front of each failure, so the caller can tell
  // which resource it was about.
  auto wrap = [&](const Error& e) {
    return Fail(Error::Wrap(e, "GetProtectedResourceMetadataFromID(" + core::GoQuote(id) + ")"));
  };
  auto url = ProtectedResourceMetadataURL(id);
  if (!url) return wrap(url.error());
  // Checked before the request is made, so nothing is fetched over plain http.
  if (!HasHTTPSPrefix(*url)) return wrap(Error::New("resource URL " + core::GoQuote(*url) + " does not use HTTPS"));
  auto j = getJSON(ctx, client, *url, kMetadataLimit);
  if (!j) return wrap(j.error());
  ProtectedResourceMetadata meta;
  if (auto s = core::FromJson(*j, meta); !s) return wrap(Error::Wrap(s.error(), "failed to decode oauth JSON"));
  // Exact string comparison: a trailing slash or a different letter case is a mismatch. This stops
  // one resource's metadata from being accepted for another.
  if (meta.resource != id)
    return wrap(Error::New("got metadata resource " + core::GoQuote(meta.resource) + ", want " + core::GoQuote(id)));
  // These URLs come from the remote document, so schemes that could run script or carry inline
  // content are rejected. The scheme is lowered first so that "JavaScript" is caught too. Empty
  // entries are skipped, but one bad entry rejects the whole document.
  for (const auto& as : meta.authorizationServers) {
    if (as.empty()) continue;
    auto u = ParseURLReference(as);
    if (!u) return wrap(u.error());
    std::string scheme = Lower(u->scheme);
    if (scheme == "javascript" || scheme == "data" || scheme == "vbscript")
      return wrap(Error::New("URL has disallowed scheme " + core::GoQuote(scheme)));
  }
  return meta;
}

core::Result<AuthServerMeta> GetAuthServerMeta(const core::Context& ctx, const std::string& issuer,
                                               net::HTTPClient& client) {
  // The notes keep their errors, so a transport failure's kind still picks
  // the caller's network hint.
  std::vector<Error> notes;
  // Failures to fetch or decode are noted and the next suffix is tried. The first document that
  // decodes settles the matter: if its issuer or PKCE check fails, the function returns at once
  // without trying the other suffix.
  for (const char* suffix : {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    auto url = AuthServerMetadataURL(issuer, suffix);
    if (!url) return Fail(url.error());
    // Metadata fetched over http could be rewritten in transit to send the
    // user and the code elsewhere: only https, checked before any request.
    if (!HasHTTPSPrefix(*url)) {
      notes.push_back(Error::New("authorization server metadata URL " + core::GoQuote(*url) + " does not use HTTPS"));
      continue;
    }
    auto j = getJSON(ctx, client, *url, kMetadataLimit);
    if (!j) {
      notes.push_back(j.error());
      continue;
    }
    AuthServerMeta meta;
    if (auto s = core::FromJson(*j, meta); !s) {
      notes.push_back(Error::Wrap(s.error(), "failed to decode oauth JSON"));
      continue;
    }
    // An issuer that differs from the one requested is accepted when both have the same scheme and
    // registrable domain, for example hosts auth.example.com and login.example.com.
    if (meta.issuer != issuer && !sameRegistrableDomain(meta.issuer, issuer)) {
      // sameRegistrableDomain also returns false when the suffix list is unavailable, so a libpsl
      // error is reported as such instead of being passed off as a mismatch.
      if (const auto& e = LibpslError(); !e.empty())
        return Fail("cannot compare metadata issuer " + core::GoQuote(meta.issuer) + " with issuer URL " +
                    core::GoQuote(issuer) + ": " + e);
      return Fail("metadata issuer " + core::GoQuote(meta.issuer) + " does not match issuer URL " +
                  core::GoQuote(issuer));
    }
    // A document that lists no code challenge method is refused.
    if (meta.codeChallengeMethodsSupported.empty())
      return Fail("authorization server at " + issuer + " does not implement PKCE");
    return meta;
  }
  // Reached only when both suffixes ended in a note; the joined error carries both reasons.
  return Fail(Error::Wrap(Error::Join(notes), "failed to get auth server metadata from " + core::GoQuote(issuer)));
}

// redirect_uris is written even when empty. The other members are left out when empty, so the
// server applies its own defaults instead of receiving blank values.
Json EncodeRegistration(const ClientRegistrationMetadata& m) {
  Json j = Json::object();
  j["redirect_uris"] = m.redirectURIs;
  if (!m.tokenEndpointAuthMethod.empty()) j["token_endpoint_auth_method"] = m.tokenEndpointAuthMethod;
  if (!m.grantTypes.empty()) j["grant_types"] = m.grantTypes;
  if (!m.responseTypes.empty()) j["response_types"] = m.responseTypes;
  if (!m.clientName.empty()) j["client_name"] = m.clientName;
  if (!m.scope.empty()) j["scope"] = m.scope;
  return j;
}

// Any 2xx answer is read as a registration, 400 as a structured error with a code and description,
// and every other status is reported with its raw body.
core::Result<ClientRegistrationResponse> RegisterClient(const core::Context& ctx, const std::string& endpoint,
                                                        const ClientRegistrationMetadata& metadata,
                                                        net::HTTPClient& client) {
  if (endpoint.empty()) return Fail("registration_endpoint is required");
  net::HTTPRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = EncodeRegistration(metadata).dump();
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "registration request failed"));
  const std::string& body = resp->body;
  if (resp->status >= 200 && resp->status <= 299) {
    auto d = core::DecodeJsonText(body);
    const Json& j = d.value;
    if (!d.ok || !j.is_object())
      return Fail("failed to decode successful registration response: invalid JSON (" + body + ")");
    ClientRegistrationResponse r;
    if (auto it = j.find("client_id"); it != j.end() && it->is_string()) r.clientID = it->get<std::string>();
    // The secret is optional, because a public client gets none; only a missing client_id makes
    // the registration fail.
    if (auto it = j.find("client_secret"); it != j.end() && it->is_string()) r.clientSecret = it->get<std::string>();
    if (r.clientID.empty()) return Fail("registration response is missing required 'client_id' field");
    return r;
  }
  if (resp->status == 400) {
    auto d = core::DecodeJsonText(body);
    const Json& j = d.value;
    if (!d.ok || !j.is_object())
      return Fail("failed to decode registration error response: invalid JSON (" + body + ")");
    std::string code = j.value("error", std::string());
    std::string desc = j.value("error_description", std::string());
    return Fail("registration failed: " + code + " (" + desc + ")");
  }
  return Fail("registration failed with status " + StatusText(resp->status) + ": " + body);
}

// Fails closed: an unparsable URL, differing schemes, an empty host or a missing suffix list all
// return false.
bool sameRegistrableDomain(const std::string& a, const std::string& b) {
  auto ua = ParseURLReference(a);
  auto ub = ParseURLReference(b);
  if (!ua || !ub) return false;
  if (Lower(ua->scheme) != Lower(ub->scheme)) return false;
  const psl_ctx_t* psl = psl_builtin();
  if (!psl) return false;
  // libpsl expects lowercase names, and its result points into the string it was given, so ha and
  // hb must live until the comparison.
  std::string ha = Lower(ua->Hostname()), hb = Lower(ub->Hostname());
  if (ha.empty() || hb.empty()) return false;
  const char* ra = psl_registrable_domain(psl, ha.c_str());
  const char* rb = psl_registrable_domain(psl, hb.c_str());
  // A host that is itself a public suffix, such as co.uk, has no registrable domain and gives
  // null. It matches nothing, not even itself.
  if (!ra || !rb) return false;
  return strcasecmp(ra, rb) == 0;
}

}  // namespace quillmar::mcp
