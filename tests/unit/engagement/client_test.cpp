/*
 * Drives the engagement client against an in-memory HTTP endpoint and reads back the envelopes it
 * sent. The usual path is Update with a config, which switches reporting on, then Record for turns
 * or CaptureError for errors, then Close, which sends what is still buffered; the stored requests
 * are then unpacked by item type and compared. Metrics wait in the client while error reports go
 * out in the background, so the tests of cancelling, of parallel reports and of Close's time
 * budget hold the answers back. The fixture supplies a fresh identity path and the address
 * variable the client reads.
 */
#include "engagement/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/base64.h"
#include "core/log.h"
#include "engagement/identity.h"
#include "envelope_reader.h"

using quillmar::core::Base64URL;
using quillmar::core::DecodeBase64URL;
using namespace quillmar;
using namespace quillmar::engagement;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An ingest endpoint in memory: it keeps every request and answers at once,
// or holds each request until its context ends (or the test releases it).
class FakeIngest : public net::HTTPClient {
 public:
  enum class Mode { Answer, Hold };
  explicit FakeIngest(Mode m = Mode::Answer) : mode_(m) {}

  // The request is stored before any waiting, so Items also shows requests that were cancelled and
  // never got an answer.
  core::Result<net::HTTPResponse> Do(const core::Context& ctx, const net::HTTPRequest& req) override {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      ++inFlight_;
    }
    cv_.notify_all();
    core::Error err;
    if (mode_ == Mode::Hold) {
      // The wait depends on ctx.Done(), but a condition variable looks at its predicate again when
      // notified; without this hook a cancelled context could leave the wait asleep.
      uint64_t hook = ctx.OnDone([this] { cv_.notify_all(); });
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_ || ctx.Done(); });
      lk.unlock();
      ctx.RemoveOnDone(hook);
      // Stays empty if Release ended the wait while the context was still live; the request is
      // then answered with 200.
      err = ctx.Err();
    }
    // The count and the ending change under one lock, so a test that has seen n endings also sees
    // those requests gone from inFlight_.
    std::lock_guard lk(mu_);
    --inFlight_;
    endings_.push_back(err ? err.text() : "answered");
    cv_.notify_all();
    if (err) return tl::unexpected(err);
    net::HTTPResponse r;
    r.status = 200;
    return r;
  }

  // Returns false on timeout. More than n requests satisfy it too, so a test for an upper limit
  // must also read InFlight().
  bool WaitInFlight(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return inFlight_ >= n; });
  }
  bool WaitEndings(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return endings_.size() >= n; });
  }
  // released_ is not set back, so Hold mode no longer holds later requests either.
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<net::HTTPRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> Endings() {
    std::lock_guard lk(mu_);
    return endings_;
  }
  int InFlight() {
    std::lock_guard lk(mu_);
    return inFlight_;
  }

  // Every item of every envelope received, by type.
  std::vector<nlohmann::json> Items(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& r : Requests()) {
      auto env = testsupport::ReadEnvelope(r.body);
      for (auto& [h, payload] : env.items) {
        if (h["type"] != type) continue;
        // A trace_metric item carries a batch, so its "items" are flattened: a counter and a
        // duration in one batch add two entries. Other types add one payload per item.
        if (type == "trace_metric") {
          for (auto& m : payload["items"]) out.push_back(m);
        } else {
          out.push_back(payload);
        }
      }
    }
    return out;
  }

 private:
  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::HTTPRequest> requests_;
  std::vector<std::string> endings_;
  int inFlight_ = 0;
  bool released_ = false;
};

class EngagementClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps tests from sharing an identity. Nothing is created on disk here: the
    // client makes the folders itself, and IdentityFailureKeepsReportingOff needs "helper" to be
    // free.
    dir_ = fs::temp_directory_path() / ("quillmar-engagement-" + randomID());
    identity_ = (dir_ / "helper" / "engagement.json").string();
    setenv("QUILLMAR_SENTRY_DSN", " http://pubkey@127.0.0.1:9/77 ", 1);
  }
  void TearDown() override {
    unsetenv("QUILLMAR_SENTRY_DSN");
    // The sinks set by tests capture locals by reference, so none may stay installed into the next
    // test.
    core::log::SetSink(nullptr);
    fs::remove_all(dir_);
  }

  static RuntimeConfig Config(bool enabled, std::string env = "testing") {
    RuntimeConfig c;
    c.Enabled = enabled;
    c.CorvelEnvironment = std::move(env);
    c.CorvelHost = "VSCode";
    c.CorvelVersion = "1.2.3";
    c.CorvelHostVersion = "1.90.0-insider";
    c.SessionID = "app-session-1";
    return c;
  }

  // Model, agent name and thinking level are raw spellings that must be mapped before sending; d
  // decides whether a duration metric joins the counter.
  static EngagementEvent Turn(std::string origin, std::chrono::nanoseconds d) {
    EngagementEvent e;
    e.Name = "corvel_turn_finished";
    e.Context.Origin = std::move(origin);
    e.Context.AgentServer = "claude";
    e.Context.SessionID = "sess-42";
    e.Context.AgentName = "Claude Code";
    e.Context.ModelName = "claude-sonnet-4-20250514";
    e.Context.ThinkingLevel = "Extra-High";
    e.Outcome = "success";
    e.StopReason = "end_turn";
    e.Duration = d;
    return e;
  }

  // Reads the file the client wrote, so an earlier Update must have enabled reporting. Tests
  // recompute the derived IDs from this seed, since it is not known beforehand.
  std::string Seed() {
    std::ifstream in(identity_);
    auto j = nlohmann::json::parse(in);
    return *DecodeBase64URL(j["seed"].get<std::string>());
  }

  fs::path dir_;
  std::string identity_;
};

TEST_F(EngagementClient, EligibilityAndConsentGenerations) {
  struct Step {
    const char* name;
    bool enabled;
    std::string env;
    bool override;
    bool wantActive;
    uint64_t wantGeneration;
  };
  // The generation rises with every update that is not eligible, and stays
  // with an eligible one.
  std::vector<Step> steps = {
      {"enabled, testing, with override", true, "testing", true, true, 0},
      {"enabled again keeps the generation", true, "development", true, true, 0},
      {"disabled", false, "testing", true, false, 1},
      {"\"Production\" without override", true, "Production", false, false, 2},
      {"production without override: no built-in address", true, "production", false, BuiltInDSN() != "", 3},
      {"any environment with override", true, "Production", true, true, 3},
  };
  // One client goes through all steps, because the generation adds up across them: 0, 0, 1, 2, 3,
  // 3.
  auto client = Client::New(std::make_shared<FakeIngest>(), identity_);
  EXPECT_FALSE(client->Enabled());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.override) {
      setenv("QUILLMAR_SENTRY_DSN", "http://pubkey@127.0.0.1:9/77", 1);
    } else {
      unsetenv("QUILLMAR_SENTRY_DSN");
    }
    // The variable has to be set or removed first, since this long-lived client picks the address
    // up during Update.
    client->Update(Config(s.enabled, s.env));
    EXPECT_EQ(client->Enabled(), s.wantActive);
    // With a built-in address the fifth step would be eligible and the generation would stay at 2,
    // so the expected numbers hold just for builds without one.
    if (BuiltInDSN().empty()) {
      EXPECT_EQ(client->ConsentGeneration(), s.wantGeneration);
    }
  }
  EXPECT_TRUE(fs::exists(identity_));
}

TEST_F(EngagementClient, MetricsCarryOnlyAllowListedAttributes) {
  auto ingest = std::make_shared<FakeIngest>();
  auto client = Client::New(ingest, identity_);
  client->Update(Config(true));
  ASSERT_TRUE(client->Enabled());

  client->Record(Turn("primary", 1500ms));
  client->Record(Turn("remote:phone-1/conn-9", 900us));  // under 1 ms: the counter only
  EngagementEvent unnamed = Turn("primary", 5ms);
  unnamed.Name.clear();
  client->Record(unnamed);  // records nothing
  ASSERT_TRUE(client->Close());

  auto requests = ingest->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:9/api/77/envelope/");
  EXPECT_EQ(net::HeaderValue(requests[0].headers, "X-Sentry-Auth").find("Sentry sentry_version=7,"), 0u);
  EXPECT_NE(net::HeaderValue(requests[0].headers, "X-Sentry-Auth").find("sentry_key=pubkey"), std::string::npos);

  auto metrics = ingest->Items("trace_metric");
  // 1500 ms gives a counter and a duration, 900 us a counter, the unnamed turn nothing: 2 + 1 + 0
  // = 3.
  ASSERT_EQ(metrics.size(), 3u);
  std::string seed = Seed();
  // A missing attribute yields JSON null, which fails the comparison with a string instead of
  // throwing.
  auto attr = [](const nlohmann::json& m, const char* k) {
    return m["attributes"].value(k, nlohmann::json())["value"];
  };

  std::set<std::string> allowed = {"event_name",
                                   "schema_version",
                                   "surface",
                                   "device_id",
                                   "app_session_id",
                                   "conversation_key",
                                   "agent_family",
                                   "os",
                                   "arch",
                                   "corvel_version",
                                   "host_version",
                                   "helper_version",
                                   "agent_name",
                                   "model_name",
                                   "thinking_level",
                                   "message_kind",
                                   "outcome",
                                   "stop_reason",
                                   "sentry.environment",
                                   "sentry.release",
                                   "sentry.sdk.name",
                                   "sentry.sdk.version"};
  int counters = 0, durations = 0;
  for (const auto& m : metrics) {
    // This check goes one way: an attribute outside the set fails, but a listed one may be absent,
    // as host_version is here.
    for (auto& [k, v] : m["attributes"].items()) EXPECT_TRUE(allowed.count(k)) << "unexpected attribute " << k;
    EXPECT_FALSE(m["attributes"].contains("host_version"));  // "1.90.0-insider" is not a public version
    EXPECT_EQ(attr(m, "corvel_version"), "1.2.3");
    EXPECT_EQ(attr(m, "model_name"), "claude-sonnet");
    EXPECT_EQ(attr(m, "thinking_level"), "extra_high");
    EXPECT_EQ(attr(m, "agent_name"), "Claude");
    EXPECT_EQ(attr(m, "stop_reason"), "end_turn");
    EXPECT_EQ(m["attributes"]["schema_version"]["type"], "integer");
    // The explicit length keeps the NUL between family and session in the key: 19 characters, the
    // NUL and 7 more make 27. Without it the string would end after "claude".
    EXPECT_EQ(attr(m, "conversation_key"), derive(seed, std::string("conversation:claude\0sess-42", 27)));
    EXPECT_EQ(attr(m, "sentry.environment"), "testing");
    // The remote turn takes its IDs from the origin, phone-1 and conn-9; the local one uses a
    // fixed label and the config's SessionID.
    bool remote = attr(m, "surface") == "mobile";
    if (remote) {
      EXPECT_EQ(attr(m, "device_id"), derive(seed, "mobile:phone-1"));
      EXPECT_EQ(attr(m, "app_session_id"), derive(seed, "run:mobile-run:conn-9"));
    } else {
      EXPECT_EQ(attr(m, "surface"), "vscode");
      EXPECT_EQ(attr(m, "device_id"), derive(seed, "local-device"));
      EXPECT_EQ(attr(m, "app_session_id"), derive(seed, "run:app-session-1"));
    }
    if (m["name"] == "quillmar.engagement.event") {
      ++counters;
      EXPECT_EQ(m["value"], 1.0);
    } else {
      ++durations;
      EXPECT_EQ(m["name"], "quillmar.engagement.turn_duration");
      EXPECT_EQ(m["unit"], "millisecond");
      EXPECT_EQ(m["value"], 1500.0);
      EXPECT_FALSE(remote);
    }
  }
  EXPECT_EQ(counters, 2);
  EXPECT_EQ(durations, 1);
}

TEST_F(EngagementClient, ErrorReportsAreScrubbedAndTagged) {
  auto ingest = std::make_shared<FakeIngest>();
  auto client = Client::New(ingest, identity_);
  client->Update(Config(true));
  // Once the leading blanks are trimmed, 27 + 2 + 200 = 229 characters are left, of which the tag
  // keeps the first 128.
  client->CaptureError("helper", "  quillmar/acp/session/prompt  " + std::string(200, 'x'),
                       core::Error::Wrap(core::Error::New("disk full"), "save"));
  client->CaptureError("helper", "op", core::Error());  // no error, no report
  ASSERT_TRUE(client->Close());

  auto events = ingest->Items("event");
  ASSERT_EQ(events.size(), 1u);
  auto ev = events[0];
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["logger"], "quillmar");
  EXPECT_EQ(ev["environment"], "testing");
  EXPECT_EQ(ev["release"], "0.1.0");
  for (const char* k : {"server_name", "user", "breadcrumbs", "contexts", "modules", "request"}) {
    EXPECT_FALSE(ev.contains(k)) << k;
  }
  std::set<std::string> tagKeys;
  for (auto& [k, v] : ev["tags"].items()) tagKeys.insert(k);
  // The sets must be equal, so a missing tag fails as well as an extra one, unlike the subset
  // check on metric attributes.
  EXPECT_EQ(tagKeys, (std::set<std::string>{"os", "arch", "component", "operation", "surface", "corvel_version",
                                            "helper_version"}));
  EXPECT_EQ(ev["tags"]["surface"], "vscode");
  EXPECT_EQ(ev["tags"]["operation"].get<std::string>().size(), 128u);
  EXPECT_EQ(ev["tags"]["operation"].get<std::string>().rfind("quillmar/acp/session/prompt", 0), 0u);
  auto values = ev["exception"]["values"];
  // The wrapped chain gives one entry per error with the outermost last, so index 1 holds the
  // joined text and the stack frames checked here.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1]["value"], "save: disk full");
  EXPECT_FALSE(values[1]["stacktrace"]["frames"].empty());
}

TEST_F(EngagementClient, WithdrawingConsentDropsBufferedMetricsAndCancelsSends) {
  auto ingest = std::make_shared<FakeIngest>(FakeIngest::Mode::Hold);
  auto client = Client::New(ingest, identity_);
  client->Update(Config(true));
  client->Record(Turn("primary", 10ms));  // buffered in the client
  client->CaptureError("helper", "op", core::Error::New("boom"));
  // Without this wait the withdrawal could come before the send starts, and there would be no
  // request to cancel.
  ASSERT_TRUE(ingest->WaitInFlight(1));  // the report is on the wire

  client->Update(Config(false));
  ASSERT_TRUE(ingest->WaitEndings(1, 1s));
  EXPECT_EQ(ingest->Endings()[0], "context canceled");  // cancelled, not timed out after 3 s

  // Consent comes back: only what is recorded from now on may go out.
  client->Update(Config(true));
  EXPECT_EQ(client->ConsentGeneration(), 1u);
  client->CaptureError("helper", "old", core::Error::New("x"));
  ingest->Release();
  ASSERT_TRUE(client->Close());
  auto requests = ingest->Requests();
  EXPECT_EQ(ingest->Items("trace_metric").size(), 0u);  // recorded before the withdrawal: dropped
  // The cancelled "boom" report counts too, because the endpoint stored it on arrival; the new one
  // is therefore at index 1.
  ASSERT_EQ(ingest->Items("event").size(), 2u);
  EXPECT_EQ(ingest->Items("event")[1]["exception"]["values"][0]["value"], "x");
}

TEST_F(EngagementClient, AtMostEightErrorReportsAtOnce) {
  auto ingest = std::make_shared<FakeIngest>(FakeIngest::Mode::Hold);
  auto client = Client::New(ingest, identity_);
  client->Update(Config(true));
  for (int i = 0; i < 9; ++i) client->CaptureError("helper", "op", core::Error::New("e" + std::to_string(i)));
  ASSERT_TRUE(ingest->WaitInFlight(8));
  // WaitInFlight(8) is met by eight or more, so the pause gives a ninth request time to show up
  // before the exact count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ingest->InFlight(), 8);
  ingest->Release();
  ASSERT_TRUE(ingest->WaitEndings(8));
  // Slots are free again once the reports are done.
  client->CaptureError("helper", "op", core::Error::New("tenth"));
  ASSERT_TRUE(client->Close());
  // Eight held reports plus the tenth make nine; had the ninth been queued instead of dropped,
  // there would be ten.
  EXPECT_EQ(ingest->Items("event").size(), 9u);
  client->CaptureError("helper", "op", core::Error::New("after close"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ingest->Items("event").size(), 9u);
}

TEST_F(EngagementClient, CloseKeepsItsTimeBudgetWhenTheEndpointHangs) {
  auto ingest = std::make_shared<FakeIngest>(FakeIngest::Mode::Hold);
  auto client = Client::New(ingest, identity_);
  client->Update(Config(true));
  client->Record(Turn("primary", 10ms));
  for (int i = 0; i < 3; ++i) client->CaptureError("helper", "op", core::Error::New("boom"));
  ASSERT_TRUE(ingest->WaitInFlight(3));

  auto start = core::Clock::now();
  EXPECT_TRUE(client->Close());
  auto took = core::Clock::now() - start;
  EXPECT_GE(took, 900ms);   // reports get their second
  EXPECT_LT(took, 2500ms);  // 1 s + 100 ms + 1 s flush, give or take
  // This test never calls Release, so zero means the held requests ended through their contexts.
  EXPECT_EQ(ingest->InFlight(), 0);
  EXPECT_EQ(ingest->Items("trace_metric").size(), 2u);  // the flush tried: counter and duration
}

TEST_F(EngagementClient, IdentityFailureKeepsReportingOff) {
  fs::create_directories(dir_);
  // A plain file at "helper" blocks the folder the identity file needs, so the identity cannot be
  // stored.
  std::ofstream(dir_ / "helper") << "a file where the folder should be";
  std::vector<std::string> lines;
  std::mutex mu;
  core::log::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto client = Client::New(std::make_shared<FakeIngest>(), identity_);
  client->Update(Config(true));
  EXPECT_FALSE(client->Enabled());
  client->Update(Config(true));  // loaded once: no second attempt, no second warning
  core::log::SetSink(nullptr);
  int warnings = 0;
  for (const auto& l : lines) {
    if (l.find("engagement: anonymous identity unavailable; export disabled") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(EngagementClient, MalformedAddressLeavesReportingOff) {
  setenv("QUILLMAR_SENTRY_DSN", "http://127.0.0.1:9/77", 1);  // no key
  std::vector<std::string> lines;
  core::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto client = Client::New(std::make_shared<FakeIngest>(), identity_);
  client->Update(Config(true));
  core::log::SetSink(nullptr);
  EXPECT_FALSE(client->Enabled());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("engagement: Sentry initialization failed; export disabled"), std::string::npos);
  EXPECT_NE(lines[0].find("invalid DSN: empty username"), std::string::npos);
}

TEST_F(EngagementClient, RecordEngagementNeedsAClient) {
  RecordEngagement(nullptr, core::Context(), Turn("primary", 1ms));  // nothing happens
  auto ingest = std::make_shared<FakeIngest>();
  auto client = Client::New(ingest, identity_);
  client->Update(Config(true));
  RecordEngagement(client.get(), core::Context(), Turn("primary", 1ms));
  ASSERT_TRUE(client->Close());
  // 1 ms is already long enough for a duration, so this turn gives two metrics, where the 900 us
  // turn in the earlier test gives one.
  EXPECT_EQ(ingest->Items("trace_metric").size(), 2u);
}

}  // namespace
