// Records of the GitHub methods (pull-request status, detail, links, images,
// authentication and the fallback token) and the GraphQL answers they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace quillmar::workspace::github {

// ---------------------------------------------------------------- wire

struct GitHubChecks {
  // The defaults are a real answer: a worktree without a pull request sends "none" with four zero
  // counts.
  std::string status = "none";
  int64_t total = 0;
  int64_t passed = 0;
  int64_t failed = 0;
  int64_t pending = 0;
  // Pairs wire keys with members. The key is spelled out apart from the member's name, so renaming
  // a member leaves the wire as it was, while changing the string breaks clients.
  static auto Fields() {
    return std::make_tuple(core::Field("status", &GitHubChecks::status),  // one of none, success, failure, pending
                           core::Field("total", &GitHubChecks::total), core::Field("passed", &GitHubChecks::passed),
                           core::Field("failed", &GitHubChecks::failed),
                           core::Field("pending", &GitHubChecks::pending));
  }
  // GitHubPRStatus holds this record and defaults its own comparison, which would be deleted
  // without this one.
  friend bool operator==(const GitHubChecks&, const GitHubChecks&) = default;
};

// The short form of a pull request, used alone for a worktree row and embedded in the detail. Left
// at its defaults it means that no pull request is known, whether because there is none, no token
// was found or the list could not be fetched.
struct GitHubPRStatus {
  std::string state = "none";
  int64_t number = 0;
  std::string title;
  std::string url;
  bool isDraft = false;
  std::string reviewDecision;
  GitHubChecks checks;
  int64_t commentCount = 0;
  std::string updatedAt;
  static auto Fields() {
    return std::make_tuple(core::Field("state", &GitHubPRStatus::state),  // one of none, open, draft, closed, merged
                           core::Field("number", &GitHubPRStatus::number), core::Field("title", &GitHubPRStatus::title),
                           core::Field("url", &GitHubPRStatus::url), core::Field("isDraft", &GitHubPRStatus::isDraft),
                           core::Field("reviewDecision", &GitHubPRStatus::reviewDecision),
                           core::Field("checks", &GitHubPRStatus::checks),
                           core::Field("commentCount", &GitHubPRStatus::commentCount),
                           core::Field("updatedAt", &GitHubPRStatus::updatedAt));
  }
  // Compares member by member, the checks included, so a member added later takes part without
  // further work.
  friend bool operator==(const GitHubPRStatus&, const GitHubPRStatus&) = default;
};

// One answer row comes back for each path, in the same order. A path given twice gives two rows,
// though its repository is listed only once.
struct GitHubWorktreeStatusesParams {
  std::vector<std::string> paths;
  static auto Fields() {
    return std::make_tuple(core::Field("paths", &GitHubWorktreeStatusesParams::paths));  // worktree directories
  }
};

struct GitHubWorktreeStatus {
  std::string path;
  // Empty when git could not name a branch or HEAD is detached.
  std::string branch;
  // True when the branch is known and the origin remote is on a supported host. It says nothing
  // about whether a token exists.
  bool supported = false;
  // Kept apart from supported: a worktree with a detached HEAD has isRepo true, supported false
  // and an empty branch.
  bool isRepo = false;
  GitHubPRStatus status;
  static auto Fields() {
    return std::make_tuple(
        core::Field("path", &GitHubWorktreeStatus::path), core::Field("branch", &GitHubWorktreeStatus::branch),
        core::Field("supported", &GitHubWorktreeStatus::supported),
        core::Field("isRepo", &GitHubWorktreeStatus::isRepo), core::Field("status", &GitHubWorktreeStatus::status));
  }
};

struct GitHubWorktreeStatusesOutput {
  std::vector<GitHubWorktreeStatus> statuses;
  // One flag for the whole batch: true when the list of at least one repository was obtained. With
  // two repositories of which one fails it is still true, and it is false for an empty batch.
  bool configured = false;
  static auto Fields() {
    return std::make_tuple(core::Field("statuses", &GitHubWorktreeStatusesOutput::statuses),
                           core::Field("configured", &GitHubWorktreeStatusesOutput::configured));
  }
};

// One row of the detail's check list. The counts in GitHubChecks sum up, while this record keeps
// the single check with its own link.
struct GitHubCheckRun {
  std::string name;
  std::string status;
  std::string conclusion;
  std::string url;
  static auto Fields() {
    return std::make_tuple(core::Field("name", &GitHubCheckRun::name), core::Field("status", &GitHubCheckRun::status),
                           core::Field("conclusion", &GitHubCheckRun::conclusion),
                           core::Field("url", &GitHubCheckRun::url));
  }
  friend bool operator==(const GitHubCheckRun&, const GitHubCheckRun&) = default;
};

struct GitHubReview {
  std::string author;
  std::string state;
  std::string body;
  std::string url;
  // The GraphQL review names its time submittedAt; clients see the same key here as on a comment.
  std::string createdAt;
  static auto Fields() {
    return std::make_tuple(core::Field("author", &GitHubReview::author), core::Field("state", &GitHubReview::state),
                           core::Field("body", &GitHubReview::body), core::Field("url", &GitHubReview::url),
                           core::Field("createdAt", &GitHubReview::createdAt));
  }
};

struct GitHubComment {
  // A plain login on the wire, where the GraphQL answer nests it in an actor object.
  std::string author;
  std::string body;
  std::string url;
  std::string createdAt;
  static auto Fields() {
    return std::make_tuple(core::Field("author", &GitHubComment::author), core::Field("body", &GitHubComment::body),
                           core::Field("url", &GitHubComment::url),
                           core::Field("createdAt", &GitHubComment::createdAt));
  }
};

// The status keys at the top level, then the detail's own.
struct GitHubPRDetail {
  // Its keys share one JSON level with the detail's own, so a new key in either record must not
  // repeat one of the other, such as title or url.
  GitHubPRStatus status;
  std::string body;
  std::string author;
  std::string baseRefName;
  std::string headRefName;
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t changedFiles = 0;
  std::vector<GitHubCheckRun> checkRuns;
  std::vector<GitHubReview> reviews;
  std::vector<GitHubComment> comments;
  static auto Fields() {
    return std::make_tuple(
        core::Embed(&GitHubPRDetail::status), core::Field("body", &GitHubPRDetail::body),
        core::Field("author", &GitHubPRDetail::author), core::Field("baseRefName", &GitHubPRDetail::baseRefName),
        core::Field("headRefName", &GitHubPRDetail::headRefName), core::Field("additions", &GitHubPRDetail::additions),
        core::Field("deletions", &GitHubPRDetail::deletions),
        core::Field("changedFiles", &GitHubPRDetail::changedFiles),
        core::Field("checkRuns", &GitHubPRDetail::checkRuns), core::Field("reviews", &GitHubPRDetail::reviews),
        core::Field("comments", &GitHubPRDetail::comments));
  }
};

struct GitHubPRDetailParams {
  std::string path;
  static auto Fields() {
    return std::make_tuple(core::Field("path", &GitHubPRDetailParams::path));  // worktree directory
  }
};

// Filled in stages, so the flags tell how far the lookup came: branch first, then repoSupported,
// then configured, and detail last. All flags true without a detail means that the branch has no
// pull request.
struct GitHubPRDetailOutput {
  std::optional<GitHubPRDetail> detail;
  // True as soon as a token was found for the host. The flag of the same name in the batch answer
  // needs a fetched list as well.
  bool configured = false;
  bool repoSupported = false;
  std::string branch;
  static auto Fields() {
    // An empty optional leaves the key out of the answer, so a client tests for its presence.
    return std::make_tuple(core::Field("detail", &GitHubPRDetailOutput::detail).OmitEmpty(),
                           core::Field("configured", &GitHubPRDetailOutput::configured),
                           core::Field("repoSupported", &GitHubPRDetailOutput::repoSupported),
                           core::Field("branch", &GitHubPRDetailOutput::branch));
  }
};

struct GitHubPRURLParams {
  std::string path;
  static auto Fields() { return std::make_tuple(core::Field("path", &GitHubPRURLParams::path)); }
};

// Three outcomes: an existing pull request (exists true), the page that creates one (exists false
// with a url), or an empty url when no branch or supported repository was found.
struct GitHubPRURLOutput {
  std::string url;
  bool exists = false;
  static auto Fields() {
    return std::make_tuple(core::Field("url", &GitHubPRURLOutput::url),
                           core::Field("exists", &GitHubPRURLOutput::exists));
  }
};

struct GitHubLinksParams {
  std::string path;
  static auto Fields() { return std::make_tuple(core::Field("path", &GitHubLinksParams::path)); }
};

// When supported is false the other members keep their defaults, the branch included, even if git
// could name it.
struct GitHubLinksOutput {
  bool supported = false;
  std::string branch;
  std::string repoUrl;
  std::string pullsUrl;
  std::string issuesUrl;
  // Either the pull request itself or the page that creates one; prExists tells which.
  std::string prUrl;
  bool prExists = false;
  static auto Fields() {
    return std::make_tuple(
        core::Field("supported", &GitHubLinksOutput::supported), core::Field("branch", &GitHubLinksOutput::branch),
        core::Field("repoUrl", &GitHubLinksOutput::repoUrl), core::Field("pullsUrl", &GitHubLinksOutput::pullsUrl),
        core::Field("issuesUrl", &GitHubLinksOutput::issuesUrl), core::Field("prUrl", &GitHubLinksOutput::prUrl),
        core::Field("prExists", &GitHubLinksOutput::prExists));
  }
};

struct GitHubFetchImageParams {
  std::string url;
  static auto Fields() { return std::make_tuple(core::Field("url", &GitHubFetchImageParams::url)); }
};

// A refused address, a failed request and a body that is no image look alike here: ok false and an
// empty dataUri, without an error.
struct GitHubFetchImageOutput {
  std::string dataUri;
  bool ok = false;
  static auto Fields() {
    return std::make_tuple(core::Field("dataUri", &GitHubFetchImageOutput::dataUri),
                           core::Field("ok", &GitHubFetchImageOutput::ok));
  }
};

// Has no keys, yet stays a type of its own because the method registration needs one for its
// params.
struct GitHubAuthStatusParams {
  static auto Fields() { return std::make_tuple(); }
};

struct GitHubAuthStatusOutput {
  // Leaves "none" only after the service has answered with a login, so a token that is present but
  // not accepted still shows as "none".
  std::string source = "none";
  std::string login;
  // The server fills in the public host, also when nobody is signed in.
  std::string host;
  bool ghInstalled = false;
  // Independent of source: with gh signed in and a token stored, source is "cli" and this is true.
  bool hasStoredToken = false;
  static auto Fields() {
    return std::make_tuple(core::Field("source", &GitHubAuthStatusOutput::source),  // one of none, cli, token
                           core::Field("login", &GitHubAuthStatusOutput::login),
                           core::Field("host", &GitHubAuthStatusOutput::host),
                           core::Field("ghInstalled", &GitHubAuthStatusOutput::ghInstalled),
                           core::Field("hasStoredToken", &GitHubAuthStatusOutput::hasStoredToken));
  }
};

struct GitHubSetTokenParams {
  // An empty string is a command of its own: it deletes the stored token.
  std::string token;
  static auto Fields() { return std::make_tuple(core::Field("token", &GitHubSetTokenParams::token)); }
};

// Success carries no data; a failure travels as the method's error.
struct GitHubSetTokenOutput {
  static auto Fields() { return std::make_tuple(); }
};

// ---------------------------------------------------------------- GraphQL answers

struct gqlActor {
  // An empty login counts as unknown, and viewerLogin hands it on to mean that the token was not
  // confirmed.
  std::string login;
  static auto Fields() { return std::make_tuple(core::Field("login", &gqlActor::login)); }
};

struct gqlComment {
  gqlActor author;
  std::string body;
  std::string url;
  std::string createdAt;
  static auto Fields() {
    return std::make_tuple(core::Field("author", &gqlComment::author), core::Field("body", &gqlComment::body),
                           core::Field("url", &gqlComment::url), core::Field("createdAt", &gqlComment::createdAt));
  }
};

struct gqlComments {
  // Counts the whole connection on the service, so it can be larger than nodes, which holds only
  // the entries the query asked for.
  int64_t totalCount = 0;
  std::vector<gqlComment> nodes;
  static auto Fields() {
    return std::make_tuple(core::Field("totalCount", &gqlComments::totalCount),
                           core::Field("nodes", &gqlComments::nodes));
  }
};

struct gqlReview {
  gqlActor author;
  std::string state;
  std::string body;
  std::string url;
  // Reviews have a submission time where gqlComment has createdAt, so code that handles both must
  // pick the right member.
  std::string submittedAt;
  static auto Fields() {
    return std::make_tuple(core::Field("author", &gqlReview::author), core::Field("state", &gqlReview::state),
                           core::Field("body", &gqlReview::body), core::Field("url", &gqlReview::url),
                           core::Field("submittedAt", &gqlReview::submittedAt));
  }
};

struct gqlReviews {
  std::vector<gqlReview> nodes;
  static auto Fields() { return std::make_tuple(core::Field("nodes", &gqlReviews::nodes)); }
};

// The paging state of a connection. While hasNextPage is true, endCursor goes back as the "after"
// variable of the next threads query.
struct gqlPageInfo {
  bool hasNextPage = false;
  std::string endCursor;
  static auto Fields() {
    return std::make_tuple(core::Field("hasNextPage", &gqlPageInfo::hasNextPage),
                           core::Field("endCursor", &gqlPageInfo::endCursor));
  }
};

// Only the number of comments in a thread is read, not their text.
struct gqlThreadComments {
  int64_t totalCount = 0;
  static auto Fields() { return std::make_tuple(core::Field("totalCount", &gqlThreadComments::totalCount)); }
};

struct gqlReviewThread {
  gqlThreadComments comments;
  static auto Fields() { return std::make_tuple(core::Field("comments", &gqlReviewThread::comments)); }
};

// In the detail this record grows: fetchRemainingReviewThreads appends the nodes of later pages
// and overwrites pageInfo with that of the latest page.
struct gqlReviewThreads {
  gqlPageInfo pageInfo;
  std::vector<gqlReviewThread> nodes;
  static auto Fields() {
    return std::make_tuple(core::Field("pageInfo", &gqlReviewThreads::pageInfo),
                           core::Field("nodes", &gqlReviewThreads::nodes));
  }
};

// A check run or a commit status.
struct gqlCheckContext {
  // GraphQL's own type key tells the two kinds apart. A check run fills name, status, conclusion
  // and detailsUrl; a commit status fills context, state and targetUrl. The members of the other
  // kind stay empty.
  std::string typeName;
  std::string name;
  std::string status;
  std::string conclusion;
  std::string detailsUrl;
  std::string context;
  std::string state;
  std::string targetUrl;
  static auto Fields() {
    return std::make_tuple(
        core::Field("__typename", &gqlCheckContext::typeName), core::Field("name", &gqlCheckContext::name),
        core::Field("status", &gqlCheckContext::status), core::Field("conclusion", &gqlCheckContext::conclusion),
        core::Field("detailsUrl", &gqlCheckContext::detailsUrl), core::Field("context", &gqlCheckContext::context),
        core::Field("state", &gqlCheckContext::state), core::Field("targetUrl", &gqlCheckContext::targetUrl));
  }
};

struct gqlCheckContexts {
  std::vector<gqlCheckContext> nodes;
  static auto Fields() { return std::make_tuple(core::Field("nodes", &gqlCheckContexts::nodes)); }
};

struct gqlRollup {
  std::string state;
  gqlCheckContexts contexts;
  static auto Fields() {
    return std::make_tuple(core::Field("state", &gqlRollup::state), core::Field("contexts", &gqlRollup::contexts));
  }
};

struct gqlCommit {
  // Null in the answer when the commit has no checks at all, which the optional keeps apart from a
  // rollup with an empty list.
  std::optional<gqlRollup> statusCheckRollup;
  static auto Fields() { return std::make_tuple(core::Field("statusCheckRollup", &gqlCommit::statusCheckRollup)); }
};

struct gqlCommitNode {
  gqlCommit commit;
  static auto Fields() { return std::make_tuple(core::Field("commit", &gqlCommitNode::commit)); }
};

struct gqlCommits {
  std::vector<gqlCommitNode> nodes;
  static auto Fields() { return std::make_tuple(core::Field("nodes", &gqlCommits::nodes)); }
};

// One record serves the list, detail and threads queries. Members that a query does not ask for
// keep their defaults, so an empty body or a zero count may only mean that the key was not
// requested.
struct gqlPR {
  int64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  bool isDraft = false;
  std::string body;
  // The list cache files pull requests under this name, and lookups compare it with the local
  // branch name exactly.
  std::string headRefName;
  std::string baseRefName;
  std::string updatedAt;
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t changedFiles = 0;
  std::string reviewDecision;
  gqlActor author;
  gqlComments comments;
  gqlReviews reviews;
  gqlReviewThreads reviewThreads;
  gqlCommits commits;
  static auto Fields() {
    return std::make_tuple(
        core::Field("number", &gqlPR::number), core::Field("title", &gqlPR::title), core::Field("url", &gqlPR::url),
        core::Field("state", &gqlPR::state), core::Field("isDraft", &gqlPR::isDraft), core::Field("body", &gqlPR::body),
        core::Field("headRefName", &gqlPR::headRefName), core::Field("baseRefName", &gqlPR::baseRefName),
        core::Field("updatedAt", &gqlPR::updatedAt), core::Field("additions", &gqlPR::additions),
        core::Field("deletions", &gqlPR::deletions), core::Field("changedFiles", &gqlPR::changedFiles),
        core::Field("reviewDecision", &gqlPR::reviewDecision), core::Field("author", &gqlPR::author),
        core::Field("comments", &gqlPR::comments), core::Field("reviews", &gqlPR::reviews),
        core::Field("reviewThreads", &gqlPR::reviewThreads), core::Field("commits", &gqlPR::commits));
  }
};

struct gqlPullRequests {
  // Order matters: the detail takes the front entry, and the list keeps the first entry of each
  // head branch.
  std::vector<gqlPR> nodes;
  static auto Fields() { return std::make_tuple(core::Field("nodes", &gqlPullRequests::nodes)); }
};

struct gqlRepository {
  gqlPullRequests pullRequests;
  static auto Fields() { return std::make_tuple(core::Field("pullRequests", &gqlRepository::pullRequests)); }
};

// The shape of the "data" member for the list, detail and threads queries alike; the paging loop
// reads it again for each further page.
struct gqlListResponse {
  gqlRepository repository;
  static auto Fields() { return std::make_tuple(core::Field("repository", &gqlListResponse::repository)); }
};

// The answer to the viewer query, which is used to learn whether a token works and whose it is.
struct gqlViewer {
  gqlActor viewer;
  static auto Fields() { return std::make_tuple(core::Field("viewer", &gqlViewer::viewer)); }
};

}  // namespace quillmar::workspace::github

// The one list of records in this area. The extern declarations below and the instantiations in
// methods.cpp both expand it, so a new record must be entered here to get either. X receives the
// bare name, and the user adds the namespace.
#define QUILLMAR_GITHUB_RECORDS(X)                                                                                    \
  X(GitHubChecks)                                                                                                     \
  X(GitHubPRStatus) X(GitHubWorktreeStatusesParams) X(GitHubWorktreeStatus) X(GitHubWorktreeStatusesOutput)           \
      X(GitHubCheckRun) X(GitHubReview) X(GitHubComment) X(GitHubPRDetail) X(GitHubPRDetailParams)                    \
          X(GitHubPRDetailOutput) X(GitHubPRURLParams) X(GitHubPRURLOutput) X(GitHubLinksParams) X(GitHubLinksOutput) \
              X(GitHubFetchImageParams) X(GitHubFetchImageOutput) X(GitHubAuthStatusParams) X(GitHubAuthStatusOutput) \
                  X(GitHubSetTokenParams) X(GitHubSetTokenOutput) X(gqlActor) X(gqlComment) X(gqlComments)            \
                      X(gqlReview) X(gqlReviews) X(gqlPageInfo) X(gqlThreadComments) X(gqlReviewThread)               \
                          X(gqlReviewThreads) X(gqlCheckContext) X(gqlCheckContexts) X(gqlRollup) X(gqlCommit)        \
                              X(gqlCommitNode) X(gqlCommits) X(gqlPR) X(gqlPullRequests) X(gqlRepository)             \
                                  X(gqlListResponse) X(gqlViewer)

// Expanded outside the namespace, hence the full qualification, and after the last struct, so that
// the types are complete.
#define QUILLMAR_GITHUB_EXTERN(T) QUILLMAR_EXTERN_RECORD(quillmar::workspace::github::T);
QUILLMAR_GITHUB_RECORDS(QUILLMAR_GITHUB_EXTERN)
#undef QUILLMAR_GITHUB_EXTERN
