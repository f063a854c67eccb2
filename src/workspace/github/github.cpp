/*
 * Turns a git remote address into a host, owner and name, builds the web and GraphQL addresses
 * from them, and maps decoded pull request records onto the helper's output structs. The detail
 * conversion starts from the status conversion and adds thread comments, check counts, comments
 * and reviews to it. Two HTTP clients are set up as well: one for GraphQL calls, and one for
 * images whose redirects and dialled socket addresses are both checked. The query texts at the end
 * decide which record fields carry data, so a query and the conversion that reads its answer must
 * change together.
 */
#include "workspace/github/github.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/netaddr.h"

namespace quillmar::workspace::github {

namespace {

// The casts matter: isspace is undefined for a negative char, which a UTF-8 byte can be. The
// result still points into the caller's text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<repoRef> parseRemoteURL(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  std::string_view host, path;
  if (s.rfind("git@", 0) == 0) {
    s.remove_prefix(4);
    auto colon = s.find(':');
    host = s.substr(0, colon);
    // Without a colon the path stays empty, and the search for a slash below then rejects the
    // text.
    path = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
  } else {
    auto sep = s.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    s.remove_prefix(sep + 3);
    if (auto at = s.find('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    auto slash = s.find('/');
    host = s.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
  }
  repoRef r;
  r.host = Lower(TrimSpace(host));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The slashes at the end go first, so that "owner/repo.git/" loses its ".git" too.
  if (EndsWith(path, ".git")) path.remove_suffix(4);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  r.owner = std::string(path.substr(0, slash));
  std::string_view name = path.substr(slash + 1);
  // Path segments after the second are dropped: "owner/repo/tree/main" gives the name "repo".
  r.name = std::string(name.substr(0, name.find('/')));
  if (r.host.empty() || r.owner.empty() || r.name.empty()) return std::nullopt;
  return r;
}

bool isSupportedHost(std::string_view host) {
  std::string h = Lower(host);
  return h == kPublicHost || h.find("github") != std::string::npos || h.rfind("ghe.", 0) == 0;
}

std::string graphQLEndpoint(std::string_view host) {
  // The comparison is case-sensitive, so host has to be lower-case already, as parseRemoteURL
  // returns it. An empty host means the public service.
  if (host.empty() || host == kPublicHost) return kPublicGraphQLEndpoint;
  return "https://" + std::string(host) + "/api/graphql";
}

std::string repoWebURL(const repoRef& r) { return "https://" + r.host + "/" + r.owner + "/" + r.name; }

std::string newPullRequestURL(const repoRef& r, std::string_view branch) {
  return repoWebURL(r) + "/pull/new/" + std::string(branch);
}

// The upper-cased state decides the text, and an unknown one reads as "open". Draft shows only
// while the request is open: a merged draft is "merged", though isDraft is still copied as it
// came.
GitHubPRStatus convertStatus(const gqlPR& pr) {
  GitHubPRStatus st;
  std::string state = Upper(pr.state);
  if (state == "OPEN") {
    st.state = pr.isDraft ? "draft" : "open";
  } else if (state == "CLOSED") {
    st.state = "closed";
  } else if (state == "MERGED") {
    st.state = "merged";
  } else {
    st.state = "open";
  }
  // Stays "none" when there is no commit or no rollup, and also for a rollup state not listed
  // below. The queries ask for the last commit only, so front() is the newest one.
  st.checks.status = "none";
  if (!pr.commits.nodes.empty() && pr.commits.nodes.front().commit.statusCheckRollup) {
    std::string rs = Upper(pr.commits.nodes.front().commit.statusCheckRollup->state);
    if (rs == "SUCCESS") {
      st.checks.status = "success";
    } else if (rs == "FAILURE" || rs == "ERROR") {
      st.checks.status = "failure";
    } else if (rs == "PENDING" || rs == "EXPECTED") {
      st.checks.status = "pending";
    }
  }
  std::string decision = Upper(pr.reviewDecision);
  if (decision == "APPROVED") {
    st.reviewDecision = "approved";
  } else if (decision == "REVIEW_REQUIRED") {
    st.reviewDecision = "review_required";
  } else if (decision == "CHANGES_REQUESTED") {
    st.reviewDecision = "changes_requested";
  }
  st.number = pr.number;
  st.title = pr.title;
  st.url = pr.url;
  st.isDraft = pr.isDraft;
  st.updatedAt = pr.updatedAt;
  st.commentCount = pr.comments.totalCount;
  return st;
}

// The conclusion is looked at before the status because a failed run is also "COMPLETED": status
// "COMPLETED" with conclusion "FAILURE" must give "failure", not "success". The state counts only
// when both others are empty, as for a StatusContext. Unlisted conclusions and states are
// "pending".
std::string classifyCheck(std::string_view status, std::string_view conclusion, std::string_view state) {
  if (!conclusion.empty()) {
    std::string c = Upper(conclusion);
    if (c == "FAILURE" || c == "CANCELLED" || c == "TIMED_OUT" || c == "ACTION_REQUIRED" || c == "STARTUP_FAILURE") {
      return "failure";
    }
    if (c == "SUCCESS" || c == "NEUTRAL" || c == "SKIPPED") return "success";
    return "pending";
  }
  if (!status.empty()) return Upper(status) == "COMPLETED" ? "success" : "pending";
  std::string s = Upper(state);
  if (s == "ERROR" || s == "FAILURE") return "failure";
  if (s == "SUCCESS") return "success";
  return "pending";
}

std::string normalizeReviewState(std::string_view state) {
  // The five named states and every other one alike come back lower-cased.
  return Lower(state);
}

GitHubPRDetail convertDetail(const gqlPR& pr) {
  GitHubPRDetail d;
  d.status = convertStatus(pr);
  // convertStatus counted only the conversation comments. With 3 of those and two threads of 2 and
  // 4 comments, the count becomes 9.
  for (const auto& t : pr.reviewThreads.nodes) d.status.commentCount += t.comments.totalCount;
  // Each context raises one of the three counters and the total. The overall checks.status is not
  // worked out from them; it remains what convertStatus took from the rollup.
  if (!pr.commits.nodes.empty() && pr.commits.nodes.front().commit.statusCheckRollup) {
    for (const auto& c : pr.commits.nodes.front().commit.statusCheckRollup->contexts.nodes) {
      std::string kind = classifyCheck(c.status, c.conclusion, c.state);
      if (kind == "failure") {
        ++d.status.checks.failed;
      } else if (kind == "success") {
        ++d.status.checks.passed;
      } else {
        ++d.status.checks.pending;
      }
      ++d.status.checks.total;
      if (c.typeName == "StatusContext") {
        // A StatusContext has no status or conclusion of its own, so the status is a fixed
        // "completed" and its state takes the place of the conclusion.
        d.checkRuns.push_back({c.context, "completed", c.state, c.targetUrl});
      } else {
        d.checkRuns.push_back({c.name, c.status, c.conclusion, c.detailsUrl});
      }
    }
  }
  for (const auto& c : pr.comments.nodes) d.comments.push_back({c.author.login, c.body, c.url, c.createdAt});
  for (const auto& r : pr.reviews.nodes) {
    d.reviews.push_back({r.author.login, normalizeReviewState(r.state), r.body, r.url, r.submittedAt});
  }
  d.body = pr.body;
  d.author = pr.author.login;
  d.baseRefName = pr.baseRefName;
  d.headRefName = pr.headRefName;
  d.additions = pr.additions;
  d.deletions = pr.deletions;
  d.changedFiles = pr.changedFiles;
  return d;
}

bool allowedGithubImageURL(const net::URLParts& url) {
  if (url.scheme != "https") return false;
  std::string host = Lower(url.host);
  if (host == kPublicHost) return url.path.rfind("/user-attachments/", 0) == 0;
  // The dot in front requires a true subdomain: neither the bare domain nor a host that merely
  // ends in the same letters matches.
  return EndsWith(host, std::string(".") + kUserContentDomain);
}

bool allowedGithubImageURL(std::string_view text) {
  auto parsed = net::ParseURL(text);
  return parsed && allowedGithubImageURL(*parsed);
}

net::RedirectPolicy imageRedirectPolicy() {
  return [](const net::HTTPRequest& next, const std::vector<net::HTTPRequest>& via) -> core::Status {
    // The test is strict, so a hop with exactly kMaxRedirects entries in via still passes. The
    // address is then tested at every hop, since a permitted one may redirect elsewhere.
    if (static_cast<int>(via.size()) > kMaxRedirects) {
      return core::Fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (!allowedGithubImageURL(next.url)) return core::Fail("redirect to a disallowed image address");
    return {};
  };
}

namespace {

// The https proxy the environment names, as libcurl picks it for an https
// address; "" when none.
std::string EnvHTTPSProxy() {
  // The order is the precedence: lower case before upper case, the https setting before the
  // general one. A variable set to nothing is passed over.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

// The addresses and port of a proxy setting ("host:port" or a URL).
bool IsProxyAddress(const std::string& proxy, const core::IPAddr& ip, int port) {
  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto parts = net::ParseURL(text);
  if (!parts) return false;
  int proxyPort = parts->port.empty() ? 1080 : std::atoi(parts->port.c_str());
  // Comparing ports first spares the name lookup below when they differ.
  if (proxyPort != port) return false;
  std::string host = parts->host;
  // getaddrinfo wants an IPv6 address without the brackets a URL puts around it.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool match = false;
  // A proxy name may resolve to several addresses, and one match is enough. The loop ends by its
  // condition, not by a return, so that the list is freed.
  for (addrinfo* a = res; a && !match; a = a->ai_next) {
    auto got = core::SockaddrIP(a->ai_addr, a->ai_addrlen);
    match = got && got->v4 == ip.v4 && got->bytes == ip.bytes;
  }
  freeaddrinfo(res);
  return match;
}

int SockaddrPort(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return 0;
}

}  // namespace

net::DialCheck imageDialCheck() {
  // Judges the socket address about to be dialled, which the host name in the URL does not reveal.
  // A public address passes at once; any other passes only when it is the address and port of the
  // proxy in the environment, which is read anew each time.
  return [](const struct sockaddr* addr, socklen_t len) -> core::Status {
    auto ip = core::SockaddrIP(addr, len);
    if (!ip) return core::Fail("github image: unsupported address family");
    if (core::isPublicAddr(*ip)) return {};
    if (std::string proxy = EnvHTTPSProxy(); !proxy.empty() && IsProxyAddress(proxy, *ip, SockaddrPort(addr))) {
      return {};
    }
    return core::Fail("github image address " + net::SockaddrText(addr, len) + " is not public");
  };
}

// Sets neither a timeout nor a dial check, so both keep the defaults of HTTPClientOptions.
std::shared_ptr<net::HTTPClient> NewGraphQLClient() {
  net::HTTPClientOptions o;
  o.maxBodyBytes = kGraphQLBodyLimit;
  o.cutBodyAtLimit = true;
  o.redirectPolicy = net::LimitRedirects(kMaxRedirects);
  o.userAgent = kUserAgent;
  return net::NewHTTPClient(std::move(o));
}

// The redirect policy sees only later hops, so the first address has to go through
// allowedGithubImageURL before the request.
std::shared_ptr<net::HTTPClient> NewImageClient() {
  net::HTTPClientOptions o;
  o.timeout = kImageTimeout;
  o.maxBodyBytes = kImageBodyLimit;
  o.cutBodyAtLimit = true;
  o.redirectPolicy = imageRedirectPolicy();
  o.dialCheck = imageDialCheck();
  o.userAgent = kUserAgent;
  return net::NewHTTPClient(std::move(o));
}

// Asks for the rollup state without its contexts: enough for convertStatus, but convertDetail
// would find no checks to count.
const char* const kListQuery = R"(query($owner: String!, $name: String!) {
  repository(owner: $owner, name: $name) {
    pullRequests(first: 100, states: [OPEN, MERGED, CLOSED], orderBy: {field: UPDATED_AT, direction: DESC}) {
      nodes {
        number title url state isDraft headRefName reviewDecision updatedAt
        comments { totalCount }
        commits(last: 1) { nodes { commit { statusCheckRollup { state } } } }
      }
    }
  }
})";

// A macro, so that the literal joins its neighbours at compile time. Each piece but the last ends
// in a blank, which keeps the words of adjoining pieces apart.
#define QUILLMAR_GITHUB_PR_DETAIL_FIELDS                                                                    \
  "number title url state isDraft body headRefName baseRefName updatedAt additions deletions changedFiles " \
  "reviewDecision author { login } "                                                                        \
  "comments(first: 50) { totalCount nodes { author { login } body url createdAt } } "                       \
  "reviews(first: 50) { nodes { author { login } state body url submittedAt } } "                           \
  "reviewThreads(first: 100) { pageInfo { hasNextPage endCursor } nodes { comments { totalCount } } } "     \
  "commits(last: 1) { nodes { commit { statusCheckRollup { state contexts(first: 100) { nodes { "           \
  "__typename ... on CheckRun { name status conclusion detailsUrl } "                                       \
  "... on StatusContext { context state targetUrl } } } } } } }"

const char* const kDetailQuery =
    "query($owner: String!, $name: String!, $branch: String!) { repository(owner: $owner, name: $name) { "
    "pullRequests(first: 1, headRefName: $branch, states: [OPEN, MERGED, CLOSED], "
    "orderBy: {field: UPDATED_AT, direction: DESC}) { nodes { " QUILLMAR_GITHUB_PR_DETAIL_FIELDS " } } } }";

// Fetches further thread pages, with the last endCursor as $after: 250 threads take the detail
// query and two of these. The filter and order must equal those of kDetailQuery, or the pages
// could belong to another pull request.
const char* const kThreadsQuery =
    "query($owner: String!, $name: String!, $branch: String!, $after: String) { "
    "repository(owner: $owner, name: $name) { "
    "pullRequests(first: 1, headRefName: $branch, states: [OPEN, MERGED, CLOSED], "
    "orderBy: {field: UPDATED_AT, direction: DESC}) { nodes { "
    "reviewThreads(first: 100, after: $after) { pageInfo { hasNextPage endCursor } "
    "nodes { comments { totalCount } } } } } } }";

const char* const kViewerQuery = "query { viewer { login } }";

}  // namespace quillmar::workspace::github
