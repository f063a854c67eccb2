// Running git: a captured run (runGit) for commands with small outputs, a
// line-by-line stream (streamGitLines, gitOutputStream) for outputs that grow
// with the size of a change, the bounded stderr capture, the bounded line
// reader and the text-file line counter. Every command runs with the
// helper's environment of the moment and "GIT_OPTIONAL_LOCKS=0" last, so
// that commands that only read never take git's optional index lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/subprocess.h"

namespace quillmar::workspace::git {

// "git is not installed": one value for the process, returned (not wrapped)
// whenever no git is found on the search path.
const core::Error& errGitNotInstalled();

// Standard output kept whole by runGit: room for the porcelain status of a
// very large tree, and still a bound.
inline constexpr size_t kRunGitOutputLimit = size_t{512} << 20;

// How a git command is run.
struct GitCommand {
  std::string dir;
  std::vector<std::string> args;
  // Adds "GIT_LITERAL_PATHSPECS=1" after "GIT_OPTIONAL_LOCKS=0": file names
  // a client sends are taken as names, never as pathspec magic (":/",
  // ":!name", ":(glob)*").
  bool literalPathspecs = false;
};

// The environment of a git child: the helper's own, with the variables set
// here last (earlier entries of the same names are dropped, so these win).
std::vector<std::string> gitEnvironment(bool literalPathspecs);

// "git %s: %s" with the arguments joined by blanks and detail.
core::Error gitCommandError(const std::vector<std::string>& args, std::string_view detail);

// Keeps the first 32 KiB written to it and drops the rest without error.
class limitedBuffer {
 public:
  static constexpr size_t kCap = 32768;
  // Reports the whole input as written.
  size_t Write(std::string_view data);
  // The kept bytes, trimmed of leading and trailing white space.
  std::string String() const;
  const std::string& Bytes() const { return buf_; }

 private:
  std::string buf_;
};

struct GitRunResult {
  std::string out;
  std::string errOut;  // standard error, trimmed of white space
  int exitCode = 0;    // -1 when killed, never started or git is missing
  core::Error err;
};

// Runs git and captures standard output whole (up to outputLimit; one byte
// more kills git and fails the run) and standard error whole. Errors:
// errGitNotInstalled itself, or "git %s: %s" with git's trimmed standard
// error or, when that is empty, the failure's own text.
GitRunResult runGit(const core::Context& ctx, const GitCommand& cmd, size_t outputLimit = kRunGitOutputLimit);

// runGit, with exit code 1 (git's "differences found") counted as success,
// unless git printed an error and nothing on standard output: a run that
// could not compare ("Could not access") is a failure, never an empty diff.
core::Result<std::string> gitOutputAllowExit1(const core::Context& ctx, const GitCommand& cmd);

// Whether err is, or wraps, errGitNotInstalled.
bool isGitMissingError(const core::Error& err);

// ---------------------------------------------------------------- work trees held alone

// Runs fn while the work tree topLevel (an absolute path without a trailing
// "/") is held for it alone: every git command of the helper's own that
// starts in that tree meanwhile, on another thread, waits until fn returns
// (or its context ends). fn's own git commands run as usual. Waits at most
// waitForQuiet for a moment when none of the helper's own git commands runs
// in that tree and no other holder has it; false, without running fn, when
// none came.
bool withWorkTreeAlone(const std::string& topLevel, const std::function<void()>& fn,
                       std::chrono::milliseconds waitForQuiet = std::chrono::milliseconds(0));

// ---------------------------------------------------------------- reading

// Bytes from somewhere: Read returns 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A source over a text held in memory (tests and fixtures).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string text, size_t maxRead = SIZE_MAX) : text_(std::move(text)), maxRead_(maxRead) {}
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t maxRead_;
};

// A read buffer of a fixed size over a source.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& src, size_t size = 65536) : src_(src), buf_(size) {}

  // The unread bytes, filling the buffer when it is empty; an empty view at
  // the end of the input.
  core::Result<std::string_view> Peek();
  void Consume(size_t n) { pos_ += n; }

 private:
  ByteSource& src_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

struct BoundedLine {
  std::string line;  // with its "\n" when it had one; the marker when truncated
  bool truncated = false;
  size_t total = 0;  // bytes of the line, its "\n" included
  bool eof = false;  // the input ended (line is what was left, maybe empty)
  core::Error err;   // a read error; line is empty then
};

// Reads one line, however long, keeping at most cap bytes of it. A line
// longer than cap comes back as "%c[line omitted: %d bytes]\n" with its
// first byte (a blank when nothing was kept) and its whole length. end is
// the byte that ends a line ("\n", or NUL for git's -z records).
BoundedLine readBoundedLine(BufferedReader& r, size_t cap, char end = '\n');

// A running git whose standard output is read as it comes. Standard error
// is drained beside it (both pipes polled) into a limitedBuffer, so git
// never stalls on a full error pipe. The whole process group is killed when
// the context ends; reads then fail with the context's error.
class gitOutputStream : public ByteSource {
 public:
  // Fails with errGitNotInstalled when no git is found, else with the start
  // failure.
  static core::Result<std::unique_ptr<gitOutputStream>> Start(const core::Context& ctx, const GitCommand& cmd);
  ~gitOutputStream() override;

  core::Result<size_t> Read(char* buf, size_t n) override;
  // Kills git (after a failure of the reader).
  void Kill();
  // Drains standard error, waits for git and returns how it ended: ok for
  // exit status 0, else "git %s: %s" with the captured standard error. exit
  // code of the ending is in ExitCode().
  core::Status Finish();
  int ExitCode() const { return exitCode_; }
  const limitedBuffer& Stderr() const { return stderr_; }

 private:
  gitOutputStream(const core::Context& ctx, std::vector<std::string> args, core::Process p);
  // Polls the pipes once; false when the context ended.
  bool PollOnce(bool wantStdout, bool* stdoutReady);

  core::Context ctx_;
  std::vector<std::string> args_;
  core::Process proc_;
  core::UniqueFd out_;
  core::UniqueFd err_;
  core::UniqueFd wake_;
  std::optional<core::OnDoneScope> watch_;
  limitedBuffer stderr_;
  int exitCode_ = -1;
  bool finished_ = false;
  // Counts git in its work tree until it is reaped.
  std::shared_ptr<void> counted_;
};

// Runs git and hands every non-empty output line (without its "\n" and one
// "\r") to handler, reading lines of at most 1 MiB. A handler error kills
// git and is returned.
using LineHandler = std::function<core::Status(std::string_view line)>;
core::Status streamGitLines(const core::Context& ctx, const GitCommand& cmd, const LineHandler& handler);

// Runs git with NUL-terminated output (its -z form) and hands every record,
// without its NUL and exactly as git wrote it, to handler; empty records
// included, since a -z rename has an empty field. Records are at most
// 1 MiB (a path is far shorter); a longer one fails the run. A handler error
// kills git and is returned.
core::Status streamGitRecords(const core::Context& ctx, const GitCommand& cmd, const LineHandler& handler);

struct LineCount {
  int64_t lines = 0;
  bool binary = false;  // a block held a NUL byte
};

// Counts the lines of a regular file (a last line without "\n" counts),
// reading 64 KiB blocks and checking ctx before each.
core::Result<LineCount> countTextFileLines(const core::Context& ctx, const std::string& path);

// Joins a directory and a relative path with one "/".
std::string joinPath(const std::string& dir, const std::string& rel);
// Text trimmed of ASCII white space at both ends.
std::string_view trimSpace(std::string_view s);
// Splits on every sep.
std::vector<std::string_view> splitAll(std::string_view s, char sep);
// Splits on sep into at most n fields (the last keeps the rest).
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n);
// A decimal integer made of digits only, with an optional leading "-";
// none when it is not one or does not fit in 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s);

}  // namespace quillmar::workspace::git
