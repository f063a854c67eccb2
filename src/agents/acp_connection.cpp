#include "agents/acp_connection.h"

#include <array>
#include <cctype>
#include <optional>

#include "core/log.h"
#include "core/tasks.h"
#include "rpc/message.h"

namespace quillmar::agents {

using core::Error;
using core::Fail;

QUILLMAR_SENTINEL(ErrMethodNotFound, "Method not found")
QUILLMAR_SENTINEL(ErrACPConnectionClosed, "peer disconnected before response")

namespace {

// The key of a "$/cancel_request" requestId in the table of requests in
// flight (RequestID::Key's form); empty for an id no request can have.
std::string CancelKey(const Json& id) {
  if (id.is_string()) return rpc::RequestID::String(id.get<std::string>()).Key();
  if (id.is_number_unsigned()) return rpc::RequestID::Number(id.get<uint64_t>()).Key();
  return {};
}

// A validating JSON scanner over one line: it builds nothing and accepts
// no text the decoder refuses (it is stricter where that is simpler: no
// control byte in a string, nesting bounded).
// The bytes a string holds as they are: printable ASCII but the quote and
// the backslash.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

class LineScanner {
 public:
  explicit LineScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* At() const { return p_; }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  // Steps over c (after white space).
  bool Take(char c) {
    Space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Peek(char c) {
    Space();
    return p_ < end_ && *p_ == c;
  }
  // A string; plain is set to its bytes when they are printable ASCII
  // without escapes, else to an empty view with a null data pointer.
  bool String(std::string_view* plain) {
    Space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    const char* q = start;
    const char* const end = end_;
    bool simple = true;
    for (;;) {
      // The run of bytes that need no look.
      while (q < end && kPlainByte[static_cast<unsigned char>(*q)]) ++q;
      if (q == end) return false;
      auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c < 0x20) return false;
      simple = false;
      if (c == '\\') {
        if (++q == end) return false;
        char e = *q;
        if (e == 'u') {
          if (end - q < 5) return false;
          for (int i = 1; i <= 4; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(q[i]))) return false;
          q += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
      }
      ++q;  // past the escape, or the byte of 0x7f and up
    }
    if (plain) *plain = simple ? std::string_view(start, q - start) : std::string_view();
    p_ = q + 1;
    return true;
  }
  // Any value, at most kMaxDepth containers deep.
  bool Value(int depth = 0) {
    Space();
    if (p_ == end_) return false;
    char c = *p_;
    if (c == '"') return String(nullptr);
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++p_;
      if (Take(close)) return true;
      for (;;) {
        if (c == '{' && (!String(nullptr) || !Take(':'))) return false;
        if (!Value(depth + 1)) return false;
        if (Take(',')) continue;
        return Take(close);
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (static_cast<size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
        p_ += word.size();
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr int kMaxDepth = 128;

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  }
  bool Number() {
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// The members of one object: calls member(key, scanner) at each value,
// which either reads the value itself or returns it unread (false fails).
template <typename Member>
bool ScanObject(LineScanner& s, Member member) {
  if (!s.Take('{')) return false;
  if (s.Take('}')) return true;
  for (;;) {
    std::string_view key;
    if (!s.String(&key) || !s.Take(':')) return false;
    // An escaped key may spell a name the decoder would match.
    if (key.data() == nullptr) return false;
    if (!member(key)) return false;
    if (s.Take(',')) continue;
    return s.Take('}');
  }
}

}  // namespace

std::optional<SessionUpdateLine> ScanSessionUpdateLine(std::string_view line) {
  LineScanner s(line);
  SessionUpdateLine out;
  bool method = false, params = false, session = false, update = false, kind = false;
  bool ok = ScanObject(s, [&](std::string_view key) {
    if (key == "method") {
      std::string_view m;
      if (method || !s.String(&m) || m != "session/update") return false;
      method = true;
      return true;
    }
    if (key == "id") return false;  // a request, or a null id: decoded
    if (key != "params") return s.Value();
    if (params || !s.Peek('{')) return false;
    params = true;
    const char* start = s.At();
    bool fields = ScanObject(s, [&](std::string_view pkey) {
      if (pkey == "sessionId") {
        if (session || !s.String(&out.sessionId) || out.sessionId.data() == nullptr) return false;
        session = true;
        return true;
      }
      if (pkey != "update") return s.Value(1);
      if (update) return false;
      update = true;
      if (!s.Peek('{')) return s.Value(1);
      return ScanObject(s, [&](std::string_view ukey) {
        if (ukey != "sessionUpdate") return s.Value(2);
        if (kind) return false;
        kind = true;
        if (!s.Peek('"')) {
          out.kind = {};
          return s.Value(2);
        }
        return s.String(&out.kind) && out.kind.data() != nullptr;
      });
    });
    if (!fields) return false;
    out.params = std::string_view(start, s.At() - start);
    return true;
  });
  if (!ok || !s.AtEnd() || !method || !params || !session) return std::nullopt;
  return out;
}

std::shared_ptr<ACPConnection> ACPConnection::New(core::UniqueFd readFd, core::UniqueFd writeFd,
                                                  std::shared_ptr<ACPClientHandler> handler, Options opts) {
  auto self = std::shared_ptr<ACPConnection>(new ACPConnection(std::move(handler), std::move(opts)));
  const std::string& name = self->opts_.serverName;
  rpc::LineOptions lines;
  lines.maxLine = self->opts_.maxLine;
  lines.onOverlong = [name, limit = static_cast<uint64_t>(self->opts_.maxLine)] {
    core::log::Warn("acpproxy: skipped an over-long line from the agent", {{"server", name}, {"limit", limit}});
  };
  if (self->opts_.lineObserver)
    lines.observer = [name, observe = self->opts_.lineObserver](std::string_view line) {
      // Nothing an agent sends may end the reader.
      try {
        observe(line);
      } catch (...) {
        core::log::Error("acpproxy: handling a message from the agent failed",
                         {{"server", name}, {"error", core::ErrFromPanicValue(std::current_exception())}});
      }
    };
  rpc::Connection::Options copts;
  copts.framing = rpc::LineFraming(std::move(lines));
  copts.onSkipped = [name](const Error& e) {
    core::log::Debug("acpproxy: skipped a line that is not a JSON-RPC message", {{"server", name}, {"error", e}});
  };
  // An agent whose updates wait for delivery is read no further until they
  // have gone: it blocks on its pipe, nothing is dropped.
  if (self->handler_) copts.beforeRead = [handler = self->handler_, ctx = self->closed_] { handler->WaitForRoom(ctx); };
  // A streamed update is scanned, not decoded: its params travel as text.
  if (self->handler_)
    copts.takeBody = [handler = self->handler_, ctx = self->closed_, name](std::string_view body) {
      auto update = ScanSessionUpdateLine(body);
      if (!update) return false;
      // Nothing an agent sends may end the reader.
      try {
        return handler->HandleSessionUpdateLine(ctx, *update, body.size());
      } catch (...) {
        core::log::Error("acpproxy: handling a message from the agent failed",
                         {{"server", name}, {"error", core::ErrFromPanicValue(std::current_exception())}});
        return true;
      }
    };
  copts.onClose = self->closeCtx_;
  copts.onReadFailure = [name](const Error& e) {
    core::log::Debug("acpproxy: agent output read failed", {{"server", name}, {"error", e}});
  };
  copts.onReplyFailure = [name, closed = self->closed_](const std::string& id, const Error& e) {
    if (!closed.Done())
      core::log::Debug("acpproxy: answering the agent failed", {{"server", name}, {"id", id}, {"error", e}});
  };
  copts.repliesWait = true;
  copts.closedError = ErrACPConnectionClosed();
  std::weak_ptr<ACPConnection> weak = self;
  self->conn_ = rpc::Connection::New(
      rpc::NewPipeStream(std::move(readFd), std::move(writeFd), ErrACPConnectionClosed()),
      [weak](const std::shared_ptr<rpc::Connection>&, rpc::Message msg) {
        if (auto s = weak.lock()) s->HandleMessage(std::move(msg));
      },
      std::move(copts));
  return self;
}

ACPConnection::ACPConnection(std::shared_ptr<ACPClientHandler> handler, Options opts)
    : handler_(std::move(handler)), opts_(std::move(opts)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  closed_ = ctx;
  closeCtx_ = cancel;
}

ACPConnection::~ACPConnection() {
  conn_->Close();
  closeCtx_();
}

bool ACPConnection::Start() {
  Error failure;
  if (conn_->Start(&failure)) return true;
  core::log::Warn("acpproxy: starting the connection reader",
                  {{"server", opts_.serverName}, {"error", failure.text()}});
  Close();
  return false;
}

void ACPConnection::Close() {
  // Ends the contexts of the requests in flight too (they are its children).
  conn_->Close();
  closeCtx_();
}

core::Status ACPConnection::CloseWrite() { return conn_->CloseWrite(); }

core::Status ACPConnection::Notify(const std::string& method, const Json& params) {
  return conn_->Notify(method, params);
}

core::Result<Json> ACPConnection::Call(const core::Context& ctx, const std::string& method, const Json& params) {
  // When ctx ends first, the agent stops the turn; its answer, when it
  // comes, finds no caller.
  auto abandoned = [&] {
    if (method == "session/prompt" && params.is_object()) {
      Json cancel = Json::object();
      if (auto s = params.find("sessionId"); s != params.end()) cancel["sessionId"] = *s;
      (void)Notify("session/cancel", cancel);
    }
  };
  return conn_->Call(ctx, method, params, abandoned);
}

void ACPConnection::HandleMessage(rpc::Message msg) {
  // Nothing an agent sends may end the reader: a fault in a handler costs
  // that one message.
  try {
    HandleMessageUnguarded(std::move(msg));
  } catch (...) {
    core::log::Error("acpproxy: handling a message from the agent failed",
                     {{"server", opts_.serverName}, {"error", core::ErrFromPanicValue(std::current_exception())}});
  }
}

void ACPConnection::HandleMessageUnguarded(rpc::Message msg) {
  if (msg.kind == rpc::Message::Kind::Notification) {
    if (msg.method == "$/cancel_request") {
      const Json& params = msg.params;
      if (params.is_object())
        if (auto rid = params.find("requestId"); rid != params.end()) {
          core::CancelFunc cancel;
          {
            std::lock_guard lk(mu_);
            if (auto it = inbound_.find(CancelKey(*rid)); it != inbound_.end()) cancel = it->second;
          }
          if (cancel) cancel();
        }
      return;
    }
    if (handler_) handler_->HandleNotification(closed_, msg.method, msg.params, msg.bytes);
    return;
  }
  std::string key = msg.id.Key();
  auto [ctx, cancel] = core::WithCancel(closed_);
  bool refused = false;
  {
    std::lock_guard lk(mu_);
    if (inbound_.size() >= opts_.maxInboundRequests || inbound_.count(key)) {
      refused = true;
    } else {
      inbound_[key] = cancel;
    }
  }
  if (refused) {
    cancel();
    (void)conn_->ReplyError(
        msg.id, {-32603, "Internal error", Json{{"error", "too many requests in flight, or a duplicate id"}}});
    return;
  }
  auto self = shared_from_this();
  requests_.Submit(
      [self, id = std::move(msg.id), method = std::move(msg.method), params = std::move(msg.params), ctx,
       cancel]() mutable { self->ServeRequest(std::move(id), std::move(method), std::move(params), ctx, cancel); });
}

void ACPConnection::ServeRequest(rpc::RequestID id, std::string method, Json params, core::Context ctx,
                                 core::CancelFunc cancel) {
  if (handler_ && handler_->WaitsForAnswer(method)) {
    // Started here; the answer arrives on whichever thread gives it and is
    // written by a job of this connection, so an agent that does not read
    // holds at most this connection's share of threads.
    auto self = shared_from_this();
    auto reply = [self, id, method, ctx, cancel](core::Result<Json> result) {
      auto answered = std::make_shared<core::Result<Json>>(std::move(result));
      self->requests_.Submit(
          [self, id, method, ctx, cancel, answered] { self->Answer(id, method, ctx, cancel, std::move(*answered)); });
    };
    try {
      handler_->HandleRequestAsync(ctx, method, params, std::move(reply));
    } catch (...) {
      Answer(id, method, ctx, cancel, Fail(core::ErrFromPanicValue(std::current_exception())));
    }
    return;
  }
  core::Result<Json> result = Fail(ErrMethodNotFound());
  if (handler_) {
    try {
      result = handler_->HandleRequest(ctx, method, params);
    } catch (...) {
      result = Fail(core::ErrFromPanicValue(std::current_exception()));
    }
  }
  Answer(id, method, ctx, cancel, std::move(result));
}

void ACPConnection::Answer(const rpc::RequestID& id, const std::string& method, const core::Context& ctx,
                           const core::CancelFunc& cancel, core::Result<Json> result) {
  {
    std::lock_guard lk(mu_);
    inbound_.erase(id.Key());
  }
  core::Status sent;
  if (result) {
    sent = conn_->Reply(id, *result);
  } else {
    const Error& e = result.error();
    core::WireError w;
    if (e.Is(ErrMethodNotFound())) {
      w = {-32601, "Method not found", Json{{"method", method}}};
    } else if (auto own = e.AsWire(); own && !own->application) {
      w = *own;
    } else if (ctx.Done() && (e.Is(core::ErrCanceled()) || e.Is(core::ErrDeadlineExceeded()))) {
      w = {-32800, "Request cancelled", {}};
    } else {
      w = {-32603, "Internal error", Json{{"error", e.text()}}};
    }
    sent = conn_->ReplyError(id, w);
  }
  if (!sent && !closed_.Done())
    core::log::Debug("acpproxy: answering the agent failed",
                     {{"server", opts_.serverName}, {"method", method}, {"error", sent.error()}});
  // The request's context ends with it.
  if (cancel) cancel();
}

}  // namespace quillmar::agents
