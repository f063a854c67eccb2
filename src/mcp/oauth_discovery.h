// Discovery of an MCP server's authorization server and dynamic client
// registration: protected-resource metadata (RFC 9728), authorization-server
// metadata (RFC 8414, then OpenID Connect discovery) and RFC 7591
// registration. Each is one HTTP exchange through the client handed in.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "net/http_client.h"

namespace quillmar::mcp {

struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorizationServers;
  static auto Fields() {
    using M = ProtectedResourceMetadata;
    return std::make_tuple(core::Field("resource", &M::resource),
                           core::Field("authorization_servers", &M::authorizationServers));
  }
};

struct AuthServerMeta {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string registrationEndpoint;
  std::vector<std::string> grantTypesSupported;
  std::vector<std::string> tokenEndpointAuthMethodsSupported;
  std::vector<std::string> codeChallengeMethodsSupported;
  static auto Fields() {
    using M = AuthServerMeta;
    return std::make_tuple(core::Field("issuer", &M::issuer),
                           core::Field("authorization_endpoint", &M::authorizationEndpoint),
                           core::Field("token_endpoint", &M::tokenEndpoint),
                           core::Field("registration_endpoint", &M::registrationEndpoint),
                           core::Field("grant_types_supported", &M::grantTypesSupported),
                           core::Field("token_endpoint_auth_methods_supported", &M::tokenEndpointAuthMethodsSupported),
                           core::Field("code_challenge_methods_supported", &M::codeChallengeMethodsSupported));
  }
};

struct ClientRegistrationMetadata {
  std::vector<std::string> redirectURIs;
  std::string tokenEndpointAuthMethod;
  std::vector<std::string> grantTypes;
  std::vector<std::string> responseTypes;
  std::string clientName;
  std::string scope;
};
// The registration body: "redirect_uris" always, every other key only when set.
core::Json EncodeRegistration(const ClientRegistrationMetadata& m);

struct ClientRegistrationResponse {
  std::string clientID;
  std::string clientSecret;
};

// The protected-resource metadata URL of a server URL: the well-known path
// joined in front of the server's path, cleaned; scheme, host and query kept.
core::Result<std::string> ProtectedResourceMetadataURL(const std::string& serverURL);
// RFC 8414 insertion of suffix in front of the issuer's path.
core::Result<std::string> AuthServerMetadataURL(const std::string& issuer, const std::string& suffix);

// GET url and decode its JSON body (application/json, at most limit bytes).
core::Result<core::Json> getJSON(const core::Context& ctx, net::HTTPClient& client, const std::string& url,
                                 size_t limit);

core::Result<ProtectedResourceMetadata> GetProtectedResourceMetadataFromID(const core::Context& ctx,
                                                                           const std::string& id,
                                                                           net::HTTPClient& client);
// The metadata URL must use https; tries the OAuth then the OpenID suffix.
core::Result<AuthServerMeta> GetAuthServerMeta(const core::Context& ctx, const std::string& issuer,
                                               net::HTTPClient& client);
core::Result<ClientRegistrationResponse> RegisterClient(const core::Context& ctx, const std::string& endpoint,
                                                        const ClientRegistrationMetadata& metadata,
                                                        net::HTTPClient& client);
// Whether two URLs share scheme and registrable domain (public-suffix list).
bool sameRegistrableDomain(const std::string& a, const std::string& b);

}  // namespace quillmar::mcp

QUILLMAR_EXTERN_RECORD(quillmar::mcp::ProtectedResourceMetadata);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::AuthServerMeta);
