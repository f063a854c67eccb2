/*
 * Turns what an agent child writes on its output streams into log lines, errors and notifications,
 * and signals the child together with its descendants. ScanStderr cuts its stream into lines and
 * hands each to the log, to ClassifyRuntimeStderr and to a LineTail, whose text InitializeError
 * can append when the handshake fails. ScanAuthUpdateLine takes one line per call and keeps
 * nothing between calls. SignalProcessTree works from a fresh process listing and gathers its
 * targets before it sends a signal. The one lock here is LineTail's, which lets one thread add
 * lines while another reads them.
 */
#include "agents/process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include "core/log.h"
#include "core/record.h"
#include "core/subprocess.h"

namespace quillmar::agents {

using core::Error;
using core::Fail;

namespace {
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

void LineTail::Add(std::string line) {
  if (limit_ <= 0) return;
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
  // Drops from the front so that the newest lines stay: with a limit of 20, the 21st line pushes
  // out the first. The return for limit_ <= 0 above keeps a negative limit from becoming a huge
  // size_t here.
  if (lines_.size() > static_cast<size_t>(limit_)) lines_.erase(lines_.begin(), lines_.end() - limit_);
}

std::string LineTail::String() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += "\n";
    out += lines_[i];
  }
  return std::string(TrimSpace(out));
}

QUILLMAR_SENTINEL(ErrInitializeHandshake, "acpproxy: initialize handshake failed")
QUILLMAR_SENTINEL(ErrMCPConnectorCredentials,
                  "MCP connector credentials were rejected; reconnect the connector in Settings, then retry")

Error InitializeError(const Error& failure, const std::string& tail) {
  std::string text = "acpproxy: initialize: " + failure.text();
  std::string_view t = TrimSpace(tail);
  if (!t.empty()) text += "; subprocess stderr:\n" + std::string(t);
  // Joins both errors so that a caller can match either the cause or the handshake sentinel,
  // whatever the text says.
  return Error::WrapWithText(Error::Join({failure, ErrInitializeHandshake()}), text);
}

Error ClassifyRuntimeStderr(std::string_view line) {
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The markers are in lower case because they are compared with the lowered copy. One missing
  // marker is enough to return no error, so a worker that quit for another reason is not reported
  // as a credential problem.
  for (const char* marker : {"rmcp::transport::worker", "worker quit with fatal:", "authrequired(authrequirederror",
                             "www_authenticate_header"})
    if (lower.find(marker) == std::string::npos) return {};
  return ErrMCPConnectorCredentials();
}

void ScanStderr(const std::string& serverName, int fd, LineTail* tail,
                const std::function<void(const Error&)>& onRuntime) {
  // Holds the bytes not yet delivered, so a line split over several reads is put together before
  // it is handled.
  std::string buf;
  char chunk[16384];
  bool failed = false;
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    core::log::Info("acpproxy: subprocess stderr", {{"server", serverName}, {"line", line}});
    if (onRuntime)
      if (auto e = ClassifyRuntimeStderr(line)) onRuntime(e);
    if (tail) tail->Add(std::move(line));
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read is not the end of the stream; the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!failed)
        core::log::Info("acpproxy: subprocess stderr scanner error",
                        {{"server", serverName}, {"error", Error::Errno("read", "|0", errno)}});
      return;
    }
    if (n == 0) break;
    if (failed) continue;  // draining after an over-long line
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      // A line over the limit is refused even when its LF has arrived. Breaking with start at its
      // first byte leaves more than kMaxStderrLine bytes in buf, so the size check below ends the
      // scan. A line of exactly 1,048,576 bytes is still delivered.
      if (nl - start > kMaxStderrLine) break;
      deliver(buf.substr(start, nl - start));
      start = nl + 1;
    }
    // Removes the delivered lines in one step after the loop, which avoids shifting the buffer for
    // each line.
    buf.erase(0, start);
    if (buf.size() > kMaxStderrLine) {
      failed = true;
      buf.clear();
      buf.shrink_to_fit();
      core::log::Info("acpproxy: subprocess stderr scanner error",
                      {{"server", serverName}, {"error", "bufio.Scanner: token too long"}});
    }
  }
  // The stream ended without a final LF, so the rest counts as a line. After an over-long line
  // there is nothing left to deliver.
  if (!failed && !buf.empty()) deliver(std::move(buf));
}

void ScanAuthUpdateLine(const std::string& serverName, std::string_view line, const NotifyFn& notify) {
  static constexpr std::string_view kMethod = "authenticate/update";
  // A cheap substring test that spares most output the JSON parse. It proves nothing about the
  // method, since the words may stand inside another message's text, so the decoded "method" is
  // compared below.
  if (line.find(kMethod) == std::string_view::npos) return;
  line = TrimSpace(line);
  if (line.empty()) return;
  auto decoded = core::ParseJson(line);
  if (!decoded || !decoded->is_object()) return;
  const core::Json& msg = *decoded;
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string() || m->get<std::string>() != kMethod) return;
  // A message with an id is a request or a response and is not forwarded; an id of null counts as
  // no id.
  if (auto id = msg.find("id"); id != msg.end() && !id->is_null()) return;
  if (!notify) return;
  core::Json params = core::Json::object();
  if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
    if (!p->is_object()) return;
    params = *p;
  }
  core::log::Info("acpproxy: forwarding auth update", {{"server", serverName}, {"params", core::DumpJson(params)}});
  // Uses the background context because the notification belongs to no request whose end should
  // cancel it.
  notify(core::Context::Background(), std::string(kMethod), params);
}

std::vector<std::pair<pid_t, pid_t>> ParseProcessList(std::string_view out) {
  std::vector<std::pair<pid_t, pid_t>> list;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? out.size() : nl + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() != 2) continue;
    long long v[2];
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      auto [p, ec] = std::from_chars(fields[k].data(), fields[k].data() + fields[k].size(), v[k]);
      // Both fields must be numbers to their last character: for "12x" from_chars reads 12 but
      // stops at the x, so the line is skipped.
      if (ec != std::errc() || p != fields[k].data() + fields[k].size()) ok = false;
    }
    if (ok) list.emplace_back(static_cast<pid_t>(v[0]), static_cast<pid_t>(v[1]));
  }
  return list;
}

std::vector<pid_t> DescendantsFrom(const std::vector<std::pair<pid_t, pid_t>>& list, pid_t pid) {
  // Indexes the listing by parent, then walks down from pid. With the pairs (2,1), (3,1) and
  // (4,2), pid 1 yields 2, 3 and 4 in some order, and pid 2 yields only 4. The pid itself is not
  // part of the result.
  std::map<pid_t, std::vector<pid_t>> children;
  for (auto [p, parent] : list) children[parent].push_back(p);
  std::vector<pid_t> out;
  std::set<pid_t> seen;
  std::vector<pid_t> stack;
  if (auto it = children.find(pid); it != children.end()) stack = it->second;
  while (!stack.empty()) {
    pid_t p = stack.back();
    stack.pop_back();
    // A listing is one snapshot, so it holds no cycles; the check keeps a
    // malformed one from looping.
    if (p == pid || !seen.insert(p).second) continue;
    out.push_back(p);
    if (auto it = children.find(p); it != children.end())
      for (pid_t c : it->second) stack.push_back(c);
  }
  return out;
}

std::vector<pid_t> DescendantPIDs(pid_t pid) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  auto out = core::Output(ctx, core::Command{.path = "ps", .args = {"-ax", "-o", "pid=", "-o", "ppid="}});
  cancel();
  // Without a listing, SignalProcessTree still reaches pid itself and its process group.
  if (!out) return {};
  return DescendantsFrom(ParseProcessList(*out), pid);
}

core::Status SignalProcessTree(pid_t pid, int sig) {
  // kill gives zero and negative pids a wider meaning, such as the caller's own group for 0, so
  // they must not get through.
  if (pid <= 0) return {};
  std::vector<pid_t> targets{pid};
  // The descendants are listed before the first signal: once a parent dies its children get
  // another parent and could no longer be found from pid.
  for (pid_t d : DescendantPIDs(pid)) targets.push_back(d);
  // Never the helper itself or its own group, whatever a descendant did
  // with its group.
  const pid_t self = ::getpid();
  const pid_t ownGroup = ::getpgrp();
  targets.erase(std::remove(targets.begin(), targets.end(), self), targets.end());
  std::vector<pid_t> groups;
  for (pid_t t : targets) {
    pid_t g = ::getpgid(t);
    // Skips a process that is already gone, for which getpgid returns -1, and lists each group
    // once. A descendant in the helper's own group is still signalled by its pid below.
    if (g > 0 && g != ownGroup && std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  Error last;
  for (pid_t g : groups)
    if (::kill(-g, sig) != 0 && errno != ESRCH) last = Error::Errno("kill", "", errno);
  for (pid_t t : targets)
    if (::kill(t, sig) != 0 && errno != ESRCH) last = Error::Errno("kill", "", errno);
  if (last) return Fail(last);
  return {};
}

}  // namespace quillmar::agents
