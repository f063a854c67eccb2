// Test helpers of the connector area: keychains (items in a map, and one
// whose calls wait until the test lets them go), a temporary folder, and
// file modes and folder listings.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/keychain.h"

namespace mcptest {

class MapKeychain : public quillmar::mcp::KeychainBackend {
 public:
  quillmar::core::Status Set(const std::string& s, const std::string& a, const std::string& t) override {
    std::lock_guard lk(mu);
    ++calls;
    if (failWith) return quillmar::core::Fail(*failWith);
    items[{s, a}] = t;
    return {};
  }
  quillmar::core::Result<std::string> Get(const std::string& s, const std::string& a) override {
    std::lock_guard lk(mu);
    ++calls;
    if (failWith) return quillmar::core::Fail(*failWith);
    auto it = items.find({s, a});
    if (it == items.end()) return quillmar::core::Fail(quillmar::mcp::ErrKeychainItemNotFound());
    return it->second;
  }
  quillmar::core::Status Delete(const std::string& s, const std::string& a) override {
    std::lock_guard lk(mu);
    ++calls;
    if (failWith) return quillmar::core::Fail(*failWith);
    if (!items.erase({s, a})) return quillmar::core::Fail(quillmar::mcp::ErrKeychainItemNotFound());
    return {};
  }
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> items;
  int calls = 0;
  std::optional<std::string> failWith;
};

// Every call blocks until Release(); then it does what the map does.
class BlockingKeychain : public MapKeychain {
 public:
  quillmar::core::Status Set(const std::string& s, const std::string& a, const std::string& t) override {
    Wait();
    return MapKeychain::Set(s, a, t);
  }
  quillmar::core::Result<std::string> Get(const std::string& s, const std::string& a) override {
    Wait();
    return MapKeychain::Get(s, a);
  }
  quillmar::core::Status Delete(const std::string& s, const std::string& a) override {
    Wait();
    return MapKeychain::Delete(s, a);
  }
  void Release() {
    std::lock_guard lk(gate);
    released = true;
    cv.notify_all();
  }
  // Calls that have started.
  int Started() {
    std::lock_guard lk(gate);
    return started;
  }
  bool WaitCompleted(int n) {
    std::unique_lock lk(gate);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return completed >= n; });
  }

 private:
  void Wait() {
    std::unique_lock lk(gate);
    ++started;
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
    ++completed;
    cv.notify_all();
  }
  std::mutex gate;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  int completed = 0;
};

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mcp-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The permission bits of a file or folder (0 when it is missing).
inline mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The names in a folder, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mcptest
