/*
 * Checks that telemetry events are gathered for a window of time and then written as log lines in
 * one batch. The first event of a batch starts a flush task, which waits out the window and takes
 * what has been queued by then. Most tests pass the fixture's gate as the window, so they decide
 * when it ends, and they read the result from a log sink. Two use the timed wait instead, one to
 * measure its length and one to show that shutdown interrupts it. The last test checks the JSON
 * form of the records.
 */
#include "engagement/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/tasks.h"

using namespace quillmar;
using namespace quillmar::engagement;
using namespace std::chrono_literals;

namespace {

// Captures log lines, and stands in for the 5-second window: each window
// waits until the test opens it.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink can be called from a flush task while the test reads, so the lines are guarded by
    // the mutex that the gate uses too.
    core::log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    OpenWindows(100);  // no flush task may outlive the test waiting
    {
      std::unique_lock lk(mu_);
      // Waits for tasks held in the gate to leave it, because they use the fixture's mutex and
      // counters.
      cv_.wait_for(lk, 5s, [&] { return waiting_ == 0; });
    }
    // The sink captures this fixture, so it must be gone before the fixture is destroyed.
    core::log::SetSink(nullptr);
  }

  // A counting gate: each pass uses up one opening. Openings are kept, so OpenWindows(1) lets one
  // flush through whether it comes before or after the task starts waiting. Both counters change
  // under the lock, so a test never sees a task that has left but still counts as waiting.
  std::function<void()> Window() {
    return [this] {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return opened_ > 0; });
      --opened_;
      --waiting_;
    };
  }
  void OpenWindows(int n = 1) {
    std::lock_guard lk(mu_);
    opened_ += n;
    cv_.notify_all();
  }
  bool WaitWaiting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return waiting_ == n; });
  }
  // Returns whatever has arrived, even after a timeout, so callers must check the size before they
  // index.
  std::vector<std::string> WaitLines(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  static RecordTelemetryInput Input(std::string type, std::map<std::string, core::Json> metadata = {}) {
    RecordTelemetryInput in;
    in.EventType = std::move(type);
    in.Metadata = std::move(metadata);
    return in;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int waiting_ = 0;
  int opened_ = 0;
};

TEST_F(TelemetryTest, OneWindowWritesItsEventsInOrder) {
  std::string session = "";
  // The session is captured by reference, so the test can change it between events.
  Telemetry t([&] { return session; }, Window());
  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("app_opened")));  // before initialize: no session
  // The session is read when an event is recorded, not when it is written: the first line still
  // shows an empty one although this is set before the window opens.
  session = "sess-1";
  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("file_opened", {{"count", 3}, {"kind", "swift source"}})));
  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("app_closed")));
  ASSERT_TRUE(WaitWaiting(1));   // one flush task, held in the window
  EXPECT_TRUE(Lines().empty());  // nothing before the window closes

  OpenWindows();
  auto lines = WaitLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=INFO msg=telemetry event_type=app_opened session_id=\"\" created_at="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" metadata={}\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("event_type=file_opened session_id=sess-1 "), std::string::npos) << lines[1];
  // The metadata is compact JSON, and as it contains quotes the log writes it as a quoted value
  // with each inner quote escaped.
  EXPECT_NE(lines[1].find(R"(metadata="{\"count\":3,\"kind\":\"swift source\"}")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("event_type=app_closed"), std::string::npos);
}

TEST_F(TelemetryTest, AnEventAfterTheBatchWasTakenOpensANewWindow) {
  Telemetry t([] { return std::string("s"); }, Window());
  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("first")));
  ASSERT_TRUE(WaitWaiting(1));
  OpenWindows();
  // Waiting for the line proves that the first batch has been taken; otherwise the next event
  // could still join it.
  ASSERT_EQ(WaitLines(1).size(), 1u);

  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("second")));
  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("third")));
  // The first task left the gate before its line was written, so a count of 1 here can only be the
  // task of the new batch.
  ASSERT_TRUE(WaitWaiting(1));  // held in the window
  EXPECT_EQ(Lines().size(), 1u);
  OpenWindows();
  auto lines = WaitLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("event_type=third"), std::string::npos);
}

TEST_F(TelemetryTest, AFaultInTheFlushIsRecoveredAndTheNextEventFlushesAgain) {
  TelemetryBuffer buf(Window());
  TelemetryEventInput ev;
  ev.EventType = "x";
  // The flush function is handed over with each Queue call, so this batch can fail and the next
  // one succeed on the same buffer.
  buf.Queue(ev,
            [](const core::Context&, const std::vector<TelemetryEventInput>&) { throw core::Panic("flush exploded"); });
  OpenWindows();
  auto lines = WaitLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"recovered from panic\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("flush exploded"), std::string::npos);

  std::promise<size_t> flushed;
  buf.Queue(ev, [&](const core::Context&, const std::vector<TelemetryEventInput>& batch) {
    flushed.set_value(batch.size());
  });
  OpenWindows();
  auto f = flushed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The batch holds only the new event: the one whose flush failed is not tried again.
  EXPECT_EQ(f.get(), 1u);
}

TEST_F(TelemetryTest, TheRealWindowIsFiveSeconds) {
  Telemetry t([] { return std::string("s"); });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("a")));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("b")));
  auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.RecordTelemetry(core::Context(), Input("c")));
  // The limit of 10 s is longer than the 7 s that a window restarted by the last event would take,
  // so such a mistake shows up in the timing checks and not as missing lines.
  auto lines = WaitLines(3, 10s);
  auto end = std::chrono::steady_clock::now();
  ASSERT_EQ(lines.size(), 3u);
  // The lower bound leaves 100 ms of slack below the five seconds.
  EXPECT_GE(end - start, 4900ms);
  // Counted from the first event: a window counted from the last would end
  // 5 s after it, 2 s later than this one.
  EXPECT_LT(end - last, 4900ms);
}

// Shutdown ends a flush task's wait at once: with an hour-long window it
// must still return promptly, and the waiting events are never written,
// nor are events that arrive afterwards.
TEST_F(TelemetryTest, ShutdownEndsTheWaitAndWritesNothing) {
  // Atomic because a flush would run on a task while the test reads the count.
  std::atomic<int> flushes = 0;
  TelemetryFlush flush = [&](const core::Context&, const std::vector<TelemetryEventInput>&) { ++flushes; };
  // No window function is given, so the buffer waits by itself for the hour, and this is the wait
  // that Shutdown has to end.
  TelemetryBuffer buf(nullptr, std::chrono::hours(1));
  TelemetryEventInput ev;
  ev.EventType = "x";
  buf.Queue(ev, flush);
  buf.Queue(ev, flush);

  // A detached thread on a copy of the buffer (which shares its state), so
  // that a shutdown stuck in the window fails the test instead of hanging it.
  auto done = std::make_shared<std::promise<void>>();
  // The future is taken before the thread starts. The thread shares ownership of the promise, so
  // it stays valid even if this test has already failed and returned.
  auto finished = done->get_future();
  std::thread([b = buf, done]() mutable {
    b.Shutdown();
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << "shutdown held up by the flush window";
  buf.Queue(ev, flush);  // after shutdown: dropped
  buf.Shutdown();        // a second call returns too
  // Gives a flush that was started by mistake time to show itself before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(flushes.load(), 0);
  EXPECT_TRUE(Lines().empty());
}

TEST(TelemetryRecords, DecodeAndEncode) {
  RecordTelemetryInput in;
  ASSERT_TRUE(core::FromJson(core::Json::parse(R"({"event_type":"open","metadata":{"n":1,"tags":["a"]}})"), in));
  EXPECT_EQ(in.EventType, "open");
  EXPECT_EQ(in.Metadata.at("tags"), core::Json::parse(R"(["a"])"));
  RecordTelemetryInput bare;
  // Missing metadata decodes to an empty map, while metadata of the wrong type, such as the list
  // below, is refused.
  ASSERT_TRUE(core::FromJson(core::Json::parse(R"({"event_type":"open"})"), bare));
  EXPECT_TRUE(bare.Metadata.empty());
  RecordTelemetryInput wrong;
  EXPECT_FALSE(core::FromJson(core::Json::parse(R"({"event_type":"open","metadata":[1]})"), wrong));

  EXPECT_EQ(core::ToJson(RecordTelemetryOutput{}).dump(), "{}");
  core::SchemaRegistry reg;
  core::SchemaOf<RecordTelemetryInput>(reg);
  auto schema = reg.components()["RecordTelemetryInput"];
  // Agrees with the decoder: metadata may be left out, the event type may not.
  EXPECT_EQ(schema["required"], core::Json::parse(R"(["event_type"])"));

  TelemetryEventInput ev;
  ev.EventType = "open";
  ev.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The session and the metadata were left unset and do not appear at all, and the time is written
  // in UTC with whole seconds.
  EXPECT_EQ(core::ToJson(ev).dump(), R"({"event_type":"open","created_at":"2023-11-14T22:13:20Z"})");
}

}  // namespace
