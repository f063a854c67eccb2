// The hub client: addresses, authorisation with its one retry, search,
// model info, file listing and the download-size cache.
#include <algorithm>
#include <cstdlib>
#include <deque>

#include "core/gofmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/tasks.h"
#include "models/localinference/server.h"
#include "models/util.h"

namespace quillmar::models::localinference {

namespace {
bool In(int status, const std::vector<int>& list) { return std::find(list.begin(), list.end(), status) != list.end(); }
}  // namespace

// The base comes from the options, then the environment, then the public hub. Values are trimmed
// first, so a blank setting counts as unset.
core::Result<std::string> Server::HuggingFaceURL(const std::string& path,
                                                 const std::map<std::string, std::string>& query) {
  std::string base = Trim(opts_.hfBaseURL);
  if (base.empty()) base = EnvTrim("QUILLMAR_LOCAL_INFERENCE_HF_BASE_URL");
  if (base.empty()) base = kPublicHubURL;
  return HubURL(base, path, query);
}

// Adds an Authorization header when a token is found and says where it came from. HubGet needs the
// kind to decide whether a retry makes sense and whether there is a token to invalidate.
Server::TokenKind Server::SetHuggingFaceAuth(const core::Context& ctx, net::HTTPRequest& req) {
  std::string token = EnvTrim("HF_TOKEN");
  if (token.empty()) token = EnvTrim("HUGGING_FACE_HUB_TOKEN");
  TokenKind kind = token.empty() ? TokenKind::None : TokenKind::Environment;
  // The connector is asked only when both environment variables are blank, so an environment token
  // takes precedence.
  if (token.empty()) {
    if (opts_.huggingFaceToken) token = Trim(opts_.huggingFaceToken(ctx));
    if (!token.empty()) kind = TokenKind::Connector;
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return kind;
}

// Detached from cancellation, so a request that is being abandoned can still report its rejected
// token. A failure is only logged, because the anonymous retry does not depend on it.
void Server::InvalidateConnectorToken(const core::Context& ctx) {
  const TokenInvalidator& inv = opts_.invalidateHuggingFaceToken;
  if (!inv) return;
  if (auto s = inv(core::WithoutCancel(ctx)); !s)
    core::log::Warn("local inference: invalidate rejected Hugging Face connector token", {{"error", s.error()}});
}

// Sends the request with a token if there is one. If the answer's status is in retryOn, it sends
// the request once more without the token, since a stale token can block even public content. The
// second answer is returned whatever its status, so callers must still check for 401 or 403.
// retryFailed is only ever set to true, so the caller initialises it.
core::Result<net::HTTPResponse> Server::HubGet(const core::Context& ctx, net::HTTPRequest req,
                                               const std::vector<int>& retryOn, bool fileClient, bool* retryFailed) {
  auto client = fileClient ? FileClient() : JsonClient();
  // Copied before the token is added and the hook is replaced, so the retry carries no
  // Authorization header and runs the caller's own hooks.
  net::HTTPRequest plain = req;
  TokenKind kind = SetHuggingFaceAuth(ctx, req);
  // A retried answer must not have been handed to the caller's hooks: the
  // first attempt's hooks see only answers that are not retried.
  auto userHeaders = req.onHeaders;
  bool retry = false;
  if (kind != TokenKind::None && userHeaders) {
    // The hook refers to local variables of this function, which is fine because req is used only
    // for the first Do call. Failing here stops the rejected answer before its body reaches the
    // caller.
    req.onHeaders = [&](int status, const net::HTTPHeaders& h) -> core::Status {
      if (In(status, retryOn)) {
        retry = true;
        return core::Fail(net::ErrUseLastResponse());
      }
      return userHeaders(status, h);
    };
  }
  auto resp = client->Do(ctx, req);
  // When the hook stopped the answer, what Do returned is irrelevant. An empty response takes its
  // place so that a transport error does not end the function before the retry. Its status 0 is
  // not consulted, because retry is already true.
  if (retry) {
    resp = net::HTTPResponse{};
    resp->status = 0;
  } else if (!resp) {
    return resp;
  }
  // Without a token the second request would be identical to the first, so there is nothing to
  // gain from repeating it.
  if (kind == TokenKind::None || !(retry || In(resp->status, retryOn))) return resp;
  // Environment tokens are left alone: they belong to the process's surroundings and there is no
  // call here to withdraw them.
  if (kind == TokenKind::Connector) InvalidateConnectorToken(ctx);
  auto second = client->Do(ctx, plain);
  if (!second && retryFailed) *retryFailed = true;
  return second;
}

// A status outside 200 to 299 is not an error here: the result is an empty value and the caller
// reads status to choose its message. Check status before touching the value. If the transport
// fails, status keeps what the caller put in it.
core::Result<core::Json> Server::HubJSON(const core::Context& ctx, const std::string& url,
                                         const std::vector<int>& retryOn, int& status,
                                         const std::string& transportPrefix, const std::string& retryPrefix,
                                         const std::string& decodePrefix) {
  net::HTTPRequest req;
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  bool retryFailed = false;
  auto resp = HubGet(ctx, req, retryOn, false, &retryFailed);
  // The prefix tells which of the two attempts broke off, the authenticated one or the anonymous
  // retry.
  if (!resp) return core::Fail(Wrapped(resp.error(), retryFailed ? retryPrefix : transportPrefix));
  status = resp->status;
  if (status < 200 || status > 299) return core::Json();
  core::JsonDecoded decoded = core::DecodeJsonText(resp->body);
  if (!decoded.ok) return core::Fail(decodePrefix + decoded.error);
  return std::move(decoded.value);
}

// Runs in stages: fetch, decode, convert and deduplicate, attach local download state, fill in
// missing sizes, then estimate. Only 401 triggers the anonymous retry here, while the single-model
// calls also retry on 403.
core::Result<std::vector<LocalInferenceModel>> Server::SearchHuggingFaceModels(
    const core::Context& ctx, const std::string& query, const std::string& modelsDir, const std::string& defaultID,
    const std::vector<LocalInferenceDownloadState>& records) {
  auto url = HuggingFaceURL("/api/models", {{"search", query},
                                            {"filter", "mlx"},
                                            {"sort", "downloads"},
                                            {"direction", "-1"},
                                            {"limit", "25"},
                                            {"full", "1"}});
  if (!url) return core::Fail(url.error());
  int status = 0;
  auto body =
      HubJSON(ctx, *url, {401}, status, "searching Hugging Face models: ",
              "retrying Hugging Face model search without authentication: ", "decoding Hugging Face model search: ");
  if (!body) return core::Fail(body.error());
  if (status < 200 || status > 299)
    return core::Fail("searching Hugging Face models failed: HTTP " + std::to_string(status));
  if (!body->is_array())
    return core::Fail("decoding Hugging Face model search: json: cannot unmarshal " + core::JsonKindName(*body) +
                      " into Go value of type []localinference.huggingFaceSearchResult");
  std::vector<LocalInferenceModel> out;
  for (const auto& item : *body) {
    // One malformed entry fails the whole search, whereas an entry that is private or has no
    // usable repository id is merely left out below.
    auto hub = DecodeHubModel(item);
    if (!hub) return core::Fail(Wrapped(hub.error(), "decoding Hugging Face model search: "));
    auto m = ModelFromHuggingFaceResult(*hub);
    if (!m) continue;
    // Entries are compared by normalised repository id and the first one is kept. The linear scan
    // is cheap because the query asks for 25 results.
    if (std::any_of(out.begin(), out.end(), [&](const auto& k) { return k.repoId == m->repoId; })) continue;
    // The emptiness test keeps a model from being marked as default when none is configured.
    m->isDefault = !defaultID.empty() && (m->id == defaultID || m->repoId == defaultID);
    const LocalInferenceDownloadState* rec = nullptr;
    for (const auto& r : records) {
      if (r.modelId == m->id || r.modelId == m->repoId) {
        rec = &r;
        break;
      }
    }
    DecorateModelDownloadState(*m, modelsDir, rec);
    out.push_back(std::move(*m));
  }
  EnrichModelDownloadBytes(ctx, out);
  // Has to follow the size lookup, because downloadBytes is one of the candidates for the weight
  // size.
  for (auto& m : out) m.runEstimate = EstimateRunFit(CurrentMachineProfile(), m.download ? &*m.download : nullptr, m);
  return out;
}

// Looks up one repository by id. It takes no download records, so both the decoration and the
// estimate work with a null record.
core::Result<LocalInferenceModel> Server::FetchHuggingFaceModel(const core::Context& ctx, const std::string& repoID,
                                                                const std::string& modelsDir,
                                                                const std::string& defaultID) {
  auto url = HuggingFaceURL("/api/models/" + repoID, {{"full", "1"}});
  if (!url) return core::Fail(url.error());
  int status = 0;
  std::string q = core::GoQuote(repoID);
  auto body = HubJSON(
      ctx, *url, {401, 403}, status, "fetching Hugging Face model " + q + ": ",
      "retrying Hugging Face model " + q + " without authentication: ", "decoding Hugging Face model " + q + ": ");
  if (!body) return core::Fail(body.error());
  if (status == 404) return core::Fail("hugging face model " + q + " was not found");
  // HubGet has already tried without a token if one was used, so a 401 or 403 at this point is
  // reported as a model whose terms need accepting.
  if (status == 401 || status == 403) return core::Fail(ErrGatedModel());
  if (status < 200 || status > 299)
    return core::Fail("fetching Hugging Face model " + q + " failed: HTTP " + std::to_string(status));
  auto hub = DecodeHubModel(*body);
  if (!hub) return core::Fail(Wrapped(hub.error(), "decoding Hugging Face model " + q + ": "));
  // If the reply names no repository, the requested id is used; otherwise the conversion below
  // would reject the model as invalid.
  if (Trim(hub->id).empty() && Trim(hub->modelId).empty()) hub->id = repoID;
  auto m = ModelFromHuggingFaceResult(*hub);
  if (!m) return core::Fail("hugging face model " + q + " is private or not a valid model repository");
  m->isDefault = !defaultID.empty() && (m->id == defaultID || m->repoId == defaultID);
  DecorateModelDownloadState(*m, modelsDir, nullptr);
  // The lookup works on a list, so the model is wrapped in one. The filled-in copy is the one
  // estimated and returned, not *m.
  std::vector<LocalInferenceModel> one{*m};
  EnrichModelDownloadBytes(ctx, one);
  one[0].runEstimate = EstimateRunFit(CurrentMachineProfile(), nullptr, one[0]);
  return one[0];
}

// Lists the whole tree of the main branch and keeps the files a download would fetch. Its errors
// distinguish missing, gated and other statuses, as in FetchHuggingFaceModel.
core::Result<std::vector<HubFile>> Server::FetchMatchingFiles(const core::Context& ctx, const std::string& repoID) {
  auto url = HuggingFaceURL("/api/models/" + repoID + "/tree/main", {{"recursive", "1"}});
  if (!url) return core::Fail(url.error());
  int status = 0;
  auto body =
      HubJSON(ctx, *url, {401, 403}, status, "listing Hugging Face files: ",
              "retrying Hugging Face file listing without authentication: ", "decoding Hugging Face file list: ");
  if (!body) return core::Fail(body.error());
  if (status == 404) return core::Fail("hugging face model " + core::GoQuote(repoID) + " was not found");
  if (status == 401 || status == 403) return core::Fail(ErrGatedModel());
  if (status < 200 || status > 299)
    return core::Fail("listing Hugging Face files failed: HTTP " + std::to_string(status));
  auto files = MatchingFilesFromTree(*body);
  if (!files) return core::Fail(Wrapped(files.error(), "decoding Hugging Face file list: "));
  return files;
}

// Returns the summed size of the downloadable files and whether that size is usable. The
// normalised id is the cache key, so different spellings of one repository share an entry.
std::pair<int64_t, bool> Server::CachedDownloadBytes(const core::Context& ctx, const std::string& repoID) {
  auto repo = NormalizeHuggingFaceRepoID(repoID);
  if (!repo) return {0, false};
  auto now = Now();
  {
    // The lock covers just the lookup and is released during the fetch, so a slow request does not
    // block other repositories. Two callers that miss at the same time may both fetch; the later
    // store replaces the earlier.
    std::lock_guard g(metadataMu_);
    if (auto it = metadataCache_.find(*repo); it != metadataCache_.end() && it->second.expiresAt > now)
      return {it->second.bytes, it->second.available};
  }
  SizeEntry e;
  auto files = FetchMatchingFiles(ctx, *repo);
  if (!files) {
    core::log::Debug("local inference: failed to fetch Hugging Face model metadata",
                     {{"repo_id", *repo}, {"error", files.error()}});
    // Failures are cached too, for five minutes, so a repository that cannot be read is not asked
    // again on each search.
    e.expiresAt = now + std::chrono::minutes(5);
  } else {
    int64_t sum = 0;
    for (const auto& f : *files) sum += f.size;
    e.bytes = sum;
    e.available = sum > 0;
    // A real size is kept for a day. A sum of 0 is treated as unavailable and looked up again
    // after five minutes. Both periods count from before the fetch began.
    e.expiresAt = now + (sum > 0 ? std::chrono::steady_clock::duration(std::chrono::hours(24))
                                 : std::chrono::steady_clock::duration(std::chrono::minutes(5)));
  }
  std::lock_guard g(metadataMu_);
  metadataCache_[*repo] = e;
  return {e.bytes, e.available};
}

// Fills in missing download sizes in parallel, within four seconds for the whole list. A model
// whose lookup fails or comes too late keeps its old value, so callers see no error.
void Server::EnrichModelDownloadBytes(const core::Context& ctx, std::vector<LocalInferenceModel>& models) {
  if (!opts_.fetchRemoteMetadata) return;
  struct Candidate {
    size_t index;
    std::string repo;
  };
  std::vector<Candidate> cands;
  for (size_t i = 0; i < models.size(); ++i) {
    if (models[i].downloadBytes > 0) continue;
    if (auto r = NormalizeHuggingFaceRepoID(models[i].repoId)) cands.push_back({i, *r});
  }
  if (cands.empty()) return;
  // One budget covers all candidates together, waiting for a slot included.
  auto [budget, cancel] = core::WithTimeout(ctx, std::chrono::seconds(4));
  // mu guards slots, finished and results. At most four lookups run at once, and the one condition
  // variable serves both the tasks waiting for a slot and the caller waiting for the end.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int slots = 4;
    size_t finished = 0;
    std::vector<std::pair<size_t, int64_t>> results;
  };
  auto shared = std::make_shared<Shared>();
  for (const auto& c : cands) {
    // The tasks use this, which is valid because the function does not return before all of them
    // have finished. The init-capture copies budget, a structured binding.
    core::Go([this, shared, budget = budget, c] {
      bool got = false;
      {
        std::unique_lock lk(shared->mu);
        got = core::WaitUntil(budget, shared->cv, lk, [&] { return shared->slots > 0; });
        if (got) --shared->slots;
      }
      std::pair<int64_t, bool> r{0, false};
      if (got) r = CachedDownloadBytes(budget, c.repo);
      std::lock_guard g(shared->mu);
      if (got) ++shared->slots;
      // A result that arrives after the budget ran out is dropped.
      if (got && r.second && !budget.Done()) shared->results.emplace_back(c.index, r.first);
      // Counted on every path, even when no slot was obtained; a task that skipped it would leave
      // the caller waiting for ever.
      ++shared->finished;
      // Wakes everyone, because a single wake-up could land on the wrong kind of waiter.
      shared->cv.notify_all();
    });
  }
  {
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->finished == cands.size(); });
  }
  cancel();
  // All tasks are done by now, so results can be read without the lock. Models are modified only
  // here, on the calling thread.
  for (const auto& [i, bytes] : shared->results) models[i].downloadBytes = bytes;
}

// Uses what CachedDownloadBytes has stored and makes no request. Expired entries and cached
// failures are passed over, leaving downloadBytes as it was.
void Server::EnrichModelDownloadBytesFromCache(std::vector<LocalInferenceModel>& models) {
  auto now = Now();
  std::lock_guard g(metadataMu_);
  for (auto& m : models) {
    if (m.downloadBytes > 0) continue;
    auto r = NormalizeHuggingFaceRepoID(m.repoId);
    if (!r) continue;
    if (auto it = metadataCache_.find(*r);
        it != metadataCache_.end() && it->second.available && it->second.expiresAt > now)
      m.downloadBytes = it->second.bytes;
  }
}

}  // namespace quillmar::models::localinference
