/*
 * Follows error events and metrics from their making to the bytes or calls that leave the client.
 * Parsing tests turn DSNs into an envelope URL and an auth header, and stack text into frames.
 * Envelope tests serialize an Event and read it back with ReadEnvelope, so they check the
 * structure and not the exact text. Client tests replace the transport with one that records
 * events, which shows batching, the before-send hook and closing without a network.
 */
#include "engagement/sentry.h"

#include <gtest/gtest.h>

#include "core/tasks.h"
#include "envelope_reader.h"

using namespace quillmar;
using namespace quillmar::engagement::sentry;

namespace {

TEST(SentryDsn, Parses) {
  struct Case {
    std::string dsn;
    std::string url;   // envelope URL, or the error when it fails
    std::string auth;  // the part after "sentry_client=.../v, "
  };
  // The last path segment is the project id and what precedes it stays in front of "/api/":
  // "/base/path/7" becomes "/base/path/api/7/envelope/".
  std::vector<Case> cases = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/", "sentry_key=abc"},
      {"http://abc:s3@127.0.0.1:9000/base/path/7", "http://127.0.0.1:9000/base/path/api/7/envelope/",
       "sentry_key=abc, sentry_secret=s3"},
      {"http://k@[::1]:8/1", "http://[::1]:8/api/1/envelope/", "sentry_key=k"},
      {"ftp://abc@host/1", "invalid DSN: invalid scheme", ""},
      {"https://host/1", "invalid DSN: empty username", ""},
      {"https://abc@host/", "invalid DSN: empty project id", ""},
      {"https://abc@host", "invalid DSN: empty project id", ""},
      {"not a url", "invalid DSN: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = Dsn::Parse(c.dsn);
    // An empty auth marks a case that must fail. Its url is then compared as the beginning of the
    // error text, so "invalid DSN: " alone accepts any reason.
    if (c.auth.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text().rfind(c.url, 0), 0u) << d.error().text();
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->EnvelopeURL(), c.url);
    EXPECT_EQ(d->AuthHeader("1.0"), "Sentry sentry_version=7, sentry_client=quillmar.engagement/1.0, " + c.auth);
  }
}

// Wraps one error in another, so that the envelope must carry two exception values, each with the
// text its own level gives.
TEST(SentryEnvelope, ErrorEventCarriesTheChainAndTheStack) {
  auto inner = core::Error::New("disk full");
  auto outer = core::Error::Wrap(inner, "write index");
  Event ev = EventFromError(outer);
  ev.eventID = "0123456789abcdef0123456789abcdef";
  ev.tags = {{"component", "helper"}};
  auto dsn = Dsn::Parse("https://key@host/5");
  ASSERT_TRUE(dsn);
  auto env = testsupport::ReadEnvelope(SerializeEnvelope(ev, *dsn, "0.1.0"));
  EXPECT_EQ(env.header["event_id"], ev.eventID);
  EXPECT_EQ(env.header["sdk"]["name"], "quillmar.engagement");
  ASSERT_EQ(env.items.size(), 1u);
  auto& [ih, payload] = env.items[0];
  EXPECT_EQ(ih["type"], "event");
  auto values = payload["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], "disk full");  // innermost first
  EXPECT_EQ(values[1]["value"], "write index: disk full");
  auto frames = values[1]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  // Outermost frame first: main comes before the test runner that called this test.
  int mainAt = -1, runAt = -1;
  // An index stays -1 when its function is not found, so the checks below need a stack with
  // readable symbols; they print all frames when they fail.
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    std::string fn = frames[i]["function"];
    if (fn == "main") mainAt = i;
    if (fn == "testing::Test::Run()") runAt = i;
    EXPECT_EQ(frames[i].value("package", "").find('/'), std::string::npos) << frames[i];  // no folder names
  }
  EXPECT_GE(mainAt, 0) << frames.dump(1);
  EXPECT_GT(runAt, mainAt) << frames.dump(1);
  EXPECT_EQ(payload["tags"]["component"], "helper");
}

// The input lists the innermost call first and the result is reversed, so the first line ends up
// in frames[1]. The package is the file name without its folders, and a line with only an offset
// in the parentheses gets "<unknown>" as its function.
TEST(SentryEnvelope, ParsesStackLines) {
  auto frames = ParseStack(
      "  /home/someone/build/quillmar-helper(quillmar::Foo::Bar(int, std::string const&)+0x1a) [0x55d0c0a1b2c3]\n"
      "  /lib/x86_64-linux-gnu/libc.so.6(+0x271ca) [0x7f00000271ca]");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].function, "quillmar::Foo::Bar(int, std::string const&)");
  EXPECT_EQ(frames[1].package, "quillmar-helper");
  EXPECT_EQ(frames[1].instructionAddr, "0x55d0c0a1b2c3");
  EXPECT_EQ(frames[0].function, "<unknown>");
  EXPECT_EQ(frames[0].package, "libc.so.6");
}

TEST(SentryEnvelope, MetricsAreOneTraceMetricItemWithTypedAttributes) {
  Event ev;
  Metric m;
  m.name = "quillmar.engagement.turn_duration";
  m.type = "distribution";
  m.value = 1500;
  m.unit = "millisecond";
  m.traceID = std::string(32, 'a');
  m.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The values are spelled as std::string and int64_t so that each picks the intended alternative
  // of the attribute variant, which decides the "type" written to the envelope.
  m.attributes = {{"surface", std::string("vscode")}, {"schema_version", int64_t{1}}, {"flag", true}, {"ratio", 0.5}};
  // Two metrics must share a single item, with item_count telling how many it holds.
  ev.metrics = {m, m};
  auto dsn = Dsn::Parse("https://key@host/5");
  auto env = testsupport::ReadEnvelope(SerializeEnvelope(ev, *dsn, "0.1.0"));
  // An event that carries only metrics and was given no id gets no event_id in the header.
  EXPECT_FALSE(env.header.contains("event_id"));
  ASSERT_EQ(env.items.size(), 1u);
  auto& [ih, payload] = env.items[0];
  EXPECT_EQ(ih["type"], "trace_metric");
  EXPECT_EQ(ih["item_count"], 2);
  auto item = payload["items"][0];
  EXPECT_EQ(item["name"], "quillmar.engagement.turn_duration");
  EXPECT_EQ(item["unit"], "millisecond");
  // The timestamp is written as a number of seconds, not as text.
  EXPECT_EQ(item["timestamp"], 1700000000.0);
  EXPECT_EQ(item["attributes"]["surface"], (nlohmann::json{{"value", "vscode"}, {"type", "string"}}));
  EXPECT_EQ(item["attributes"]["schema_version"], (nlohmann::json{{"value", 1}, {"type", "integer"}}));
  EXPECT_EQ(item["attributes"]["flag"]["type"], "boolean");
  EXPECT_EQ(item["attributes"]["ratio"]["type"], "double");
}

// Collects what the client hands its transport.
class RecordingTransport : public Transport {
 public:
  void Configure(const ClientOptions&) override {}
  void SendEvent(const core::Context&, const Event& ev) override {
    // The client may deliver from a thread other than the test's, so the list is guarded.
    std::lock_guard lk(mu);
    events.push_back(ev);
  }
  // There is nothing to wait for, since SendEvent has already stored the event when it returns.
  bool Flush(core::Clock::duration) override { return true; }
  bool FlushWithContext(const core::Context&) override { return true; }
  void Close() override {}
  std::mutex mu;
  std::vector<Event> events;
};

// Takes one client through a full metric batch, two captured events and a close, counting what
// reaches the transport after each stage.
TEST(SentryClient, BuffersMetricsAndRunsTheBeforeSendHook) {
  auto transport = std::make_shared<RecordingTransport>();
  ClientOptions o;
  o.dsn = "https://key@host/5";
  o.transport = transport;
  o.release = "0.1.0";
  o.environment = "testing";
  o.serverName = "quillmar-client";
  // With an hour between timed flushes, only reaching the batch size of 3 can send the metrics
  // while the test runs.
  o.metricFlushInterval = std::chrono::hours(1);
  o.maxMetricBatch = 3;
  // Returning nullopt drops the event. Clearing the server name on the others shows that the
  // transport gets the hook's result and not the event as it was before.
  o.beforeSend = [](Event ev) -> std::optional<Event> {
    if (ev.tags.count("drop")) return std::nullopt;
    ev.serverName.clear();
    return ev;
  };
  auto client = Client::New(o);
  ASSERT_TRUE(client);
  Hub hub(*client);
  hub.Count("a", 1, {{"k", std::string("v")}});
  hub.Count("b", 1, {});
  EXPECT_TRUE(transport->events.empty());  // buffered until the batch is full or flushed
  hub.Distribution("c", 2.5, "millisecond", {});
  // The third metric fills the batch, but the send may happen on another thread, so this polls for
  // up to 200 times 5 ms, one second.
  for (int i = 0; i < 200 && transport->events.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lk(transport->mu);
    ASSERT_EQ(transport->events.size(), 1u);
    EXPECT_EQ(transport->events[0].metrics.size(), 3u);
    const auto& attrs = transport->events[0].metrics[0].attributes;
    // The caller's own attributes come first and the client's are appended, so the environment is
    // found at index 1.
    EXPECT_EQ(attrs.front().first, "k");
    EXPECT_EQ(std::get<std::string>(attrs[1].second), "testing");  // sentry.environment
  }

  Event kept = EventFromError(core::Error::New("x"));
  (*client)->CaptureEvent(kept);
  // Same path as the event before it, but the tag makes the hook drop it.
  Event dropped = EventFromError(core::Error::New("y"));
  dropped.tags["drop"] = "1";
  (*client)->CaptureEvent(dropped);
  {
    std::lock_guard lk(transport->mu);
    // One metric batch and the kept event; the dropped one adds nothing. The count is read without
    // waiting because CaptureEvent is expected to have called the transport by the time it
    // returns.
    ASSERT_EQ(transport->events.size(), 2u);
    EXPECT_EQ(transport->events[1].serverName, "");
    EXPECT_EQ(transport->events[1].release, "0.1.0");
    // The test sets neither a release nor an id on this event, yet it arrives with both.
    EXPECT_EQ(transport->events[1].eventID.size(), 32u);
  }

  // One metric is below the batch size of 3, so it is still in the buffer when the client closes.
  hub.Count("late", 1, {});
  (*client)->Close();
  hub.Count("after-close", 1, {});
  // Flushing a closed client reports success and sends nothing, neither the metric left before
  // closing nor the one counted after it.
  EXPECT_TRUE((*client)->Flush(std::chrono::seconds(1)));
  EXPECT_EQ(transport->events.size(), 2u);  // closing drops the buffer
}

// A bad DSN fails when the client is made, with the parser's message unchanged.
TEST(SentryClient, RefusesAMalformedDSN) {
  ClientOptions o;
  o.dsn = "https://host/5";
  auto client = Client::New(o);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "invalid DSN: empty username");
}

}  // namespace
