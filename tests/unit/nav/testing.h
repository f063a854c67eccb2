// Shared pieces of the navigation tests: a temporary folder, a log capture
// and the sqlite3 command-line tool.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/subprocess.h"
#include "support/capture.h"

namespace navtest {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "navtest-XXXXXX").string();
    char* p = ::mkdtemp(templ.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using LogCapture = testsupport::LogCapture;

// Runs the sqlite3 command-line tool on db with one SQL text; the output
// rows are "|"-separated, one a line.
inline std::string Sqlite3(const std::string& db, const std::string& sql) {
  quillmar::core::Command cmd{.path = "sqlite3", .args = {"-batch", "-noheader", "-list", db, sql}};
  cmd.stdout_ = quillmar::core::Stdio::Pipe();
  cmd.stderr_ = quillmar::core::Stdio::ToStdout();
  auto r = quillmar::core::Run(quillmar::core::Context::Background(), std::move(cmd));
  EXPECT_TRUE(r.err.ok()) << r.err.text() << ": " << r.out;
  return r.out;
}

}  // namespace navtest
