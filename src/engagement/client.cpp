/*
 * Turns usage events and errors into reports for a Sentry endpoint and keeps a withdrawn consent
 * from leaking any of them. Record and CaptureError each take one snapshot of the published state,
 * stamp what they capture with its consent generation and pass it to the hub, whose client calls
 * back into consentTransport::SendEvent. There the stamp is compared with the generation now in
 * force, and beginRequest checks again under the request lock before the HTTP send starts. Nothing
 * is captured until an eligible Update has loaded the seed and built the hub. Shutdown counts
 * running captures, so no task outlives the object it uses.
 */
#include "engagement/client.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/dirs.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/version.h"
#include "engagement/allowlist.h"
#include "engagement/identity.h"

#ifndef QUILLMAR_BUILTIN_SENTRY_DSN
#define QUILLMAR_BUILTIN_SENTRY_DSN ""
#endif

namespace quillmar::engagement {

namespace {

// Record puts this attribute on both of its metrics and the transport takes it off again before
// sending, so it stays inside the process.
constexpr const char* kConsentAttribute = "quillmar.internal.consent_generation";
// Bounds a send twice: as the delegate's own timeout and as the deadline of the context made in
// SendEvent.
constexpr auto kSendTimeout = std::chrono::seconds(3);

std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The platform the helper runs on, in the usual GOOS/GOARCH spelling.
const char* PlatformOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const char* PlatformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// The before-send hook of error events: nothing about the machine, the user
// or the surroundings of the error leaves it.
std::optional<sentry::Event> scrubErrorEvent(sentry::Event ev) {
  ev.breadcrumbs.clear();
  ev.contexts = nullptr;
  // The client has already filled in its default server name when this hook runs, so it must be
  // cleared here. ToJSON leaves out empty texts and null values, so the scrubbed keys are absent
  // from the payload.
  ev.serverName.clear();
  ev.user = nullptr;
  ev.modules = nullptr;
  ev.request = nullptr;
  return ev;
}

}  // namespace

std::string BuiltInDSN() { return QUILLMAR_BUILTIN_SENTRY_DSN; }

// --- consentTransport ----------------------------------------------------------

consentTransport::consentTransport(Client* owner, std::shared_ptr<sentry::HTTPSyncTransport> delegate)
    : owner_(owner), delegate_(std::move(delegate)) {}

void consentTransport::Configure(const sentry::ClientOptions& options) {
  delegate_->SetTimeout(kSendTimeout);
  delegate_->Configure(options);
}

// Must run before the event reaches the hub, because SendEvent drops an error whose id is not on
// file.
void consentTransport::registerEvent(const std::string& eventID, uint64_t generation) {
  std::lock_guard lk(pendingMu_);
  pending_[eventID] = generation;
}

// Metric batches arrive here from the sentry client's flush thread or its Flush, errors from a
// capture task. Time may have passed since the capture, so the state is read afresh.
void consentTransport::SendEvent(const core::Context& ctx, const sentry::Event& ev) {
  auto st = owner_->snapshot();
  if (!st || !st->active) return;
  const uint64_t gen = st->consentGeneration;

  sentry::Event out = ev;
  if (!ev.metrics.empty()) {
    std::vector<sentry::Metric> kept;
    for (auto m : ev.metrics) {
      // A batch can span a withdrawal. With stamps 0, 0 and 1 and a current generation of 1, only
      // the last metric is kept; one with no stamp, or a stamp that is not an integer, is dropped
      // too.
      auto it = std::find_if(m.attributes.begin(), m.attributes.end(),
                             [](const auto& a) { return a.first == kConsentAttribute; });
      if (it == m.attributes.end()) continue;
      const int64_t* g = std::get_if<int64_t>(&it->second);
      if (!g || static_cast<uint64_t>(*g) != gen) continue;
      m.attributes.erase(it);
      kept.push_back(std::move(m));
    }
    // An event without metrics would be serialized as an error report, so an emptied batch must
    // stop here.
    if (kept.empty()) return;
    out.metrics = std::move(kept);
  } else {
    std::unique_lock lk(pendingMu_);
    auto it = pending_.find(ev.eventID);
    if (it == pending_.end()) return;
    uint64_t captured = it->second;
    // Erased before the comparison, so an id is good for one send at most, whatever the outcome.
    pending_.erase(it);
    lk.unlock();
    if (captured != gen) return;
  }

  auto [sendCtx, cancel] = core::WithTimeout(ctx, kSendTimeout);
  // Consent may have changed since the snapshot above, so the generation is checked again in the
  // same locked step that files the cancel function.
  uint64_t id = owner_->beginRequest(gen, cancel);
  if (id == 0) {
    cancel();
    return;
  }
  // Synchronous, so the cancel function stays on file for as long as the request runs.
  delegate_->SendEvent(sendCtx, out);
  owner_->endRequest(id);
  cancel();
}

// --- Client ------------------------------------------------------------------

std::shared_ptr<Client> Client::NewDefault(std::shared_ptr<net::HTTPClient> httpClient) {
  return New(std::move(httpClient),
             core::JoinPath(core::JoinPath(core::StateDirectory(), "helper"), "engagement.json"));
}

std::shared_ptr<Client> Client::New(std::shared_ptr<net::HTTPClient> httpClient, std::string identityPath) {
  return std::make_shared<Client>(std::move(httpClient), std::move(identityPath));
}

Client::Client(std::shared_ptr<net::HTTPClient> httpClient, std::string identityPath)
    : httpClient_(httpClient ? std::move(httpClient) : net::DefaultHTTPClient()),
      identityPath_(std::move(identityPath)) {
  // An inactive first state lets Update read the previous run id without a null check on its first
  // call.
  state_.store(std::make_shared<const runtimeState>());
}

Client::~Client() {
  {
    std::lock_guard lk(captureMu_);
    closing_ = true;
  }
  // Set before the cancel sweep: beginRequest reads it under requestMu_, so a send is either filed
  // in time to be cancelled or refused.
  shuttingDown_.store(true);
  cancelActiveRequest();
  {
    std::unique_lock lk(captureMu_);
    // Unlike Close, this waits without a limit, because the capture tasks hold a bare pointer to
    // this object.
    captureCv_.wait(lk, [&] { return captureWG_ == 0; });
  }
  std::shared_ptr<sentry::Client> c;
  {
    std::lock_guard lk(sentryMu_);
    c = std::move(sentryClient_);
    sentryTransport_.reset();
  }
  // Its background flushing must end before the transport's owner does.
  if (c) c->Close();
}

// Runs at most once per Client, through identityOnce_. After a failure seed_ stays empty, which
// keeps all later updates inactive; the file is not tried again.
void Client::loadIdentity() {
  auto seed = loadOrCreateSeed(identityPath_);
  if (seed) {
    seed_ = *seed;
    return;
  }
  identityErr_ = seed.error();
  core::log::Warn("engagement: anonymous identity unavailable; export disabled", {{"err", identityErr_}});
}

void Client::Update(const RuntimeConfig& cfg) {
  std::string builtIn = TrimSpace(BuiltInDSN());
  const char* env = std::getenv("QUILLMAR_SENTRY_DSN");
  // Trimmed first, so a variable holding only blanks counts as unset.
  std::string override = TrimSpace(env ? env : "");
  std::string dsn = override.empty() ? builtIn : override;

  std::string runID = cfg.SessionID;
  // Without a session id the previous run id is kept, so app_session_id stays stable across
  // updates; a random one is made only when there is none yet.
  if (runID.empty()) runID = snapshot()->primaryRunID;
  if (runID.empty()) runID = randomID();

  // A non-empty override makes any environment eligible, while the built-in address serves
  // production only. An enabled "staging" configuration without an override therefore stays off.
  bool eligible = cfg.Enabled && !dsn.empty() && (cfg.CorvelEnvironment == "production" || !override.empty());

  uint64_t generation;
  if (eligible) {
    // An eligible update keeps the generation, so metrics still buffered across a mere
    // configuration change are sent. Going off at 0 gives 1, and coming back on stays at 1, which
    // leaves captures from 0 stale.
    generation = consent_.load();
    std::call_once(identityOnce_, [this] { loadIdentity(); });
  } else {
    generation = consent_.fetch_add(1) + 1;
  }

  std::shared_ptr<sentry::Hub> hub;
  std::shared_ptr<consentTransport> transport;
  if (eligible && !seed_.empty()) {
    auto made = sentryHub(dsn, cfg);
    if (made) {
      std::tie(hub, transport) = *made;
    } else {
      core::log::Warn("engagement: Sentry initialization failed; export disabled", {{"err", made.error()}});
    }
  }

  auto next = std::make_shared<runtimeState>();
  next->cfg = cfg;
  next->active = eligible && !seed_.empty() && hub != nullptr;
  next->primaryRunID = runID;
  next->consentGeneration = generation;
  next->hub = std::move(hub);
  next->transport = std::move(transport);
  bool active = next->active;
  // Published before the cancel sweep. A send filed earlier is then cancelled by the sweep, and
  // one that asks later sees the inactive state and gets 0.
  state_.store(std::move(next));
  if (!active) cancelActiveRequest();
}

core::Result<std::pair<std::shared_ptr<sentry::Hub>, std::shared_ptr<consentTransport>>> Client::sentryHub(
    const std::string& dsn, const RuntimeConfig& cfg) {
  std::lock_guard lk(sentryMu_);
  // The client is built once and shared. Later calls wrap it in a new hub, with a new trace id,
  // and do not read dsn or cfg.
  if (sentryClient_ && sentryTransport_) {
    return std::make_pair(std::make_shared<sentry::Hub>(sentryClient_), sentryTransport_);
  }
  // The transport keeps a bare pointer to this Client, which is why the destructor closes the
  // sentry client first.
  auto transport = std::make_shared<consentTransport>(this, std::make_shared<sentry::HTTPSyncTransport>());
  sentry::ClientOptions o;
  o.dsn = dsn;
  o.attachStacktrace = true;
  o.serverName = "quillmar-client";
  o.maxBreadcrumbs = -1;
  o.release = publicVersion(core::Version());
  o.environment = normalizeEnvironment(cfg.CorvelEnvironment);
  o.sdkVersion = core::Version();
  // Has to be set before New, which configures the transport it finds in the options.
  o.transport = transport;
  o.httpClient = httpClient_;
  o.sendDefaultPII = false;
  o.beforeSend = scrubErrorEvent;
  auto client = sentry::Client::New(std::move(o));
  if (!client) return tl::unexpected(client.error());
  // Stored only on success, so after a failed start the next eligible Update tries again.
  sentryClient_ = *client;
  sentryTransport_ = transport;
  return std::make_pair(std::make_shared<sentry::Hub>(sentryClient_), sentryTransport_);
}

bool Client::Enabled() const {
  auto st = snapshot();
  return st && st->active;
}

std::string Client::deriveID(std::string_view text) const { return derive(seed_, text); }

Client::Metric Client::captureMetric(const runtimeState& st, const EngagementEvent& event) const {
  Metric m;
  m.name = event.Name;
  const EngagementContext& c = event.Context;
  RemoteOrigin remote = remoteOrigin(c.Origin);
  auto& a = m.attributes;
  auto setString = [&a](const std::string& key, std::string_view value) {
    // A value that is empty after bounding is left out, not sent as an empty attribute.
    std::string v = bounded(value);
    if (!v.empty()) a[key] = std::move(v);
  };

  a["event_name"] = event.Name;
  a["schema_version"] = int64_t{1};
  a["surface"] = remote.remote ? std::string("mobile") : normalizeSurface(st.cfg.CorvelHost);
  // With device D1 and connection C1, a remote event is keyed by the digests of "mobile:D1" and
  // "run:mobile-run:C1". The prefixes keep equal raw ids of different kinds from giving the same
  // digest.
  a["device_id"] = deriveID(remote.remote ? "mobile:" + remote.deviceID : std::string("local-device"));
  a["app_session_id"] = deriveID("run:" + (remote.remote ? "mobile-run:" + remote.connectionID : st.primaryRunID));
  std::string conversation = "conversation:" + c.AgentServer;
  // The zero byte separates the parts: server "a" with session "bc" and server "ab" with session
  // "c" would otherwise share a key. It is appended as a char because a C string would end at it.
  conversation += '\0';
  conversation += c.SessionID;
  a["conversation_key"] = deriveID(conversation);
  std::string family = agentFamily(c.AgentServer, c.AgentName);
  a["agent_family"] = family;
  a["os"] = std::string(PlatformOS());
  a["arch"] = std::string(PlatformArch());
  setString("corvel_version", publicVersion(st.cfg.CorvelVersion));
  setString("host_version", publicVersion(st.cfg.CorvelHostVersion));
  setString("helper_version", publicVersion(core::Version()));
  setString("agent_name", publicAgentName(family));
  setString("model_name", publicModelName(c.ModelName));
  setString("thinking_level", publicThinkingLevel(c.ThinkingLevel));
  setString("message_kind", event.MessageKind);
  setString("outcome", event.Outcome);
  setString("stop_reason", publicStopReason(event.StopReason));
  // Rounds toward zero: 1,500,000 ns becomes 1 ms and 999,999 ns becomes 0, for which Record sends
  // no duration metric.
  m.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(event.Duration).count();
  return m;
}

void Client::Record(const EngagementEvent& event) {
  auto st = snapshot();
  if (!st || !st->active || !st->hub) return;
  Metric m = captureMetric(*st, event);
  if (m.name.empty()) return;
  sentry::Attributes attrs;
  for (auto& [k, v] : m.attributes) attrs.emplace_back(k, v);  // std::map: sorted keys
  attrs.emplace_back(kConsentAttribute, static_cast<int64_t>(st->consentGeneration));
  // Only appends to the sentry client's buffer; its flush thread does the sending.
  st->hub->Count("quillmar.engagement.event", 1, attrs);
  if (m.durationMs >= 1) {
    st->hub->Distribution("quillmar.engagement.turn_duration", static_cast<double>(m.durationMs), "millisecond", attrs);
  }
}

std::map<std::string, std::string> Client::errorTags(const runtimeState& st, std::string_view component,
                                                     std::string_view operation) const {
  std::map<std::string, std::string> tags = {
      {"os", PlatformOS()},
      {"arch", PlatformArch()},
      {"component", std::string(component)},
      {"operation", bounded(operation)},
      {"surface", normalizeSurface(st.cfg.CorvelHost)},
  };
  auto optional = [&tags](const char* key, std::string value) {
    if (!value.empty()) tags[key] = std::move(value);
  };
  optional("corvel_version", publicVersion(st.cfg.CorvelVersion));
  optional("host_version", publicVersion(st.cfg.CorvelHostVersion));
  optional("helper_version", publicVersion(core::Version()));
  return tags;
}

void Client::CaptureError(std::string_view component, std::string_view operation, const core::Error& err) {
  if (!err) return;
  auto st = snapshot();
  if (!st || !st->active || !st->hub || !st->hub->GetClient() || !st->transport) return;

  // Done on the caller's thread, because an error without a stack of its own is given the current
  // one.
  sentry::Event ev = sentry::EventFromError(err);
  ev.level = "error";
  // Chosen here and not left to the sentry client, since the transport must know the id before the
  // event arrives.
  ev.eventID = newSentryEventID();
  ev.logger = "quillmar";
  ev.tags = errorTags(*st, component, operation);

  {
    std::lock_guard lk(captureMu_);
    // Checked under the same lock that raises captureWG_, so once closing_ is set the count can
    // only fall and the waits in Close and the destructor miss no capture.
    if (closing_) return;
    if (!errorSlots_.try_acquire()) return;
    ++captureWG_;
  }
  st->transport->registerEvent(ev.eventID, st->consentGeneration);
  core::Go([this, st, ev = std::move(ev)]() mutable {
    try {
      st->hub->CaptureEvent(std::move(ev));
    } catch (...) {
      // A report is best effort; a failure to send it is not the caller's.
    }
    // The slot is freed before captureDone, because the destructor may finish as soon as the count
    // reaches zero.
    errorSlots_.release();
    captureDone();
  });
}

void Client::captureDone() {
  std::lock_guard lk(captureMu_);
  --captureWG_;
  // Notified with the lock held, so a waiting destructor cannot go on to destroy the condition
  // variable during this call.
  captureCv_.notify_all();
}

uint64_t Client::beginRequest(uint64_t generation, core::CancelFunc cancel) {
  std::lock_guard lk(requestMu_);
  auto st = snapshot();
  if (shuttingDown_.load() || !st || !st->active || st->consentGeneration != generation) return 0;
  // Ids start at 1, which leaves 0 free to mean refused.
  uint64_t id = ++requestID_;
  requestCancel_[id] = std::move(cancel);
  return id;
}

void Client::endRequest(uint64_t id) {
  std::lock_guard lk(requestMu_);
  // Does nothing if cancelActiveRequest has already taken the entry.
  requestCancel_.erase(id);
}

void Client::cancelActiveRequest() {
  std::unordered_map<uint64_t, core::CancelFunc> old;
  {
    std::lock_guard lk(requestMu_);
    // Swapped out so that the cancel functions run without requestMu_, which endRequest also
    // needs.
    old.swap(requestCancel_);
  }
  for (auto& [id, cancel] : old) cancel();
}

core::Status Client::Close() {
  {
    std::lock_guard lk(captureMu_);
    closing_ = true;
  }
  {
    std::unique_lock lk(captureMu_);
    if (!captureCv_.wait_for(lk, std::chrono::seconds(1), [&] { return captureWG_ == 0; })) {
      // captureDone needs this mutex to count down, and the cancel functions should not run under
      // it. Captures still running after the second wait are left to the destructor.
      lk.unlock();
      cancelActiveRequest();
      lk.lock();
      captureCv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return captureWG_ == 0; });
    }
  }
  std::shared_ptr<sentry::Client> c;
  {
    std::lock_guard lk(sentryMu_);
    c = std::move(sentryClient_);
    sentryTransport_.reset();
  }
  if (c) {
    // Must come before Close, which discards the buffer. The batch still passes the consent check,
    // so it goes out only while the state is active.
    c->Flush(std::chrono::seconds(1));
    c->Close();
  }
  return {};
}

void RecordEngagement(Client* client, const core::Context&, const EngagementEvent& event) {
  if (client) client->Record(event);
}

}  // namespace quillmar::engagement
