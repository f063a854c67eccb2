// The OAuth 2.0 client of MCP sign-ins: PKCE (S256), the authorization URL,
// and the token endpoint's two grants (authorization code and refresh
// token), with the client credentials sent as the stored AuthStyle says.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "mcp/keyring_store.h"
#include "net/http_client.h"

namespace quillmar::mcp {

// application/x-www-form-urlencoded escaping of one value.
std::string FormEscape(const std::string& s);
// Pairs joined as a form body, in the given order.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& pairs);
// Pairs sorted by key then joined (the order of a URL's query).
std::string EncodeSortedQuery(std::vector<std::pair<std::string, std::string>> pairs);

// 32 random bytes as unpadded base64url: 43 characters.
core::Result<std::string> GenerateVerifier();
// base64url(SHA-256(verifier)), unpadded.
std::string S256Challenge(const std::string& verifier);

// What the token endpoint answered.
struct TokenReply {
  std::string accessToken;
  std::string tokenType;
  std::string refreshToken;
  int64_t expiresIn = 0;  // seconds; 0 when no lifetime was given
};

// Parses a token reply, JSON or form-encoded by its Content-Type. A reply
// without an access token fails "oauth2: server response missing access_token".
core::Result<TokenReply> ParseTokenReply(const std::string& contentType, const std::string& body);

// POSTs the grant to config.tokenURL with the client credentials:
// authStyle 1 as form parameters, 2 as HTTP Basic, 0 Basic first and, when
// that request is refused, again as form parameters.
core::Result<TokenReply> RetrieveToken(const core::Context& ctx, net::HTTPClient& client, const OAuthConfig& config,
                                       std::vector<std::pair<std::string, std::string>> params);

// OAuthData of a reply received now (expiry: now + expires_in in the local
// zone, or zero); keepRefresh is used when the reply carries none.
OAuthData OAuthDataFromReply(const TokenReply& reply, const OAuthConfig& config, const std::string& keepRefresh);

}  // namespace quillmar::mcp
