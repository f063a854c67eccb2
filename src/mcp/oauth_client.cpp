/*
 * Builds and reads the messages of an OAuth 2.0 token exchange: form encoding, PKCE values, the
 * token POST and its reply. RetrieveToken drives the exchange by sending the grant through
 * PostToken and reading the answer through ReadReply, which hands 2xx bodies to ParseTokenReply.
 * OAuthDataFromReply then turns the parsed reply into the data to be stored. The functions keep no
 * state between calls.
 */
#include "mcp/oauth_client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "core/base64.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/random.h"

namespace quillmar::mcp {

using core::Error;
using core::Fail;

// Works byte by byte, so UTF-8 text is escaped one byte at a time. A slash, byte 0x2F, becomes
// "%2F": the high four bits select '2' and the low four 'F'. The unsigned type matters, since a
// negative char would be an invalid argument to isalnum and a bad index into hex.
std::string FormEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Testing for an empty string is enough to find the first pair, because even an empty key and
    // value add "=".
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

std::string EncodeSortedQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // A stable sort keeps repeated keys in the order the caller gave them. The vector is taken by
  // value, so the caller's order is untouched.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return EncodeForm(pairs);
}

core::Result<std::string> GenerateVerifier() {
  auto bytes = core::RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return core::Base64URL(*bytes);
}

// Hashes the characters of the verifier text, not the 32 random bytes behind it, because the
// server sees only the text and must reach the same digest.
std::string S256Challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return core::Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// Returns -1 for a character that is not a hex digit, which FormUnescape uses to recognise a
// malformed escape.
int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb+c" into "a/b c". An incomplete or malformed escape, such as "%4" at the end or
// "%zz", is kept literally instead of failing.
std::string FormUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    auto eq = part.find('=');
    std::string key = FormUnescape(part.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : FormUnescape(part.substr(eq + 1));
    // emplace does not overwrite, so the first of several equal keys wins. A part without '=' is
    // stored with an empty value.
    out.emplace(std::move(key), std::move(val));
  }
  return out;
}

// Accepts a lifetime sent as a number or as a string: 3600, 3600.0 and "3600" all give 3600. Text
// that can't be parsed or is out of range gives 0, which later means no known expiry.
int64_t NumberOf(const core::Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

core::Result<TokenReply> ParseTokenReply(const std::string& contentType, const std::string& body) {
  TokenReply r;
  // Parameters are cut off before comparing, so "text/plain; charset=utf-8" is read as a form.
  // Every other type, including an empty one, is parsed as JSON.
  std::string ct = contentType.substr(0, contentType.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  if (ct == "application/x-www-form-urlencoded" || ct == "text/plain") {
    auto form = ParseForm(body);
    r.accessToken = form["access_token"];
    r.tokenType = form["token_type"];
    r.refreshToken = form["refresh_token"];
    if (!form["expires_in"].empty()) {
      try {
        r.expiresIn = std::stoll(form["expires_in"]);
      } catch (...) {
        r.expiresIn = 0;
      }
    }
  } else {
    auto d = core::DecodeJsonText(body);
    const core::Json& j = d.value;
    if (!d.ok || !j.is_object()) return Fail("oauth2: cannot parse json: invalid token response");
    // A missing or non-string member reads as empty, so an access_token of the wrong type ends in
    // the missing-token error below.
    auto text = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    r.accessToken = text("access_token");
    r.tokenType = text("token_type");
    r.refreshToken = text("refresh_token");
    if (auto it = j.find("expires_in"); it != j.end()) r.expiresIn = NumberOf(*it);
  }
  if (r.accessToken.empty()) return Fail("oauth2: server response missing access_token");
  return r;
}

namespace {

// Takes params by value because the form variant appends the credentials; the caller's list stays
// clean for a second attempt.
core::Result<net::HTTPResponse> PostToken(const core::Context& ctx, net::HTTPClient& client, const OAuthConfig& config,
                                          std::vector<std::pair<std::string, std::string>> params, bool basic) {
  net::HTTPRequest req;
  req.method = "POST";
  req.url = config.tokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (basic) {
    // The ID and secret are escaped before they are joined, so a colon inside the ID becomes "%3A"
    // and can't be mistaken for the separator.
    req.headers.emplace_back("Authorization", "Basic " + core::Base64Std(FormEscape(config.clientID) + ":" +
                                                                         FormEscape(config.clientSecret)));
  } else {
    params.emplace_back("client_id", config.clientID);
    if (!config.clientSecret.empty()) params.emplace_back("client_secret", config.clientSecret);
  }
  req.body = EncodeForm(params);
  return client.Do(ctx, req);
}

core::Result<TokenReply> ReadReply(const net::HTTPResponse& resp) {
  if (resp.status < 200 || resp.status > 299) {
    std::string msg = "oauth2: cannot fetch token: " + std::to_string(resp.status) + "\nResponse: " + resp.body;
    auto d = core::DecodeJsonText(resp.body);
    const core::Json& j = d.value;
    // A JSON body with a string error member replaces the generic message, which carries the
    // status and raw body.
    if (d.ok && j.is_object() && j.contains("error") && j["error"].is_string()) {
      msg = "oauth2: " + core::GoQuote(j["error"].get<std::string>());
      if (j.contains("error_description") && j["error_description"].is_string())
        msg += " " + core::GoQuote(j["error_description"].get<std::string>());
    }
    return Fail(msg);
  }
  return ParseTokenReply(resp.Header("Content-Type"), resp.body);
}

}  // namespace

core::Result<TokenReply> RetrieveToken(const core::Context& ctx, net::HTTPClient& client, const OAuthConfig& config,
                                       std::vector<std::pair<std::string, std::string>> params) {
  bool basic = config.authStyle != 1;
  auto resp = PostToken(ctx, client, config, params, basic);
  if (!resp) return Fail(resp.error());
  auto reply = ReadReply(*resp);
  // Only a status of 400 or above leads to a second attempt. A 200 reply without a token is
  // returned as an error at once, and so is a transport failure above. After a retry, the caller
  // sees the second answer's error, not the first.
  if (!reply && config.authStyle == 0 && resp->status >= 400) {
    // Automatic: the server refused Basic authentication; try the form.
    auto again = PostToken(ctx, client, config, params, false);
    if (!again) return Fail(again.error());
    return ReadReply(*again);
  }
  return reply;
}

OAuthData OAuthDataFromReply(const TokenReply& reply, const OAuthConfig& config, const std::string& keepRefresh) {
  OAuthData d;
  d.accessToken = reply.accessToken;
  d.tokenType = reply.tokenType;
  // A refresh reply may omit the refresh token, meaning the old one remains valid; without
  // keepRefresh it would be lost when the new data is stored.
  d.refreshToken = reply.refreshToken.empty() ? keepRefresh : reply.refreshToken;
  if (reply.expiresIn > 0)
    d.expiry = OAuthTime::Local(std::chrono::system_clock::now() + std::chrono::seconds(reply.expiresIn));
  d.config = config;
  return d;
}

}  // namespace quillmar::mcp
