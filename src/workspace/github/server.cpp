/*
 * Answers questions about local worktrees with data from GitHub. Git supplies the branch and the
 * origin remote, the remote gives the repository, gh or the secret store gives a token, and
 * GraphQL gives the pull requests. Statuses and links share a list cache per repository, guarded
 * by mu_, whereas the detail is fetched anew on each call. A missing branch, repository or token
 * gives a partly filled answer instead of an error, and storing or clearing the token empties the
 * cache.
 */
#include "workspace/github/server.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include "core/base64.h"
#include "core/sniff.h"
#include "core/subprocess.h"

namespace quillmar::workspace::github {

namespace {

// The casts matter: isspace is undefined for a negative char, which a byte above 127 can be.
std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Builds text for error messages only. The process gets its arguments as a list, so nothing is
// quoted here.
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Lowers only s, so the prefix must be given in lower case: "Image/PNG" matches "image/", but
// nothing would match "Image/".
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The branch and repository of a worktree, as far as they are known.
struct worktreeRepo {
  std::string branch;
  std::optional<repoRef> repo;  // set when the branch is known and the host supported
};

// The common first step of PRUrl and Links. A git failure and a detached HEAD both end with an
// empty branch, and a repo is set only together with a branch, so callers need to test repo alone.
worktreeRepo ResolveWorktree(const core::Context& ctx, const std::string& path) {
  worktreeRepo w;
  auto branch = currentBranch(ctx, path);
  if (!branch || branch->empty()) return w;
  w.branch = *branch;
  auto repo = originRepo(ctx, path);
  if (repo && isSupportedHost(repo->host)) w.repo = std::move(repo);
  return w;
}

}  // namespace

bool ghInstalled() {
  // Looked up on each call, so a changed PATH takes effect at once. getenv gives null for an unset
  // variable, hence the empty fallback.
  const char* path = std::getenv("PATH");
  return static_cast<bool>(core::LookPath("gh", path ? path : ""));
}

core::Result<std::string> gitOutput(const core::Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& args) {
  auto r = core::Run(ctx, core::Command{.path = "git", .args = args, .dir = dir, .stdout_ = core::Stdio::Pipe()});
  if (r.err) return core::Fail(core::Error::Wrap(r.err, "git " + Join(args)));
  // Git ends its output with a newline; without the trim the comparisons with "HEAD" and "true"
  // would fail.
  return TrimSpace(r.out);
}

// With a detached HEAD git prints the word "HEAD", which becomes an empty string. Callers can so
// tell "no branch" (success, empty) from "git failed" (error).
core::Result<std::string> currentBranch(const core::Context& ctx, const std::string& dir) {
  auto out = gitOutput(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return out;
  if (*out == "HEAD") return std::string();
  return out;
}

// A missing remote, a failing git and an address that does not parse all give nullopt.
std::optional<repoRef> originRepo(const core::Context& ctx, const std::string& dir) {
  auto out = gitOutput(ctx, dir, {"remote", "get-url", "origin"});
  if (!out || out->empty()) return std::nullopt;
  return parseRemoteURL(*out);
}

// Default clients are built only where the options bring none. The store may stay null, and the
// methods that use it test for that.
Server::Server(ServerOptions options)
    : httpClient_(options.httpClient ? std::move(options.httpClient) : NewGraphQLClient()),
      imageClient_(options.imageClient ? std::move(options.imageClient) : NewImageClient()),
      store_(std::move(options.store)) {}

// ---------------------------------------------------------------- credentials

std::string Server::ghToken(const core::Context& ctx, const std::string& host) {
  if (!ghInstalled()) return "";
  // The host is passed on so that gh picks the account of that host.
  auto r = core::Run(ctx, core::Command{.path = "gh",
                                        .args = {"auth", "token", "--hostname", host.empty() ? kPublicHost : host},
                                        .stdout_ = core::Stdio::Pipe()});
  // A gh that is not signed in exits with an error; that reads as no token, so resolveAuth can go
  // on to the stored one.
  if (r.err) return "";
  return TrimSpace(r.out);
}

std::string Server::storedToken(const core::Context& ctx) {
  if (!store_) return "";
  auto got = store_->Get(ctx, kTokenSecretName);
  // Two layers: the lookup may fail, or succeed without finding a secret. Both count as no token.
  if (!got || !*got) return "";
  return **got;
}

// gh comes first, for whichever host is asked. The stored token is tried for the public host only,
// so another host without a gh login gets nullopt and this token is not sent there.
std::optional<authorisation> Server::resolveAuth(const core::Context& ctx, const std::string& host) {
  std::string h = host.empty() ? kPublicHost : host;
  if (std::string t = ghToken(ctx, h); !t.empty()) return authorisation{t, "cli", h};
  if (h == kPublicHost) {
    if (std::string t = storedToken(ctx); !t.empty()) return authorisation{t, "token", h};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- GraphQL

core::Result<std::optional<core::Json>> Server::graphqlData(const core::Context& parent, const std::string& host,
                                                            const std::string& token, const char* query,
                                                            const core::Json& variables) {
  core::Json body = core::Json::object();
  body["query"] = query;
  body["variables"] = variables;
  // The GraphQL client has no overall time limit of its own, so this 15 s context is what ends a
  // hanging request. A shorter deadline of the parent still holds.
  auto [ctx, cancel] = core::WithTimeout(parent, kGraphQLTimeout);
  net::HTTPRequest req;
  req.method = "POST";
  req.url = graphQLEndpoint(host);
  req.headers = {{"Authorization", "bearer " + token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", kUserAgent}};
  req.body = core::DumpJson(body);
  auto resp = httpClient_->Do(ctx, req);
  cancel();
  if (!resp) return core::Fail(core::Error::Wrap(resp.error(), "github graphql request"));
  if (resp->status != 200) {
    // Caps the quote at 300 bytes, so a large error page does not end up whole in the message.
    std::string quoted = resp->body.substr(0, std::min(resp->body.size(), kStatusBodyQuote));
    return core::Fail("github graphql status " + std::to_string(resp->status) + ": " + quoted);
  }
  auto env = core::ParseJson(resp->body);
  if (!env) return core::Fail(core::Error::Wrap(env.error(), "decode graphql response"));
  if (!env->is_object()) {
    // A bare null is a valid answer without data and gives an empty optional, not an error.
    if (env->is_null()) return std::optional<core::Json>();
    return core::Fail("decode graphql response: json: cannot unmarshal " + core::JsonKindName(*env) +
                      " into Go value of type github.gqlResponse");
  }
  // Errors win over data: GraphQL may send both with status 200, and the partial data is then
  // dropped. Only the first message is reported.
  if (auto it = env->find("errors"); it != env->end() && it->is_array() && !it->empty()) {
    std::string message;
    if (const auto& first = it->front(); first.is_object()) {
      if (auto m = first.find("message"); m != first.end() && m->is_string()) message = m->get<std::string>();
    }
    return core::Fail("github graphql error: " + message);
  }
  if (auto it = env->find("data"); it != env->end()) return std::optional<core::Json>(*it);
  return std::optional<core::Json>();
}

std::string Server::viewerLogin(const core::Context& ctx, const authorisation& auth) {
  gqlViewer v;
  // A failed query and an empty login mean the same to AuthStatus, so the error is not passed on.
  if (!graphql(ctx, auth.host, auth.token, kViewerQuery, core::Json(), &v)) return "";
  return v.viewer.login;
}

std::optional<std::map<std::string, gqlPR>> Server::repoList(const core::Context& ctx, const repoRef& repo) {
  {
    // Held for the lookup only and released before the network call, so a slow repository does not
    // block the others. Two callers may therefore fetch the same list at once, and the later one's
    // entry stays.
    std::lock_guard lk(mu_);
    // An entry 29 s old is served, one of 30 s is fetched again. The steady clock keeps this right
    // when the system time is changed.
    if (auto it = cache_.find(repo);
        it != cache_.end() && std::chrono::steady_clock::now() - it->second.fetched < kListCacheTTL) {
      return it->second.byBranch;
    }
  }
  auto auth = resolveAuth(ctx, repo.host);
  if (!auth) return std::nullopt;
  gqlListResponse list;
  if (!graphql(ctx, repo.host, auth->token, kListQuery, core::Json{{"owner", repo.owner}, {"name", repo.name}},
               &list)) {
    return std::nullopt;
  }
  std::map<std::string, gqlPR> byBranch;
  // try_emplace keeps the first entry of a branch: with two pull requests from "fix", the one the
  // service lists first is used.
  for (auto& pr : list.repository.pullRequests.nodes) byBranch.try_emplace(pr.headRefName, std::move(pr));
  std::lock_guard lk(mu_);
  // Reached only after a successful fetch, so a failure is not remembered and the next call tries
  // again.
  cache_[repo] = cachedList{byBranch, std::chrono::steady_clock::now()};
  return byBranch;
}

// ---------------------------------------------------------------- statuses

core::Result<GitHubWorktreeStatusesOutput> Server::WorktreeStatuses(const core::Context& ctx,
                                                                    const GitHubWorktreeStatusesParams& in) {
  struct resolved {
    std::string path, branch;
    repoRef repo;
    bool ok = false, isRepo = false;
  };
  std::vector<resolved> rs;
  // Collects distinct repositories, so five worktrees of one repository cost one list lookup.
  std::set<repoRef> repos;
  for (const auto& p : in.paths) {
    resolved r;
    r.path = p;
    auto branch = currentBranch(ctx, p);
    if (!branch) {
      // A repository without commits has no HEAD to resolve, so the branch query fails there
      // though the path is a work tree; this second question tells the two cases apart.
      auto inside = gitOutput(ctx, p, {"rev-parse", "--is-inside-work-tree"});
      r.isRepo = inside && *inside == "true";
    } else {
      r.isRepo = true;
    }
    if (branch && !branch->empty()) {
      r.branch = *branch;
      if (auto repo = originRepo(ctx, p); repo && isSupportedHost(repo->host)) {
        r.repo = *repo;
        r.ok = true;
        repos.insert(*repo);
      }
    }
    rs.push_back(std::move(r));
  }
  GitHubWorktreeStatusesOutput out;
  std::map<repoRef, std::map<std::string, gqlPR>> lists;
  for (const auto& repo : repos) {
    // A repository whose list cannot be had is skipped; its rows keep the default status and the
    // other repositories are still answered.
    if (auto list = repoList(ctx, repo)) {
      out.configured = true;
      lists.emplace(repo, std::move(*list));
    }
  }
  for (auto& r : rs) {
    // Positional initialisation: the values must follow the member order of GitHubWorktreeStatus,
    // and swapping the two bools there would compile unnoticed.
    GitHubWorktreeStatus st{r.path, r.branch, r.ok, r.isRepo, {}};
    if (r.ok) {
      if (auto l = lists.find(r.repo); l != lists.end()) {
        if (auto pr = l->second.find(r.branch); pr != l->second.end()) st.status = convertStatus(pr->second);
      }
    }
    out.statuses.push_back(std::move(st));
  }
  return out;
}

// ---------------------------------------------------------------- detail

core::Status Server::fetchRemainingReviewThreads(const core::Context& ctx, const repoRef& repo,
                                                 const std::string& token, const std::string& branch, gqlPR& pr) {
  while (pr.reviewThreads.pageInfo.hasNextPage) {
    // Tested before each further page, so a cancelled caller does not start another request.
    if (ctx.Done()) return core::Fail(ctx.Err());
    gqlListResponse page;
    core::Json vars{
        {"owner", repo.owner}, {"name", repo.name}, {"branch", branch}, {"after", pr.reviewThreads.pageInfo.endCursor}};
    if (auto s = graphql(ctx, repo.host, token, kThreadsQuery, vars, &page); !s) return s;
    // The pull request is no longer found for the branch; the threads gathered so far are kept.
    if (page.repository.pullRequests.nodes.empty()) return {};
    auto& threads = page.repository.pullRequests.nodes.front().reviewThreads;
    // A cursor handed back unchanged would page for ever.
    bool stuck = threads.pageInfo.hasNextPage && threads.pageInfo.endCursor == pr.reviewThreads.pageInfo.endCursor;
    for (auto& t : threads.nodes) pr.reviewThreads.nodes.push_back(std::move(t));
    // Must come after the comparison above, which needs the previous cursor.
    pr.reviewThreads.pageInfo = threads.pageInfo;
    // Fails after the page was added, but PRDetail then returns the error and no partial detail.
    if (stuck) return core::Fail("review threads cursor " + threads.pageInfo.endCursor + " repeated");
  }
  return {};
}

core::Result<GitHubPRDetailOutput> Server::PRDetail(const core::Context& ctx, const GitHubPRDetailParams& in) {
  GitHubPRDetailOutput out;
  auto branch = currentBranch(ctx, in.path);
  // This and the next two early returns are successful answers; the members set so far tell the
  // client what was missing.
  if (!branch || branch->empty()) return out;
  out.branch = *branch;
  auto repo = originRepo(ctx, in.path);
  if (!repo || !isSupportedHost(repo->host)) return out;
  out.repoSupported = true;
  auto auth = resolveAuth(ctx, repo->host);
  if (!auth) return out;
  out.configured = true;
  gqlListResponse list;
  core::Json vars{{"owner", repo->owner}, {"name", repo->name}, {"branch", *branch}};
  if (auto s = graphql(ctx, repo->host, auth->token, kDetailQuery, vars, &list); !s) {
    return core::Fail(core::Error::Wrap(s.error(), "fetch pr detail"));
  }
  auto& nodes = list.repository.pullRequests.nodes;
  if (nodes.empty()) return out;
  // Extends the front entry in place, so it has to run before convertDetail reads the threads.
  if (auto s = fetchRemainingReviewThreads(ctx, *repo, auth->token, *branch, nodes.front()); !s) {
    return core::Fail(core::Error::Wrap(s.error(), "fetch pr review threads"));
  }
  out.detail = convertDetail(nodes.front());
  return out;
}

// ---------------------------------------------------------------- links

core::Result<GitHubPRURLOutput> Server::PRUrl(const core::Context& ctx, const GitHubPRURLParams& in) {
  GitHubPRURLOutput out;
  auto w = ResolveWorktree(ctx, in.path);
  if (!w.repo) return out;
  if (auto list = repoList(ctx, *w.repo)) {
    if (auto pr = list->find(w.branch); pr != list->end() && !pr->second.url.empty()) {
      out.url = pr->second.url;
      out.exists = true;
      return out;
    }
  }
  // Also reached when no token was found or the list failed, so exists false does not prove that
  // there is no pull request.
  out.url = newPullRequestURL(*w.repo, w.branch);
  return out;
}

core::Result<GitHubLinksOutput> Server::Links(const core::Context& ctx, const GitHubLinksParams& in) {
  GitHubLinksOutput out;
  auto w = ResolveWorktree(ctx, in.path);
  if (!w.repo) return out;
  out.supported = true;
  out.branch = w.branch;
  out.repoUrl = repoWebURL(*w.repo);
  out.pullsUrl = out.repoUrl + "/pulls";
  out.issuesUrl = out.repoUrl + "/issues";
  // The repository links above need no token; only the pull-request link depends on the list.
  if (auto list = repoList(ctx, *w.repo)) {
    if (auto pr = list->find(w.branch); pr != list->end() && !pr->second.url.empty()) {
      out.prUrl = pr->second.url;
      out.prExists = true;
      return out;
    }
  }
  out.prUrl = newPullRequestURL(*w.repo, w.branch);
  return out;
}

// ---------------------------------------------------------------- images

core::Result<GitHubFetchImageOutput> Server::FetchImage(const core::Context& parent, const GitHubFetchImageParams& in) {
  GitHubFetchImageOutput out;
  // One parse: the check and the request read the same host.
  auto url = net::ParseURL(in.url);
  if (!url || !allowedGithubImageURL(*url)) return out;
  // The 20 s include the token lookup through gh as well as the request with its redirects.
  auto [ctx, cancel] = core::WithTimeout(parent, kImageTimeout);
  net::HTTPRequest req;
  req.url = url->url;
  // The token is optional: without one the request goes out unauthenticated, which is enough for a
  // public image.
  if (auto auth = resolveAuth(ctx, kPublicHost)) req.headers.emplace_back("Authorization", "bearer " + auth->token);
  req.headers.emplace_back("User-Agent", kUserAgent);
  auto resp = imageClient_->Do(ctx, req);
  cancel();
  if (!resp || resp->status != 200) return out;
  std::string type = resp->Header("Content-Type");
  // The declared type is used when it names an image; otherwise the body's own bytes decide, and
  // if they are no image either, nothing is returned.
  if (!HasPrefixFold(type, "image/")) type = core::SniffContentType(resp->body);
  if (!HasPrefixFold(type, "image/")) return out;
  out.dataUri = "data:" + type + ";base64," + core::Base64Std(resp->body);
  out.ok = true;
  return out;
}

// ---------------------------------------------------------------- authentication

core::Result<GitHubAuthStatusOutput> Server::AuthStatus(const core::Context& ctx, const GitHubAuthStatusParams*) {
  GitHubAuthStatusOutput out;
  out.ghInstalled = ghInstalled();
  out.hasStoredToken = !storedToken(ctx).empty();
  out.host = kPublicHost;
  if (auto auth = resolveAuth(ctx, kPublicHost)) {
    // Source and login are set together. If gh's token is refused by the service, source stays
    // "none" and the stored token is not tried in its place.
    if (std::string login = viewerLogin(ctx, *auth); !login.empty()) {
      out.source = auth->source;
      out.login = login;
    }
  }
  return out;
}

core::Result<GitHubSetTokenOutput> Server::SetToken(const core::Context& ctx, const GitHubSetTokenParams& in) {
  // Unlike the reading methods, which treat a null store as no token, a write has to report that
  // nothing was saved.
  if (!store_) return core::Fail("secret store unavailable");
  if (!in.token.empty()) {
    if (auto s = store_->Upsert(ctx, kTokenSecretName, in.token, kTokenSecretDescription); !s) {
      return core::Fail(core::Error::Wrap(s.error(), "store github token"));
    }
  } else if (auto s = store_->Delete(ctx, kTokenSecretName); !s) {
    return core::Fail(core::Error::Wrap(s.error(), "clear github token"));
  }
  // Runs only after the store has changed. Without it, lists fetched with the former token could
  // be served for up to 30 s.
  std::lock_guard lk(mu_);
  cache_.clear();
  return GitHubSetTokenOutput{};
}

}  // namespace quillmar::workspace::github
