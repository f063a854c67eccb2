#include "agents/acp_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "core/tasks.h"
#include "rpc/message.h"

namespace quillmar::agents {

using core::Error;
using core::Fail;

QUILLMAR_SENTINEL(ErrMethodNotFound, "Method not found")
QUILLMAR_SENTINEL(ErrACPConnectionClosed, "peer disconnected before response")

namespace {

std::pair<core::UniqueFd, core::UniqueFd> MakeWakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  return {core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

void Poke(const core::UniqueFd& fd) {
  if (fd.valid()) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &b, 1);
  }
}

// The text form of a JSON-RPC id, for the table of requests in flight.
std::string IdKey(const Json& id) { return id.is_string() ? "s:" + id.get<std::string>() : "n:" + id.dump(); }

}  // namespace

std::shared_ptr<ACPConnection> ACPConnection::New(core::UniqueFd readFd, core::UniqueFd writeFd,
                                                  std::shared_ptr<ACPClientHandler> handler, Options opts) {
  return std::shared_ptr<ACPConnection>(
      new ACPConnection(std::move(readFd), std::move(writeFd), std::move(handler), std::move(opts)));
}

ACPConnection::ACPConnection(core::UniqueFd readFd, core::UniqueFd writeFd, std::shared_ptr<ACPClientHandler> handler,
                             Options opts)
    : readFd_(std::move(readFd)),
      writeFd_(std::move(writeFd)),
      handler_(std::move(handler)),
      opts_(std::move(opts)),
      calls_(ErrACPConnectionClosed()) {
  std::tie(wakeRead_, wakeWrite_) = MakeWakePipe();
  std::tie(writeWakeRead_, writeWakeWrite_) = MakeWakePipe();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  closed_ = ctx;
  closeCtx_ = cancel;
  if (writeFd_.valid()) ::fcntl(writeFd_.get(), F_SETFL, ::fcntl(writeFd_.get(), F_GETFL) | O_NONBLOCK);
}

ACPConnection::~ACPConnection() { closeCtx_(); }

bool ACPConnection::Start() {
  auto self = shared_from_this();
  try {
    std::thread([self] { self->ReadLoop(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    core::log::Warn("acpproxy: starting the connection reader", {{"server", opts_.serverName}, {"error", e.what()}});
    Close();
    return false;
  }
}

void ACPConnection::Close() {
  Poke(wakeWrite_);
  calls_.Close();
  // Ends the contexts of the requests in flight too (they are its children).
  closeCtx_();
}

core::Status ACPConnection::CloseWrite() {
  writeShut_.store(true);
  Poke(writeWakeWrite_);
  std::lock_guard lk(writeMu_);
  if (!writeFd_.valid()) return {};
  int fd = writeFd_.release();
  if (::close(fd) != 0) return Fail(Error::Errno("close", "|1", errno));
  return {};
}

core::Status ACPConnection::WriteAll(std::string_view data) {
  std::lock_guard lk(writeMu_);
  while (!data.empty()) {
    if (closed_.Done() || writeShut_.load() || !writeFd_.valid()) return Fail(ErrACPConnectionClosed());
    ssize_t n = core::WriteIgnoringSigpipe(writeFd_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[3] = {{writeFd_.get(), POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}, {writeWakeRead_.get(), POLLIN, 0}};
      ::poll(fds, 3, -1);
      continue;
    }
    return Fail(Error::Errno("write", "|1", errno));
  }
  return {};
}

core::Status ACPConnection::Send(const Json& msg) {
  std::string line;
  try {
    line = core::DumpJson(msg);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  line += '\n';
  return WriteAll(line);
}

core::Status ACPConnection::Notify(const std::string& method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return Send(m);
}

core::Result<Json> ACPConnection::Call(const core::Context& ctx, const std::string& method, const Json& params) {
  auto send = [&](uint64_t id) {
    Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return Send(m);
  };
  // When ctx ends first, the agent stops the turn; its answer, when it
  // comes, finds no caller.
  auto abandoned = [&] {
    if (method == "session/prompt" && params.is_object()) {
      Json cancel = Json::object();
      if (auto s = params.find("sessionId"); s != params.end()) cancel["sessionId"] = *s;
      (void)Notify("session/cancel", cancel);
    }
  };
  return calls_.Call(ctx, send, abandoned);
}

void ACPConnection::ReadLoop() {
  std::string buf;
  size_t scan = 0;
  bool skipping = false;  // inside a line longer than maxLine
  char chunk[65536];
  auto handle = [&](std::string_view line) {
    // An agent whose updates wait for delivery is read no further until
    // they have gone: it blocks on its pipe, nothing is dropped.
    if (handler_) handler_->WaitForRoom(closed_);
    if (closed_.Done()) return;
    HandleLine(line);
  };
  for (;;) {
    pollfd fds[2] = {{readFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) || closed_.Done()) break;
    ssize_t n = ::read(readFd_.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (n < 0)
        core::log::Debug("acpproxy: agent output read failed",
                         {{"server", opts_.serverName}, {"error", Error::Errno("read", "|0", errno)}});
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const void* hit = std::memchr(buf.data() + scan, '\n', buf.size() - scan);
      if (!hit) break;
      size_t nl = static_cast<const char*>(hit) - buf.data();
      if (!skipping && nl - start > opts_.maxLine) {
        skipping = true;
        core::log::Warn("acpproxy: skipped an over-long line from the agent",
                        {{"server", opts_.serverName}, {"limit", static_cast<uint64_t>(opts_.maxLine)}});
      }
      if (!skipping) {
        std::string_view line(buf.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        handle(line);
      }
      skipping = false;
      start = nl + 1;
      scan = start;
    }
    buf.erase(0, start);
    scan = buf.size();
    if (buf.size() > opts_.maxLine) {
      if (!skipping)
        core::log::Warn("acpproxy: skipped an over-long line from the agent",
                        {{"server", opts_.serverName}, {"limit", static_cast<uint64_t>(opts_.maxLine)}});
      skipping = true;
      // The storage of the skipped line goes too, not only its text.
      std::string().swap(buf);
      scan = 0;
    } else if (buf.capacity() > 2 * sizeof chunk && buf.size() < buf.capacity() / 4) {
      // A long line read earlier leaves no large buffer behind.
      buf.shrink_to_fit();
    }
  }
  if (!skipping && !buf.empty()) handle(buf);
  Close();
}

void ACPConnection::HandleLine(std::string_view line) {
  // Nothing an agent sends may end the reader: a fault in a handler costs
  // that one message.
  try {
    HandleLineUnguarded(line);
  } catch (...) {
    core::log::Error("acpproxy: handling a message from the agent failed",
                     {{"server", opts_.serverName}, {"error", core::ErrFromPanicValue(std::current_exception())}});
  }
}

void ACPConnection::HandleLineUnguarded(std::string_view line) {
  if (opts_.lineObserver) opts_.lineObserver(line);
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  core::JsonDecoded d = core::DecodeJsonText(line);
  if (!d.ok || !d.value.is_object()) {
    core::log::Debug("acpproxy: skipped a line that is not a JSON-RPC message",
                     {{"server", opts_.serverName}, {"error", d.ok ? "not an object" : d.error}});
    return;
  }
  Json& msg = d.value;
  auto mIt = msg.find("method");
  auto idIt = msg.find("id");
  bool hasId = idIt != msg.end() && !idIt->is_null();
  if (mIt != msg.end() && mIt->is_string()) {
    std::string method = mIt->get<std::string>();
    Json params;
    if (auto p = msg.find("params"); p != msg.end()) params = std::move(*p);
    if (!hasId) {
      if (method == "$/cancel_request") {
        if (params.is_object())
          if (auto rid = params.find("requestId"); rid != params.end()) {
            core::CancelFunc cancel;
            {
              std::lock_guard lk(mu_);
              if (auto it = inbound_.find(IdKey(*rid)); it != inbound_.end()) cancel = it->second;
            }
            if (cancel) cancel();
          }
        return;
      }
      if (handler_) handler_->HandleNotification(closed_, method, params, line.size());
      return;
    }
    if (!idIt->is_string() && !idIt->is_number()) {
      core::log::Debug("acpproxy: skipped a request with an id that is neither number nor text",
                       {{"server", opts_.serverName}, {"method", method}});
      return;
    }
    Json id = *idIt;
    std::string key = IdKey(id);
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
      (void)Send({{"jsonrpc", "2.0"},
                  {"id", id},
                  {"error",
                   {{"code", -32603},
                    {"message", "Internal error"},
                    {"data", {{"error", "too many requests in flight, or a duplicate id"}}}}}});
      return;
    }
    auto self = shared_from_this();
    requests_.Submit([self, id = std::move(id), key = std::move(key), method = std::move(method),
                      params = std::move(params), ctx, cancel]() mutable {
      self->ServeRequest(std::move(id), std::move(key), std::move(method), std::move(params), ctx, cancel);
    });
    return;
  }
  if (!hasId || !idIt->is_number_unsigned()) {
    core::log::Debug("acpproxy: skipped a message that is neither request, notification nor known response",
                     {{"server", opts_.serverName}});
    return;
  }
  Json result;
  std::optional<core::WireError> error;
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    error = rpc::WireErrorFromJson(*e);
  } else if (auto r = msg.find("result"); r != msg.end()) {
    result = std::move(*r);
  }
  // An answer that finds no caller (never asked, or given up) is dropped.
  (void)calls_.Resolve(idIt->get<uint64_t>(), std::move(result), std::move(error));
}

void ACPConnection::ServeRequest(Json id, std::string key, std::string method, Json params, core::Context ctx,
                                 core::CancelFunc cancel) {
  if (handler_ && handler_->WaitsForAnswer(method)) {
    // Started here; the answer arrives on whichever thread gives it and is
    // written by a job of this connection, so an agent that does not read
    // holds at most this connection's share of threads.
    auto self = shared_from_this();
    auto reply = [self, id, key, method, ctx, cancel](core::Result<Json> result) {
      auto answered = std::make_shared<core::Result<Json>>(std::move(result));
      self->requests_.Submit([self, id, key, method, ctx, cancel, answered] {
        self->Answer(id, key, method, ctx, cancel, std::move(*answered));
      });
    };
    try {
      handler_->HandleRequestAsync(ctx, method, params, std::move(reply));
    } catch (...) {
      Answer(id, key, method, ctx, cancel, Fail(core::ErrFromPanicValue(std::current_exception())));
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
  Answer(id, key, method, ctx, cancel, std::move(result));
}

void ACPConnection::Answer(const Json& id, const std::string& key, const std::string& method, const core::Context& ctx,
                           const core::CancelFunc& cancel, core::Result<Json> result) {
  {
    std::lock_guard lk(mu_);
    inbound_.erase(key);
  }
  Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  if (result) {
    reply["result"] = std::move(*result);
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
    reply["error"] = rpc::WireErrorToJson(w);
  }
  if (auto s = Send(reply); !s && !closed_.Done())
    core::log::Debug("acpproxy: answering the agent failed",
                     {{"server", opts_.serverName}, {"method", method}, {"error", s.error()}});
  // The request's context ends with it.
  if (cancel) cancel();
}

}  // namespace quillmar::agents
