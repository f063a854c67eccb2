// The GitHub area's pure pieces: remote addresses and hosts, the mapping of
// GraphQL answers to wire records, the image-address rule and its check on
// every redirect, the GraphQL texts and the client settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/url.h"
#include "workspace/github/records.h"

namespace quillmar::workspace::github {

// The public service.
inline constexpr const char* kPublicHost = "github.com";
inline constexpr const char* kPublicGraphQLEndpoint = "https://api.github.com/graphql";
inline constexpr const char* kUserContentDomain = "githubusercontent.com";
inline constexpr const char* kUserAgent = "quillmar-corvel";

// The secret that holds the fallback token for the public host.
inline constexpr const char* kTokenSecretName = "github-token";
inline constexpr const char* kTokenSecretDescription = "GitHub token for Quillmar";

// Limits.
inline constexpr std::chrono::seconds kListCacheTTL{30};
inline constexpr std::chrono::seconds kGraphQLTimeout{15};
inline constexpr std::chrono::seconds kImageTimeout{20};
inline constexpr size_t kGraphQLBodyLimit = size_t{8} << 20;
inline constexpr size_t kImageBodyLimit = size_t{16} << 20;
inline constexpr int kMaxRedirects = 10;
inline constexpr size_t kStatusBodyQuote = 300;

// A repository: the list cache's key.
struct repoRef {
  std::string host;  // lower case, with a port when the remote names one
  std::string owner;
  std::string name;
  friend bool operator==(const repoRef&, const repoRef&) = default;
  friend auto operator<=>(const repoRef&, const repoRef&) = default;
};

// "git@host:owner/name.git" and "scheme://[user[:password]@]host[:port]/owner/name[.git][/more]".
std::optional<repoRef> parseRemoteURL(std::string_view text);
// The public host, any host containing "github", or one beginning "ghe.".
bool isSupportedHost(std::string_view host);
// The GraphQL endpoint of a host ("" and the public host: the public endpoint).
std::string graphQLEndpoint(std::string_view host);

// Web addresses of a repository.
std::string repoWebURL(const repoRef& r);
std::string newPullRequestURL(const repoRef& r, std::string_view branch);

GitHubPRStatus convertStatus(const gqlPR& pr);
// "success", "failure" or "pending" for one check run or commit status.
std::string classifyCheck(std::string_view status, std::string_view conclusion, std::string_view state);
std::string normalizeReviewState(std::string_view state);
GitHubPRDetail convertDetail(const gqlPR& pr);

// An https address on the public host under "/user-attachments/", or on any
// subdomain of the user-content domain.
bool allowedGithubImageURL(const net::URLParts& url);
bool allowedGithubImageURL(std::string_view text);
// Follows at most kMaxRedirects hops, each to an address the rule above allows.
net::RedirectPolicy imageRedirectPolicy();
// Refuses connections to addresses that are not public, except to the https
// proxy the environment names (the user's own setting).
net::DialCheck imageDialCheck();

// The clients of the server: GraphQL (redirects limited, no overall time
// limit, bodies cut at 8 MiB) and images (20 s, bodies cut at 16 MiB, every
// hop checked, public addresses only).
std::shared_ptr<net::HTTPClient> NewGraphQLClient();
std::shared_ptr<net::HTTPClient> NewImageClient();

// The query texts.
extern const char* const kListQuery;
extern const char* const kDetailQuery;
extern const char* const kThreadsQuery;
extern const char* const kViewerQuery;

}  // namespace quillmar::workspace::github
