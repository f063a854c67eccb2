/*
 * Tests a connector by running a brief MCP session against it: initialize, then the initialized
 * notification, then tools/list. ProbeServer picks the transport and puts one deadline over the
 * whole exchange; probeStdio talks to a child process over pipes, while probeHTTP sends each
 * message as a POST and carries the session ID from one to the next. Both match replies to
 * requests by ID, taken from a counter that concurrent probes share. A failed initialize fails the
 * probe, whereas trouble with tools/list still counts as success with no tools, because the
 * handshake has already shown that the server answers.
 */
#include "mcp/probe.h"

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "core/json.h"
#include "core/subprocess.h"
#include "mcp/auth_headers.h"
#include "net/http_client.h"

// POSIX leaves this declaration to the program; ChildEnv reads it.
extern char** environ;

namespace quillmar::mcp {

using core::Json;

namespace {

constexpr size_t kMaxLine = 1u << 20;
constexpr size_t kMaxHTTPBody = 4194304;
constexpr const char* kProtocolVersion = "2024-11-05";

// Atomic because probes may run on several threads at once.
std::atomic<int64_t> gProbeRequestID{0};

// Increments before returning, so the first ID is 1 and 0 stays free to mean "no id" in
// ProbeReply.
int64_t NextID() { return ++gProbeRequestID; }

const Json& InitializeParams() {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // be reading it.
  static const Json& p = *new Json{{"capabilities", Json::object()},
                                   {"clientInfo", {{"name", "quillmar-helper"}, {"version", "probe"}}},
                                   {"protocolVersion", kProtocolVersion}};
  return p;
}

// The method goes through Json to be quoted and escaped. dump() without an indent yields no line
// breaks, which the one-message-per-line framing of WriteLine depends on.
std::string MarshalRequest(int64_t id, const std::string& method, const Json& params) {
  // Keys in the order jsonrpc, id, method, params.
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + Json(method).dump() +
         ",\"params\":" + params.dump() + "}";
}

// ok tells an empty tool list from an unusable reply, since both return no names. One malformed
// tool rejects the whole list rather than giving a partial count.
std::vector<std::string> ToolNames(const ProbeReply& reply, bool& ok) {
  ok = false;
  std::vector<std::string> names;
  if (reply.hasError || !reply.result || !reply.result->is_object()) return names;
  auto it = reply.result->find("tools");
  // A missing or null "tools" is a valid answer meaning no tools.
  if (it == reply.result->end() || it->is_null()) {
    ok = true;
    return names;
  }
  if (!it->is_array()) return names;
  for (const auto& t : *it) {
    if (!t.is_object()) return {};
    auto n = t.find("name");
    if (n != t.end() && !n->is_null() && !n->is_string()) return {};
    // A tool without a name still takes a place as "", so toolCount matches the number of tools
    // listed.
    names.push_back(n != t.end() && n->is_string() ? n->get<std::string>() : "");
  }
  ok = true;
  return names;
}

ProbeResult Success(const std::vector<std::string>& names) {
  ProbeResult r;
  r.ok = true;
  r.toolNames = names;
  r.toolCount = static_cast<int>(names.size());
  r.checkedAt = std::chrono::system_clock::now();
  return r;
}

ProbeResult Failure(std::string text) {
  ProbeResult r;
  r.error = std::move(text);
  return r;
}

std::string InitializeError(const ProbeReply& r) {
  return "initialize error " + std::to_string(r.errorCode) + ": " + r.errorMessage;
}

// Lines of the child's output, each at most 1 MiB.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { buf_.reserve(64 * 1024); }
  // A line; "EOF" when the output ended; the reader's error otherwise.
  core::Result<std::string> Next() {
    for (;;) {
      // The search resumes at scanned_, so a long line arriving in many pieces isn't searched
      // again from its start after each read.
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // What follows the newline may already hold further complete lines, so the next search
        // must start at 0.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // Reached only when the buffer holds no newline. It also guarantees that the read below asks
      // for at least one byte, so a return of 0 can only mean end of output.
      if (buf_.size() >= kMaxLine) return core::Fail("bufio.Scanner: token too long");
      // Output that ends without a newline still yields its last line; the call after that reports
      // "EOF".
      if (eof_) {
        if (buf_.empty()) return core::Fail("EOF");
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return line;
      }
      char chunk[64 * 1024];
      ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, kMaxLine - buf_.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail("read |0: " + core::ErrnoText(errno));
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// Skips whatever isn't the awaited reply: log text that doesn't decode, notifications (id 0) and
// replies to other requests. Waiting for 7, it passes over a reply to 6. It has no time limit of
// its own; it ends when the deadline kills the child and its output closes.
core::Result<ProbeReply> ReadReplyFor(LineReader& reader, int64_t id) {
  for (;;) {
    auto line = reader.Next();
    if (!line) return core::Fail(line.error());
    auto reply = DecodeProbeReply(*line);
    if (reply && reply->id != 0 && reply->id == id) return *reply;
  }
}

bool WriteLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  size_t off = 0;
  // A pipe may accept only part of the line, so writing continues from off until all bytes are
  // out. On failure errno is left for the caller to report.
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Inherited variables that extra redefines are left out first, so a name never appears twice with
// two values. With PATH in extra, the parent's PATH is dropped and the configured one appended.
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

ProbeResult probeStdio(const core::Context& ctx, const ProbeInput& in) {
  core::Command cmd{.path = in.command,
                    .args = in.args,
                    .env = ChildEnv(in.env),
                    .stdin_ = core::Stdio::Pipe(),
                    .stdout_ = core::Stdio::Pipe(),
                    .stderr_ = core::Stdio::Null()};
  auto proc = core::Start(cmd);
  if (!proc) return Failure("start: " + proc.error().text());
  core::UniqueFd in_ = proc->TakeStdin();
  core::UniqueFd out = proc->TakeStdout();
  // The deadline kills the child's whole process group, so whatever it
  // started goes too and nothing keeps the output open.
  core::OnDoneScope killer(ctx, [&] { (void)proc->Signal(SIGKILL); });
  // Every return after a successful start goes through here, so the child is killed and reaped
  // whatever the outcome. The deadline callback is released before Wait, because a reaped process
  // ID may be reused and must not be signalled later.
  auto finish = [&](ProbeResult r) {
    in_.reset();
    killer.Release();
    (void)proc->Signal(SIGKILL);
    (void)proc->Wait();
    return r;
  };

  int64_t initID = NextID();
  if (!WriteLine(in_.get(), MarshalRequest(initID, "initialize", InitializeParams())))
    return finish(Failure("send initialize: write |1: " + core::ErrnoText(errno)));
  // One reader serves both replies: it may already have buffered bytes beyond the first, and a
  // second reader would lose them.
  LineReader reader(out.get());
  auto init = ReadReplyFor(reader, initID);
  if (!init) return finish(Failure("read initialize: " + init.error().text()));
  if (init->hasError) return finish(Failure(InitializeError(*init)));
  (void)WriteLine(in_.get(), marshalNotification("notifications/initialized", Json::object()));
  int64_t listID = NextID();
  // From here on a failed write, a closed output or an error reply gives success with zero tools.
  if (!WriteLine(in_.get(), MarshalRequest(listID, "tools/list", Json::object()))) return finish(Success({}));
  auto list = ReadReplyFor(reader, listID);
  if (!list) return finish(Success({}));
  bool ok = false;
  auto names = ToolNames(*list, ok);
  return finish(Success(ok ? names : std::vector<std::string>{}));
}

// One client shared by the HTTP probes, built on first use and never destroyed.
std::shared_ptr<net::HTTPClient> ProbeHTTPClient() {
  static std::shared_ptr<net::HTTPClient>& c = *new std::shared_ptr<net::HTTPClient>([] {
    net::HTTPClientOptions o;
    o.maxBodyBytes = 0;  // the probe keeps at most 4 MiB itself
    o.redirectPolicy = net::LimitRedirects(10);
    return net::NewHTTPClient(std::move(o));
  }());
  return c;
}

struct HTTPExchange {
  std::optional<ProbeReply> reply;
  std::string sessionID;
};

core::Result<HTTPExchange> httpMCPRequest(const core::Context& ctx, const ProbeInput& in, const std::string& sessionID,
                                          const std::string& body, int64_t id) {
  net::HTTPRequest req;
  req.method = "POST";
  req.url = in.url;
  req.body = body;
  // Replaces a header of the same name in any letter case, otherwise appends it. The order of the
  // calls below therefore sets precedence: configured headers override the defaults, so "accept"
  // replaces "Accept", and the session ID overrides both.
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& h : req.headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
        h = {name, value};
        return;
      }
    }
    req.headers.emplace_back(name, value);
  };
  set("Content-Type", "application/json");
  set("Accept", "application/json, text/event-stream");
  set("MCP-Protocol-Version", kProtocolVersion);
  for (const auto& h : buildAuthHeaders(in.headers, in.bearerToken)) set(h.name, h.value);
  if (!sessionID.empty()) set("Mcp-Session-Id", sessionID);
  std::string kept;
  req.onBody = [&kept](std::string_view piece) -> core::Status {
    // Beyond the limit the body is dropped.
    if (kept.size() < kMaxHTTPBody) kept.append(piece.substr(0, kMaxHTTPBody - kept.size()));
    return {};
  };
  auto resp = ProbeHTTPClient()->Do(ctx, req);
  if (!resp) return core::Fail(resp.error());
  HTTPExchange ex;
  // The session passed in stays in force unless the response names another.
  ex.sessionID = sessionID;
  if (auto sid = resp->Header("Mcp-Session-Id"); !sid.empty()) ex.sessionID = sid;
  if (resp->status < 200 || resp->status > 299) return core::Fail("HTTP " + std::to_string(resp->status));
  // 202 means accepted without a reply, so the body isn't decoded and reply stays empty.
  if (resp->status == 202) return ex;
  // A streamable HTTP server may answer with plain JSON or with an event stream, where the reply
  // can sit among other messages.
  if (resp->Header("Content-Type").find("text/event-stream") != std::string::npos) {
    ex.reply = parseSSEForID(kept, id);
  } else {
    ex.reply = DecodeProbeReply(kept);
  }
  return ex;
}

ProbeResult probeHTTP(const core::Context& ctx, const ProbeInput& in) {
  int64_t initID = NextID();
  auto init = httpMCPRequest(ctx, in, "", MarshalRequest(initID, "initialize", InitializeParams()), initID);
  if (!init) return Failure("connect: " + init.error().text());
  // A web server that answers 200 with an ordinary page ends up here, as does JSON holding neither
  // result nor error.
  if (!init->reply || (!init->reply->result && !init->reply->hasError))
    return Failure("not an MCP server: no initialize result");
  if (init->reply->hasError) return Failure(InitializeError(*init->reply));
  std::string session = init->sessionID;
  // The notification expects no reply, hence the ID 0. Its failure is ignored and the session
  // stays as it was.
  auto note = httpMCPRequest(ctx, in, session, marshalNotification("notifications/initialized", Json::object()), 0);
  if (note) session = note->sessionID;
  int64_t listID = NextID();
  auto list = httpMCPRequest(ctx, in, session, MarshalRequest(listID, "tools/list", Json::object()), listID);
  if (!list || !list->reply) return Success({});
  bool ok = false;
  auto names = ToolNames(*list->reply, ok);
  return Success(ok ? names : std::vector<std::string>{});
}

}  // namespace

std::string marshalNotification(const std::string& method, const Json& params) {
  return "{\"jsonrpc\":\"2.0\",\"method\":" + Json(method).dump() + ",\"params\":" + params.dump() + "}";
}

// Null members count as absent. A wrongly typed id or error rejects the message, while a wrongly
// typed code or message inside error only leaves that field at its default.
std::optional<ProbeReply> DecodeProbeReply(std::string_view text) {
  auto d = core::DecodeJsonText(text);
  const Json& j = d.value;
  if (!d.ok || !j.is_object()) return std::nullopt;
  ProbeReply r;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    r.id = it->get<int64_t>();
  }
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) r.result = *it;
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    r.hasError = true;
    if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) r.errorCode = c->get<int64_t>();
    if (auto m = it->find("message"); m != it->end() && m->is_string()) r.errorMessage = m->get<std::string>();
  }
  return r;
}

// Decodes each "data:" line by itself, without joining the lines of one event. Trimming also
// removes the "\r" of CRLF streams: "data: {...}\r" is decoded as "{...}".
std::optional<ProbeReply> parseSSEForID(std::string_view body, int64_t id) {
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.substr(0, 5) != "data:") continue;
    line.remove_prefix(5);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    auto reply = DecodeProbeReply(line);
    // Other messages in the stream, such as progress notifications, are passed over.
    if (reply && reply->id == id) return reply;
  }
  return std::nullopt;
}

ProbeResult ProbeServer(const core::Context& ctx, const ProbeInput& in) {
  auto [pctx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(30));
  ProbeResult r;
  // The command wins when an entry has both a command and a URL.
  if (!in.command.empty()) {
    r = probeStdio(pctx, in);
  } else if (!in.url.empty()) {
    r = probeHTTP(pctx, in);
  } else {
    r = Failure("server has neither command nor url");
  }
  // Ends the timeout's context once the probe is over, rather than leaving it to run out its 30
  // seconds.
  cancel();
  return r;
}

}  // namespace quillmar::mcp
