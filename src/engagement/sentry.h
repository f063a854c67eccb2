// A small error-report and metrics client for ingest endpoints that speak
// the Sentry protocol: DSN parsing, error events with their exception chain
// and stack, counter and distribution metrics with typed attributes, the
// envelope format and the X-Sentry-Auth header, sent through core's HTTP
// client. It adds nothing about the machine or the user on its own: no host
// name, user, breadcrumbs, contexts, modules or request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"

namespace quillmar::engagement::sentry {

inline constexpr const char* kSDKName = "quillmar.engagement";

// A parsed DSN: SCHEME://PUBLIC_KEY[:SECRET]@HOST[:PORT][/PATH]/PROJECT_ID.
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string secretKey;
  std::string host;  // with ":PORT" when one was given
  std::string path;  // the prefix before the project id, without trailing "/"
  std::string projectID;
  std::string text;  // as given

  static core::Result<Dsn> Parse(std::string_view text);
  // SCHEME://HOST/PATH/api/PROJECT_ID/envelope/
  std::string EnvelopeURL() const;
  // "Sentry sentry_version=7, sentry_client=NAME/VERSION, sentry_key=KEY[, sentry_secret=S]"
  std::string AuthHeader(const std::string& sdkVersion) const;
};

// One frame of a stack trace.
struct Frame {
  std::string function;
  std::string package;  // the binary's file name (never its folder)
  std::string instructionAddr;
};

struct Exception {
  std::string type;
  std::string value;
  std::vector<Frame> frames;  // innermost last, as the protocol wants
};

using AttributeValue = std::variant<std::string, int64_t, double, bool>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

struct Metric {
  std::string name;
  std::string type;  // "counter" or "distribution"
  double value = 0;
  std::string unit;
  Attributes attributes;
  std::chrono::system_clock::time_point timestamp{};
  std::string traceID;
};

// An error event, or a batch of metrics when metrics is not empty.
struct Event {
  std::string eventID;
  std::chrono::system_clock::time_point timestamp{};
  std::string level;
  std::string logger;
  std::string platform;
  std::string serverName;
  std::string release;
  std::string environment;
  std::map<std::string, std::string> tags;
  std::vector<Exception> exceptions;  // innermost cause first
  // What a before-send hook may clear; this client never fills the last five.
  std::vector<nlohmann::json> breadcrumbs;
  nlohmann::json contexts;
  nlohmann::json user;
  nlohmann::json modules;
  nlohmann::json request;
  std::vector<Metric> metrics;

  nlohmann::json ToJSON() const;
};

// An event built from an error: one exception per error in its chain
// (innermost first); the outermost carries the stack (the error's own
// stack when it has one, else the caller's).
Event EventFromError(const core::Error& err);
// Stack trace text as core::CurrentStack writes it, as frames (innermost last).
std::vector<Frame> ParseStack(const std::string& stack);

// The envelope for an event: error events as an "event" item, metrics as one
// "trace_metric" item.
std::string SerializeEnvelope(const Event& ev, const Dsn& dsn, const std::string& sdkVersion);

struct ClientOptions;

// Delivers events. SendEvent runs on the caller's task.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Configure(const ClientOptions& options) = 0;
  virtual void SendEvent(const core::Context& ctx, const Event& ev) = 0;
  virtual bool Flush(core::Clock::duration timeout) = 0;
  virtual bool FlushWithContext(const core::Context& ctx) = 0;
  virtual void Close() = 0;
};

struct ClientOptions {
  std::string dsn;
  bool attachStacktrace = true;
  std::string serverName;
  int maxBreadcrumbs = 0;  // -1: off
  std::string release;
  std::string environment;
  std::string sdkVersion;
  std::shared_ptr<Transport> transport;         // empty: an HTTPSyncTransport
  std::shared_ptr<net::HTTPClient> httpClient;  // empty: the process default
  bool sendDefaultPII = false;
  // Runs on every error event before it is sent; nullopt drops it.
  std::function<std::optional<Event>(Event)> beforeSend;
  // The metric buffer is sent this often, and at once when it holds
  // maxMetricBatch metrics.
  core::Clock::duration metricFlushInterval = std::chrono::seconds(5);
  size_t maxMetricBatch = 100;
};

// Posts each event as one envelope and waits for the answer.
class HTTPSyncTransport : public Transport {
 public:
  void Configure(const ClientOptions& options) override;
  void SendEvent(const core::Context& ctx, const Event& ev) override;
  bool Flush(core::Clock::duration) override { return true; }
  bool FlushWithContext(const core::Context&) override { return true; }
  void Close() override {}

  // Sends and reports the outcome: a transport failure, or a status that is
  // not 2xx ("ingest answered 429").
  core::Status SendEventWithContext(const core::Context& ctx, const Event& ev);
  void SetTimeout(core::Clock::duration t) { timeout_ = t; }

 private:
  std::optional<Dsn> dsn_;
  std::shared_ptr<net::HTTPClient> http_;
  std::string sdkVersion_;
  core::Clock::duration timeout_ = std::chrono::seconds(30);
};

class Client {
 public:
  // Fails on a malformed DSN.
  static core::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& Options() const { return opts_; }
  Transport& GetTransport() { return *opts_.transport; }

  // Fills in the client's fields, runs the before-send hook and sends the
  // event through the transport on the caller's task.
  void CaptureEvent(Event ev, const core::Context& ctx = core::Context());
  // Adds a metric to the buffer (dropped once the client is closed).
  void AddMetric(Metric m);
  // Sends the buffered metrics now; false when the timeout passed first.
  bool Flush(core::Clock::duration timeout);
  // Stops the background flushing; buffered metrics are dropped.
  void Close();

 private:
  explicit Client(ClientOptions o);
  void FlushLoop();
  void SendBatch(std::vector<Metric> batch, const core::Context& ctx);

  ClientOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Metric> buffer_;
  bool closed_ = false;
  core::Context life_;
  core::CancelFunc endLife_;
  std::thread flusher_;
};

// A client bound to a scope of its own; this client's scopes hold nothing
// but the trace id its metrics carry.
class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client);
  const std::shared_ptr<Client>& GetClient() const { return client_; }
  void CaptureEvent(Event ev) const;
  void Count(const std::string& name, int64_t value, Attributes attrs) const;
  void Distribution(const std::string& name, double value, const std::string& unit, Attributes attrs) const;

 private:
  std::shared_ptr<Client> client_;
  std::string traceID_;
};

}  // namespace quillmar::engagement::sentry
