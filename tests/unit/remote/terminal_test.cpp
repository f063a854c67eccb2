#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "remote/terminal.h"

using namespace quillmar;
using namespace std::chrono_literals;
using core::Json;
using remote::Manager;

namespace {

// Every notification the manager sends, with its recipient.
struct Sent {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, Json>> got;

  remote::ClientNotifyFunc fn() {
    return [this](const std::string& to, const std::string& method, const Json& params) {
      std::lock_guard lk(mu);
      got.emplace_back(to, method, params);
      cv.notify_all();
    };
  }
  bool WaitExit(const std::string& id, std::chrono::seconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      for (auto& [to, m, p] : got)
        if (m == remote::kTerminalDidExitMethod && p["terminalId"] == id) return true;
      return false;
    });
  }
  // The output chunks one client received, in order.
  std::vector<Json> Writes(const std::string& client) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& [to, m, p] : got)
      if (to == client && m == remote::kTerminalDidWriteMethod) out.push_back(p);
    return out;
  }
};

Manager::Options Opts(Sent& sent) {
  Manager::Options o;
  o.notify = sent.fn();
  o.shell = [] { return "/bin/sh"; };
  return o;
}

remote::RemoteTerminalCreateParams Shell(std::string command) {
  remote::RemoteTerminalCreateParams p;
  p.cwd = "/";
  p.command = std::move(command);
  return p;
}

}  // namespace

TEST(Terminal, Utf8HoldBack) {
  struct Case {
    const char* name;
    std::string data;
    size_t held;
  } cases[] = {
      {"plain text", "abc", 0},
      {"a whole euro sign", "a\xE2\x82\xAC", 0},
      {"one byte of three", "a\xE2", 1},
      {"two bytes of three", "a\xE2\x82", 2},
      {"three bytes of four", "a\xF0\x9F\x98", 3},
      {"a lone lead byte", "\xE2", 1},
      {"an invalid byte counts as unfinished", "a\xFF", 1},
      {"never more than four", "a\x80\x80\x80\x80\x80", 4},
      {"nothing to hold in an empty read", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::Utf8HoldBack(c.data), c.held) << c.name;
}

// A second client that attaches in the middle of a stream takes it over:
// its backfill and its notifications continue each other with no gap and
// no repeat, and the first client gets nothing after the attach.
TEST(Terminal, AttachMovesTheOutputWithoutGapOrRepeat) {
  Sent sent;
  Manager m(Opts(sent));
  auto tab = m.Create("primary", Shell("i=0; while [ $i -lt 400 ]; do echo line$i; i=$((i+1)); "
                                       "[ $((i % 20)) = 0 ] && sleep 0.01; done"));
  ASSERT_TRUE(tab) << tab.error().text();
  // Let some output reach the first client.
  for (int i = 0; i < 500 && sent.Writes("primary").size() < 3; ++i) std::this_thread::sleep_for(5ms);
  auto before = sent.Writes("primary");
  ASSERT_FALSE(before.empty());
  const int64_t since = before.back()["seq"].get<int64_t>();
  auto res = m.Attach("remote:d/1", {{tab->id, since}});
  ASSERT_EQ(res.size(), 1u);
  ASSERT_TRUE(res[0].alive);
  ASSERT_TRUE(sent.WaitExit(tab->id));

  auto first = sent.Writes("primary");
  for (auto& w : first)
    EXPECT_LE(w["seq"].get<int64_t>(), res[0].seq) << "the first client got output after the attach";
  std::string firstText;
  for (auto& w : first) {
    if (w["seq"].get<int64_t>() > since) break;
    firstText += w["data"].get<std::string>();
  }
  std::string second = res[0].data;
  int64_t at = res[0].seq;
  for (auto& w : sent.Writes("remote:d/1")) {
    const auto data = w["data"].get<std::string>();
    EXPECT_EQ(w["seq"].get<int64_t>() - static_cast<int64_t>(data.size()), at) << "gap or repeat";
    at = w["seq"].get<int64_t>();
    second += data;
  }
  std::string want;
  for (int i = 0; i < 400; ++i) want += "line" + std::to_string(i) + "\r\n";
  EXPECT_EQ(firstText + second, want);
}

// Creates racing for the last places never start more shells than the limit.
TEST(Terminal, ConcurrentCreatesNeverPassTheLimit) {
  Sent sent;
  Manager m(Opts(sent));
  constexpr int kCallers = 24;
  std::atomic<int> ready{0}, ok{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      auto r = m.Create("primary", Shell("sleep 30"));
      if (r) {
        ++ok;
      } else {
        EXPECT_EQ(r.error().text(), "remoteterminal: too many terminals (max 8)");
        ++refused;
      }
    });
  }
  while (ready.load() < kCallers) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(refused.load(), kCallers - 8);
  EXPECT_EQ(m.List().size(), 8u);
  (void)m.Close();
}

// Killing a terminal ends its shell's whole group, reports -1 and leaves
// no process behind; Close does the same for every terminal.
TEST(Terminal, DeleteAndCloseLeaveNoShellBehind) {
  Sent sent;
  Manager m(Opts(sent));
  auto a = m.Create("primary", Shell("sleep 30"));
  auto b = m.Create("primary", Shell("sleep 30"));
  ASSERT_TRUE(a && b);
  const int pa = m.ShellPid(a->id), pb = m.ShellPid(b->id);
  ASSERT_GT(pa, 0);
  m.Delete(a->id);
  ASSERT_TRUE(sent.WaitExit(a->id));
  EXPECT_EQ(m.List().size(), 1u);
  (void)m.Close();
  EXPECT_TRUE(sent.WaitExit(b->id));
  for (int pid : {pa, pb}) EXPECT_NE(::kill(pid, 0), 0) << pid << " still exists";
  std::lock_guard lk(sent.mu);
  for (auto& [to, meth, p] : sent.got)
    if (meth == remote::kTerminalDidExitMethod) {
      EXPECT_EQ(p["exitCode"], -1);
    }
}
