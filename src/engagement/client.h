// Engagement reporting: anonymous usage metrics and error reports sent to a
// Sentry-protocol ingest endpoint, only while the app allows it.
//
// One Client lives as long as the central handler. Update applies the app's
// consent and configuration and publishes a new immutable state; readers
// (Record, CaptureError, Enabled and the transport) work on a snapshot of it.
// Every Update that turns reporting off raises the consent generation, and
// the transport drops whatever was captured under an older generation and
// cancels sends on the wire, so a withdrawal stops every export at once.
//
// Nothing identifying leaves the machine: device, run and conversation are
// sent as HMAC-SHA256 digests keyed with the seed of "engagement.json", texts
// are cut and allow-listed, and error reports carry no breadcrumbs, contexts,
// machine name, user, modules or request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.h"
#include "core/error.h"
#include "engagement/event.h"
#include "engagement/sentry.h"
#include "net/http_client.h"

namespace quillmar::engagement {

// What Update is given: the app's configuration.
struct RuntimeConfig {
  bool Enabled = false;  // "engagementMetricsEnabled"
  std::string CorvelEnvironment;
  std::string CorvelHost;
  std::string CorvelVersion;
  std::string CorvelHostVersion;
  std::string SessionID;
};

// The ingest address built into the program (a build setting; may be empty).
std::string BuiltInDSN();

class Client;

// The transport handed to the error-tracking client: it lets through only
// what was captured under the current consent generation, and files every
// send so that a withdrawal can cancel it.
class consentTransport : public sentry::Transport {
 public:
  consentTransport(Client* owner, std::shared_ptr<sentry::HTTPSyncTransport> delegate);
  void Configure(const sentry::ClientOptions& options) override;
  void SendEvent(const core::Context& ctx, const sentry::Event& ev) override;
  bool Flush(core::Clock::duration) override { return true; }
  bool FlushWithContext(const core::Context&) override { return true; }
  void Close() override {}

  // Files an error event id under the generation it was captured in.
  void registerEvent(const std::string& eventID, uint64_t generation);

 private:
  Client* owner_;
  std::shared_ptr<sentry::HTTPSyncTransport> delegate_;
  std::mutex pendingMu_;
  std::unordered_map<std::string, uint64_t> pending_;
};

class Client {
 public:
  // The identity file "engagement.json" in the folder "helper" of the state folder.
  static std::shared_ptr<Client> NewDefault(std::shared_ptr<net::HTTPClient> httpClient);
  // No HTTP client means the process default. Touches no file and no network.
  static std::shared_ptr<Client> New(std::shared_ptr<net::HTTPClient> httpClient, std::string identityPath);

  Client(std::shared_ptr<net::HTTPClient> httpClient, std::string identityPath);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Applies the configuration and publishes a new state. Called with the
  // central lock held, so updates never overlap.
  void Update(const RuntimeConfig& cfg);
  // Whether reporting is active.
  bool Enabled() const;
  // Records the event's metrics when active; never waits on the network.
  void Record(const EngagementEvent& event);
  // Queues an error report when active (at most 8 at once, more are
  // dropped); never waits on the network.
  void CaptureError(std::string_view component, std::string_view operation, const core::Error& err);
  // Stops reporting for shutdown: running reports get 1 s, then their sends
  // are cancelled (100 ms more); buffered metrics get 1 s to flush. Always ok.
  core::Status Close();

  // The current consent generation (tests and diagnostics).
  uint64_t ConsentGeneration() const { return consent_.load(); }

 private:
  friend class consentTransport;

  struct runtimeState {
    RuntimeConfig cfg;
    bool active = false;
    std::string primaryRunID;
    uint64_t consentGeneration = 0;
    std::shared_ptr<sentry::Hub> hub;
    std::shared_ptr<consentTransport> transport;
  };
  using StatePtr = std::shared_ptr<const runtimeState>;

  struct Metric {
    std::string name;
    std::map<std::string, sentry::AttributeValue> attributes;
    int64_t durationMs = 0;
  };

  StatePtr snapshot() const { return state_.load(); }
  void loadIdentity();
  core::Result<std::pair<std::shared_ptr<sentry::Hub>, std::shared_ptr<consentTransport>>> sentryHub(
      const std::string& dsn, const RuntimeConfig& cfg);
  Metric captureMetric(const runtimeState& st, const EngagementEvent& event) const;
  std::map<std::string, std::string> errorTags(const runtimeState& st, std::string_view component,
                                               std::string_view operation) const;
  // Files a send's cancel function if reporting is still on in generation;
  // 0 when the send must be dropped.
  uint64_t beginRequest(uint64_t generation, core::CancelFunc cancel);
  void endRequest(uint64_t id);
  void cancelActiveRequest();
  std::string deriveID(std::string_view text) const;
  void captureDone();

  std::shared_ptr<net::HTTPClient> httpClient_;
  std::string identityPath_;
  std::once_flag identityOnce_;
  std::string seed_;
  core::Error identityErr_;
  std::atomic<StatePtr> state_;
  std::atomic<uint64_t> consent_{0};

  std::mutex sentryMu_;
  std::shared_ptr<sentry::Client> sentryClient_;
  std::shared_ptr<consentTransport> sentryTransport_;

  std::mutex requestMu_;
  std::unordered_map<uint64_t, core::CancelFunc> requestCancel_;
  uint64_t requestID_ = 0;

  std::mutex captureMu_;
  bool closing_ = false;
  std::condition_variable captureCv_;
  int captureWG_ = 0;  // running error captures, guarded by captureMu_
  std::counting_semaphore<8> errorSlots_{8};
  std::atomic<bool> shuttingDown_{false};  // set by the destructor: no send starts
};

// The central handler's EngagementRecorder operation: hands the event to
// client when there is one (the context is not used).
void RecordEngagement(Client* client, const core::Context& ctx, const EngagementEvent& event);

}  // namespace quillmar::engagement
