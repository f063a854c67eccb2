// The GitHub server: pull-request status of worktrees, one pull request's
// detail, the repository's web addresses, images that may need the user's
// credential, how authentication is resolved, and the fallback token. One
// per process, built by the central handler. Credentials come from the gh
// command-line tool for the host, else (public host only) from the token the
// user stored; tokens are never kept here. The only state is the list cache:
// the latest 100 pull requests per repository, reused for 30 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "net/http_client.h"
#include "workspace/github/github.h"
#include "workspace/github/records.h"

namespace quillmar::workspace::github {

// The user-secret store that keeps the fallback token, as the handler lends it.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value of a stored secret; nullopt when there is none.
  virtual core::Result<std::optional<std::string>> Get(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Status Upsert(const core::Context& ctx, const std::string& name, const std::string& value,
                              const std::string& description) = 0;
  // Deleting a secret that is not stored succeeds.
  virtual core::Status Delete(const core::Context& ctx, const std::string& name) = 0;
};

struct ServerOptions {
  std::shared_ptr<net::HTTPClient> httpClient{};   // GraphQL; default NewGraphQLClient()
  std::shared_ptr<net::HTTPClient> imageClient{};  // images; default NewImageClient()
  std::shared_ptr<SecretStore> store{};            // may be absent: no stored token
};

// A credential and where it came from ("cli" or "token").
struct authorisation {
  std::string token;
  std::string source;
  std::string host;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});

  core::Result<GitHubWorktreeStatusesOutput> WorktreeStatuses(const core::Context& ctx,
                                                              const GitHubWorktreeStatusesParams& in);
  core::Result<GitHubPRDetailOutput> PRDetail(const core::Context& ctx, const GitHubPRDetailParams& in);
  core::Result<GitHubAuthStatusOutput> AuthStatus(const core::Context& ctx, const GitHubAuthStatusParams* in);
  core::Result<GitHubSetTokenOutput> SetToken(const core::Context& ctx, const GitHubSetTokenParams& in);
  core::Result<GitHubPRURLOutput> PRUrl(const core::Context& ctx, const GitHubPRURLParams& in);
  core::Result<GitHubLinksOutput> Links(const core::Context& ctx, const GitHubLinksParams& in);
  core::Result<GitHubFetchImageOutput> FetchImage(const core::Context& ctx, const GitHubFetchImageParams& in);

  // One GraphQL request to host's endpoint; data decoded into dest when given.
  template <class T>
  core::Status graphql(const core::Context& ctx, const std::string& host, const std::string& token, const char* query,
                       const core::Json& variables, T* dest) {
    auto data = graphqlData(ctx, host, token, query, variables);
    if (!data) return core::Fail(data.error());
    if (!dest) return {};
    // An answer without "data" has nothing to decode.
    if (!*data) return core::Fail("decode graphql data: unexpected end of JSON input");
    if (auto s = core::FromJson(**data, *dest); !s) {
      return core::Fail(core::Error::Wrap(s.error(), "decode graphql data"));
    }
    return {};
  }

 private:
  // The answer's "data"; nullopt when the answer has none.
  core::Result<std::optional<core::Json>> graphqlData(const core::Context& ctx, const std::string& host,
                                                      const std::string& token, const char* query,
                                                      const core::Json& variables);
  std::optional<authorisation> resolveAuth(const core::Context& ctx, const std::string& host);
  std::string storedToken(const core::Context& ctx);
  std::string ghToken(const core::Context& ctx, const std::string& host);
  std::string viewerLogin(const core::Context& ctx, const authorisation& auth);
  // The pull requests of a repository by head branch; nullopt when unavailable.
  std::optional<std::map<std::string, gqlPR>> repoList(const core::Context& ctx, const repoRef& repo);
  core::Status fetchRemainingReviewThreads(const core::Context& ctx, const repoRef& repo, const std::string& token,
                                           const std::string& branch, gqlPR& pr);

  struct cachedList {
    std::map<std::string, gqlPR> byBranch;
    std::chrono::steady_clock::time_point fetched;
  };

  std::shared_ptr<net::HTTPClient> httpClient_;
  std::shared_ptr<net::HTTPClient> imageClient_;
  std::shared_ptr<SecretStore> store_;
  std::mutex mu_;
  std::map<repoRef, cachedList> cache_;
};

// Whether an executable named gh is on the search path.
bool ghInstalled();
// git's trimmed standard output in dir; "git %s: cause" on failure.
core::Result<std::string> gitOutput(const core::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args);
// The checked-out branch; "" for a detached head.
core::Result<std::string> currentBranch(const core::Context& ctx, const std::string& dir);
std::optional<repoRef> originRepo(const core::Context& ctx, const std::string& dir);

}  // namespace quillmar::workspace::github
