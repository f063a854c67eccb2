/*
 * Answers what an agent asks over its ACP connection. Requests enter at HandleRequest or
 * HandleRequestAsync and notifications at HandleNotification; names beginning with an underscore
 * share HandleExtensionMethod, apart from the elicitation that waits for the user. Streamed
 * updates are passed to the notification queue, and questions for the user go to the approvals
 * store with a reply callback, so no thread is held while the answer is pending. File reads take
 * the editor's text first and the disk second, and both cut line ranges with the same LineRange.
 * The mutex covers the agent server name and the live status hook, which can be replaced while
 * requests run.
 */
#include "agents/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/log.h"
#include "core/random.h"
#include "core/regular_file.h"

namespace quillmar::agents {

using core::Error;
using core::Fail;

namespace {

// A missing key, a value of another type and params that are no object all give "", so callers
// test for emptiness and can't tell these cases apart.
std::string StringField(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives nothing for a missing or non-numeric value, which callers treat as "not asked for". A
// fraction is cut toward zero, so 2.9 becomes 2.
std::optional<int64_t> IntField(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  // Out-of-range numbers are held at a bound far beyond any file's lines.
  constexpr int64_t kBound = int64_t(1) << 53;
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Both tests are negated so that a NaN, for which every comparison is false, ends at the lower
    // bound and never reaches the cast, which is undefined for values outside int64_t.
    if (!(d > -static_cast<double>(kBound))) return -kBound;
    if (!(d < static_cast<double>(kBound))) return kBound;
    return static_cast<int64_t>(d);
  }
  // The minimum is taken while the value is still unsigned; casting first would turn a number
  // above the int64_t maximum negative, and a huge line would then read as "from the start".
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kBound));
  return std::clamp<int64_t>(it->get<int64_t>(), -kBound, kBound);
}

std::string NewUUID() {
  unsigned char b[16] = {};
  (void)core::RandomBytes(b, sizeof b);
  // These two bytes carry the version and variant of a random (version 4) UUID: 0xab in byte 6
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf. The other bits stay as drawn.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string TooLargeResponse(const std::string& path, size_t n) {
  return "read_text_file response is too large: " + path + " would return " + std::to_string(n) + " bytes, max is " +
         std::to_string(kMaxReadTextFileBytes) + " bytes";
}

// Keeps the lines a ranged read asks for while the text streams by, so a
// long file is never held whole.
class LineRange {
 public:
  LineRange(std::string path, std::optional<int64_t> line, std::optional<int64_t> limit) : path_(std::move(path)) {
    if (line && *line > 0) {
      line_ = *line;
      start_ = *line - 1;
    }
    if (limit && *limit > 0)
      end_ =
          *limit > std::numeric_limits<int64_t>::max() - start_ ? std::numeric_limits<int64_t>::max() : start_ + *limit;
  }
  // False once nothing more is needed (range complete or a failure).
  bool Feed(std::string_view data) {
    while (!data.empty() && !Done()) {
      const void* hit = std::memchr(data.data(), '\n', data.size());
      size_t seg = hit ? static_cast<size_t>(static_cast<const char*>(hit) - data.data()) : data.size();
      if (InRange(index_)) content_.append(data.data(), seg);
      // Only the kept text counts toward the maximum, so a small range out of a very large file
      // can still be answered.
      if (content_.size() > static_cast<size_t>(kMaxReadTextFileBytes)) {
        err_ = Error::New(TooLargeResponse(path_, content_.size()));
        return false;
      }
      // The rest of the piece is an unfinished line; index_ stays put so that the next piece
      // continues it.
      if (!hit) break;
      ++index_;
      // A newline is added only between two kept lines, once the next one is known to be in range.
      // The answer "b\nc" therefore has no newline after its last line, unless the range goes on
      // to the empty line after a final newline.
      if (InRange(index_) && index_ > start_) content_ += '\n';
      data.remove_prefix(seg + 1);
    }
    return !Done();
  }
  core::Result<std::string> Finish() {
    if (err_) return Fail(err_);
    int64_t lines = index_ + 1;
    if (line_ > 0 && lines < line_ && !(end_ && index_ >= *end_))
      return Fail("line is out of range (" + std::to_string(line_) + " > " + std::to_string(lines) + ")");
    return std::move(content_);
  }

 private:
  bool InRange(int64_t i) const { return i >= start_ && (!end_ || i < *end_); }
  bool Done() const { return static_cast<bool>(err_) || (end_ && index_ >= *end_); }

  // The path is used only in the error text.
  std::string path_;
  int64_t line_ = 0;
  int64_t start_ = 0;
  std::optional<int64_t> end_;
  // The 0-based number of the line being read, which equals the newlines passed so far.
  int64_t index_ = 0;
  std::string content_;
  Error err_;
};

std::string TooLargeWithoutRange(const std::string& path, int64_t size) {
  return "file is too large to read without a line range: " + path + " is " + std::to_string(size) + " bytes, max is " +
         std::to_string(kMaxReadTextFileBytes) + " bytes";
}

// Reads a regular file from disk without ever blocking on a FIFO or a
// device or holding more than the answer.
core::Result<std::string> ReadDiskFile(const std::string& path, std::optional<int64_t> line,
                                       std::optional<int64_t> limit) {
  auto file = core::OpenRegularFile(path);
  if (!file) {
    // Passed on without the "read" context that other failures to open get.
    if (file.error().Is(core::ErrNotRegularFile())) return Fail(file.error());
    return Fail(Error::Wrap(file.error(), "read " + path));
  }
  // Any line or limit, even 0, takes the ranged way below, where the maximum applies to the text
  // kept and not to the size of the file.
  if (!line && !limit) {
    if (file->size > kMaxReadTextFileBytes) return Fail(TooLargeWithoutRange(path, file->size));
    // The size may be 0 (procfs) or the file may have grown since.
    auto whole = core::ReadAtMost(*file, path, static_cast<size_t>(kMaxReadTextFileBytes));
    if (!whole) return Fail(Error::Wrap(whole.error(), "read " + path));
    if (whole->size() > static_cast<size_t>(kMaxReadTextFileBytes))
      return Fail(TooLargeWithoutRange(path, static_cast<int64_t>(whole->size())));
    return whole;
  }
  LineRange range(path, line, limit);
  // A range that grows too large is recorded inside the LineRange and comes out of Finish; s
  // carries only what ReadPieces reports.
  auto s = core::ReadPieces(*file, path, [&range](std::string_view piece) { return range.Feed(piece); });
  if (!s) return Fail(Error::Wrap(s.error(), "read " + path));
  return range.Finish();
}

// Creates dir and its missing ancestors with mode; an existing folder is fine.
core::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Errno("mkdir", dir, ENOTDIR));
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // The root is its own parent, which ends the recursion. With only /a present, a call for /a/b/c
  // makes /a/b first and /a/b/c on the way back.
  if (!parent.empty() && parent != dir)
    if (auto s = MkdirAll(parent, mode); !s) return s;
  // EEXIST counts as success because another process may have made the folder since the stat
  // above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::Errno("mkdir", dir, errno));
  return {};
}

}  // namespace

core::Result<std::string> SelectLines(const std::string& path, std::string_view text, std::optional<int64_t> line,
                                      std::optional<int64_t> limit) {
  LineRange range(path, line, limit);
  range.Feed(text);
  return range.Finish();
}

// The two unnamed parameters, uuid and session id, take no part in the decision.
bool ValidClaudeSDKMessage(const std::string& type, const std::string& suggestion, const std::string&,
                           const std::string&, const core::RawJson& value) {
  auto blank = [](const std::string& s) {
    // The unsigned char matters: isspace is undefined for the negative values a plain char can
    // take on UTF-8 bytes.
    for (unsigned char c : s)
      if (!std::isspace(c)) return false;
    return true;
  };
  if (type == "prompt_suggestion") return !blank(suggestion);
  if (type != "active_goal") return false;
  // An absent value and an explicit null differ here: absent is refused, null is a valid
  // "active_goal".
  if (value.IsEmpty()) return false;
  if (value.IsNull()) return true;
  const Json& v = value.value();
  if (!v.is_object()) return false;
  auto cond = v.find("condition");
  if (cond == v.end() || !cond->is_string() || blank(cond->get<std::string>())) return false;
  for (const char* key : {"iterations", "set_at", "tokens_at_start"}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number() || it->get<double>() < 0) return false;
  }
  // The loop has already proved that the key exists, which the const operator[] needs. Only
  // iterations must be a whole number; 1.5 passes for the other two counters but not here.
  if (!v["iterations"].is_number_integer()) return false;
  return true;
}

// A message without a type arrives here as "" and so gets 3.
int ShowMessageType(const std::string& type) {
  if (type == "error") return 1;
  if (type == "warning") return 2;
  return 3;
}

ACPClient::ACPClient(std::string agentServer, Hooks hooks)
    : hooks_(std::move(hooks)), agentServer_(std::move(agentServer)) {}

void ACPClient::SetAgentServer(const std::string& name) {
  std::lock_guard lk(mu_);
  agentServer_ = name;
}

void ACPClient::SetLiveStatus(LiveStatusFn fn) {
  std::lock_guard lk(mu_);
  hooks_.liveStatus = std::move(fn);
}

std::string ACPClient::AgentServer() const {
  std::lock_guard lk(mu_);
  return agentServer_;
}

std::shared_ptr<void> ACPClient::MarkWaiting(const core::Context& ctx, const std::string& sessionId, const char* what) {
  // The hook and the name are copied under the lock and called outside it, so a hook may call back
  // into this client without deadlock, and the clearing later uses the same server name even if
  // SetAgentServer has run meanwhile.
  LiveStatusFn live;
  std::string server;
  {
    std::lock_guard lk(mu_);
    live = hooks_.liveStatus;
    server = agentServer_;
  }
  if (sessionId.empty() || !live) return nullptr;
  std::string kind = what;
  if (auto s = live(ctx, server, sessionId, {.Working = std::nullopt, .WaitingForUser = true, .Unread = false}); !s)
    core::log::Debug("acpproxy: failed to mark " + kind + " pending",
                     {{"server", server}, {"session_id", sessionId}, {"error", s.error()}});
  // A shared_ptr built from null with a deleter still runs that deleter when its last copy goes,
  // so the guard works although it tests as false. The clearing uses the background context
  // because the request's own may have ended by then.
  return std::shared_ptr<void>(nullptr, [live, server, sessionId, kind](void*) {
    if (auto s = live(core::Context::Background(), server, sessionId, {.WaitingForUser = false}); !s)
      core::log::Debug("acpproxy: failed to clear " + kind + " pending",
                       {{"server", server}, {"session_id", sessionId}, {"error", s.error()}});
  });
}

// HandleRequest and HandleRequestAsync call each other for the methods they don't serve
// themselves. The three names here must match the ones HandleRequestAsync dispatches, or a request
// would bounce between the two without end.
bool ACPClient::WaitsForAnswer(const std::string& method) const {
  return method == "session/request_permission" || method == "elicitation/create" || method == "_quillmar/elicitation";
}

core::Result<Json> ACPClient::HandleRequest(const core::Context& ctx, const std::string& method, const Json& params) {
  if (WaitsForAnswer(method))
    return AwaitDone<Json>([&](Reply reply) { HandleRequestAsync(ctx, method, params, std::move(reply)); });
  if (method == "fs/read_text_file") return ReadTextFile(ctx, params);
  if (method == "fs/write_text_file") return WriteTextFile(ctx, params);
  if (method == "terminal/create") {
    // Nothing is started: each call gets the same id, and the other terminal answers don't look at
    // it.
    core::log::Debug("acpproxy: CreateTerminal (stub)");
    return Json{{"terminalId", "term-stub-1"}};
  }
  if (method == "terminal/output") return Json{{"output", ""}, {"truncated", false}};
  if (method == "terminal/kill" || method == "terminal/release" || method == "terminal/wait_for_exit")
    return Json::object();
  if (!method.empty() && method[0] == '_') return HandleExtensionMethod(ctx, method, params);
  return Fail(ErrMethodNotFound());
}

void ACPClient::HandleRequestAsync(const core::Context& ctx, const std::string& method, const Json& params,
                                   Reply reply) {
  if (method == "session/request_permission") return RequestPermissionAsync(ctx, params, std::move(reply));
  if (method == "elicitation/create") return CreateElicitationAsync(ctx, params, std::move(reply));
  if (method == "_quillmar/elicitation") return QuillmarElicitationAsync(ctx, params, std::move(reply));
  reply(HandleRequest(ctx, method, params));
}

bool ACPClient::HandleSessionUpdateLine(const core::Context&, const SessionUpdateLine& update, size_t lineBytes) {
  // Without a queue this is false too, as when the queue needs the update decoded.
  return hooks_.queue && hooks_.queue->EnqueueSessionUpdateLine(update, lineBytes);
}

void ACPClient::HandleNotification(const core::Context& ctx, const std::string& method, const Json& params,
                                   size_t lineBytes) {
  if (method == "session/update") {
    if (hooks_.queue) hooks_.queue->Enqueue(method, params, QueueRoute::SessionUpdate, lineBytes);
    return;
  }
  if (method == "elicitation/complete") {
    CompleteElicitation(params);
    return;
  }
  // Extension notifications share the extension handlers; an unserved one
  // is dropped. One that waits for the user is started and left to wait:
  // the reader goes on, and nobody waits for its answer.
  if (method.empty() || method[0] != '_') return;
  // Of the waiting methods only "_quillmar/elicitation" can get here, as the other two have no
  // leading underscore.
  if (WaitsForAnswer(method)) return HandleRequestAsync(ctx, method, params, [](core::Result<Json>) {});
  (void)HandleExtensionMethod(ctx, method, params, lineBytes);
}

void ACPClient::WaitForRoom(const core::Context& ctx) {
  if (hooks_.queue) hooks_.queue->WaitForRoom(ctx);
}

core::Result<Json> ACPClient::ReadTextFile(const core::Context& ctx, const Json& params) {
  std::string path = StringField(params, "path");
  if (path.empty() || path[0] != '/') return Fail("path must be absolute: " + path);
  auto line = IntField(params, "line");
  auto limit = IntField(params, "limit");
  // Open editor text wins over the disk, so the agent sees edits that are not saved yet.
  std::optional<std::string> open = hooks_.editorText ? hooks_.editorText(ctx, path) : std::nullopt;
  core::Result<std::string> content;
  if (open) {
    if (!line && !limit && open->size() > static_cast<size_t>(kMaxReadTextFileBytes))
      return Fail(TooLargeWithoutRange(path, static_cast<int64_t>(open->size())));
    content = (line || limit) ? SelectLines(path, *open, line, limit) : core::Result<std::string>(std::move(*open));
  } else {
    content = ReadDiskFile(path, line, limit);
  }
  if (!content) return Fail(content.error());
  return Json{{"content", std::move(*content)}};
}

core::Result<Json> ACPClient::WriteTextFile(const core::Context&, const Json& params) {
  std::string path = StringField(params, "path");
  if (path.empty() || path[0] != '/') return Fail("path must be absolute: " + path);
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The folders come first because O_CREAT makes only the file itself.
  if (auto s = MkdirAll(dir, 0755); !s) return Fail(Error::Wrap(s.error(), "mkdir " + dir));
  std::string content = StringField(params, "content");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Wrap(Error::Errno("open", path, errno), "write " + path));
  core::UniqueFd owned(fd);
  std::string_view rest = content;
  // One write may take only part of the data, so the loop drops what was written and goes on; an
  // interrupted call is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Wrap(Error::Errno("write", path, errno), "write " + path));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Json::object();
}

void ACPClient::RequestPermissionAsync(const core::Context& ctx, const Json& params, Reply reply) {
  auto waiting = MarkWaiting(ctx, StringField(params, "sessionId"), "permission");
  // With nobody to ask, the agent gets a regular "cancelled" outcome rather than an error. The
  // guard goes on return, which clears the waiting mark at once.
  if (!hooks_.approvals) return reply(Json{{"outcome", {{"outcome", "cancelled"}}}});
  // The conversation shows as waiting until the answer has been handed on.
  hooks_.approvals->RequestPermissionAsync(
      ctx, AgentServer(), params, [reply = std::move(reply), waiting](core::Result<Json> r) { reply(std::move(r)); });
}

void ACPClient::RequestElicitationAsync(const core::Context& ctx, ElicitationRequest request, ElicitationReply reply) {
  // Must come before MarkWaiting, which marks nothing for an empty session id.
  if (request.sessionId.empty() && hooks_.activeSession) request.sessionId = hooks_.activeSession();
  auto waiting = MarkWaiting(ctx, request.sessionId, "elicitation");
  if (!hooks_.approvals) return reply(Fail("acpproxy: approval store not configured for elicitation"));
  hooks_.approvals->RequestElicitationAsync(
      ctx, AgentServer(), request,
      [reply = std::move(reply), waiting](core::Result<ApprovalStore::ElicitationAnswer> answer) {
        if (!answer) return reply(Fail(Error::Wrap(answer.error(), "acpproxy: elicitation request failed")));
        reply(ElicitationResult{answer->action, answer->content});
      });
}

void ACPClient::CreateElicitationAsync(const core::Context& ctx, const Json& params, Reply reply) {
  std::string mode = StringField(params, "mode");
  ElicitationRequest req;
  req.sessionId = StringField(params, "sessionId");
  req.message = StringField(params, "message");
  if (params.is_object())
    if (auto m = params.find("_meta"); m != params.end() && m->is_object()) req.meta = *m;
  if (mode == "form") {
    req.mode = "form";
    // A form gets an id made here, while the url variant below keeps the agent's own, the one a
    // later "elicitation/complete" has to name.
    req.elicitationId = NewUUID();
    // The find needs no type check: mode can only be "form" if params is an object, since
    // StringField gives "" otherwise.
    if (auto s = params.find("requestedSchema"); s != params.end()) req.requestedSchema = core::RawJson::Of(*s);
  } else if (mode == "url") {
    req.mode = "url";
    req.elicitationId = StringField(params, "elicitationId");
    req.url = StringField(params, "url");
  } else {
    return reply(Fail("acpproxy: elicitation request without form or url variant"));
  }
  // Narrows the answer to the three actions sent to the agent: any action other than "accept" or
  // "decline" goes out as "cancel", and content is sent only with "accept" and only when it isn't
  // null.
  RequestElicitationAsync(ctx, std::move(req), [reply = std::move(reply)](core::Result<ElicitationResult> r) {
    if (!r) return reply(Fail(r.error()));
    if (r->action == "accept") {
      Json out = {{"action", "accept"}};
      if (!r->content.is_null()) out["content"] = r->content;
      return reply(std::move(out));
    }
    if (r->action == "decline") return reply(Json{{"action", "decline"}});
    reply(Json{{"action", "cancel"}});
  });
}

void ACPClient::QuillmarElicitationAsync(const core::Context& ctx, const Json& params, Reply reply) {
  ACPElicitationParams p;
  if (auto s = core::FromJson(params, p); !s)
    return reply(Fail(Error::Wrap(s.error(), "acpproxy: unmarshal elicitation params")));
  RequestElicitationAsync(ctx, std::move(p.request), [reply = std::move(reply)](core::Result<ElicitationResult> r) {
    if (!r) return reply(Fail(r.error()));
    // Unlike "elicitation/create", this entry hands the action and content on as the store gave
    // them.
    ACPElicitationOutput out{r->action, r->content};
    reply(core::ToJson(out));
  });
}

void ACPClient::CompleteElicitation(const Json& params) {
  if (!hooks_.approvals) return;
  std::string id = StringField(params, "elicitationId");
  std::string server = AgentServer();
  // The lookup takes the server name together with the id; an unknown pair is only logged, as a
  // notification has no answer to carry a failure.
  if (!hooks_.approvals->ResolveElicitation(server, id))
    core::log::Debug("acpproxy: elicitation/complete for unknown elicitation",
                     {{"server", server}, {"elicitation_id", id}});
}

// Malformed messages of the served methods are logged and answered with null, so an agent that
// sent one as a request sees no error; only an unserved name fails.
core::Result<Json> ACPClient::HandleExtensionMethod(const core::Context&, const std::string& method, const Json& params,
                                                    size_t lineBytes) {
  if (method == "_claude/sdkMessage") {
    std::string sessionId = StringField(params, "sessionId");
    const Json* msg = nullptr;
    if (params.is_object())
      if (auto m = params.find("message"); m != params.end()) msg = &*m;
    if (!params.is_object() || (msg && !msg->is_null() && !msg->is_object())) {
      core::log::Debug("acpproxy: ignored malformed Claude SDK message",
                       {{"error", "json: cannot unmarshal into methods.ACPClaudeSDKMessageNotification"}});
      return Json();
    }
    // A missing or null message becomes an empty object, whose empty type then fails the check
    // below, so nothing is queued.
    Json m = msg && msg->is_object() ? *msg : Json::object();
    core::RawJson value;
    if (auto v = m.find("value"); v != m.end()) value = core::RawJson::Of(*v);
    if (!sessionId.empty() && ValidClaudeSDKMessage(StringField(m, "type"), StringField(m, "suggestion"),
                                                    StringField(m, "uuid"), StringField(m, "session_id"), value)) {
      // The queue gets the whole params, session id included, not just the inner message.
      if (hooks_.queue) hooks_.queue->Enqueue(method, params, QueueRoute::ClaudeSessionEvent, lineBytes);
    }
    return Json();
  }
  if (method == "_quillmar/show_message") {
    if (!params.is_object() || (params.contains("type") && !params["type"].is_string()) ||
        (params.contains("message") && !params["message"].is_string())) {
      core::log::Error("acpproxy: failed to unmarshal show_message",
                       {{"error", "json: cannot unmarshal into methods.ShowMessageNotification"}});
      return Json();
    }
    if (hooks_.lspNotify)
      hooks_.lspNotify(
          core::Context::Background(), "window/showMessage",
          Json{{"type", ShowMessageType(StringField(params, "type"))}, {"message", StringField(params, "message")}});
    return Json();
  }
  if (method == "_quillmar/compaction_update") {
    ACPCompactionNotification n;
    // The params go through the record and back, so the queue receives the record's own JSON form
    // under the app's method name instead of the agent's text.
    if (auto s = core::FromJson(params, n); !s) {
      core::log::Error("acpproxy: failed to unmarshal compaction_update", {{"error", s.error()}});
      return Json();
    }
    if (hooks_.queue)
      hooks_.queue->Enqueue("quillmar/acp/compaction_update", core::ToJson(n), QueueRoute::CompactionUpdate, lineBytes);
    return Json();
  }
  return Fail(ErrMethodNotFound());
}

}  // namespace quillmar::agents
