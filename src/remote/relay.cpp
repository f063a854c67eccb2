// A phone's JSON-RPC over its WebSocket: one message per WebSocket text
// message, served by the same connection type as the app's stream, with the
// app's ordering rule (serial messages one at a time in arrival order,
// concurrent ones and cancellations at once).
#include <atomic>
#include <condition_variable>
#include <deque>

#include "core/log.h"
#include "core/record.h"
#include "core/task_limiter.h"
#include "core/tasks.h"
#include "remote/access_server.h"
#include "remote/uuid.h"
#include "rpc/connection.h"
#include "rpc/framing.h"
#include "rpc/stream.h"

namespace quillmar::remote {

namespace {

// A phone's messages as the connection writes them: each body goes out as
// one text message, with <, > and & escaped and a newline after it. Bodies
// are compact JSON, whose strings escape every line end, so the newline
// also tells the messages of a batch apart. Nothing is read through it: the
// WebSocket delivers whole messages.
class PhoneFraming : public rpc::Framing {
 public:
  std::unique_ptr<rpc::MessageReader> NewReader(rpc::Stream&) const override {
    struct AtEnd : rpc::MessageReader {
      core::Result<std::string> Next() override { return core::Fail(core::Error()); }
    };
    return std::make_unique<AtEnd>();
  }
  void Encode(std::string_view body, std::string& out) const override {
    out.reserve(out.size() + body.size() + 1);
    for (char c : body) {
      if (c == '<') out += "\\u003c";
      else if (c == '>') out += "\\u003e";
      else if (c == '&') out += "\\u0026";
      else out += c;
    }
    out += '\n';
  }
};

// Writes each message of a batch to the WebSocket's queue without waiting.
// A phone that lets more pile up than the queue holds is dropped.
class PhoneStream : public rpc::Stream {
 public:
  PhoneStream(std::shared_ptr<net::WebSocket> ws, std::string clientId)
      : ws_(std::move(ws)), clientId_(std::move(clientId)) {}

  core::Result<size_t> Read(char*, size_t) override { return size_t{0}; }

  core::Status Write(std::string_view data) override {
    while (!data.empty()) {
      size_t end = data.find('\n');
      end = end == std::string_view::npos ? data.size() : end + 1;
      if (auto s = ws_->Post(std::string(data.substr(0, end))); !s) {
        if (s.error().Is(net::ErrWebSocketBacklog()) && !dropped_.exchange(true)) {
          core::log::Warn("remoteaccess: dropping remote client, notification queue overflow", {{"client", clientId_}});
          ws_->Close();
        }
        return s;
      }
      data.remove_prefix(end);
    }
    return {};
  }

  core::Status Close() override {
    ws_->Close();
    return {};
  }

 private:
  std::shared_ptr<net::WebSocket> ws_;
  std::string clientId_;
  std::atomic<bool> dropped_{false};
};

bool Refused(const std::string& method) {
  return method == "initialize" || method == "initialized" || method == "shutdown" || method == "exit" ||
         method.rfind("quillmar/remoteAccess/", 0) == 0;
}

// Serial messages of one connection: run one at a time in arrival order by
// a single task that exists only while there is work, so waiting messages
// hold no thread.
class SerialChain : public std::enable_shared_from_this<SerialChain> {
 public:
  void Push(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
      if (running_) return;
      running_ = true;
    }
    core::Go([self = shared_from_this()] { self->Drain(); });
  }

 private:
  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

// A phone's concurrent requests that hold a thread at once, and those that
// may wait for one; a phone past that is dropped, as one whose notification
// queue overflows is.
constexpr size_t kMaxPhoneRunning = 64;
constexpr size_t kMaxPhoneWaiting = 1024;

struct ConnState {
  std::string clientId;
  DispatchFunc dispatch;
  std::atomic<int> inflight{0};
  std::shared_ptr<SerialChain> chain = std::make_shared<SerialChain>();
  // No phone takes more than its share of the executor.
  core::TaskLimiter concurrent{kMaxPhoneRunning};
  std::mutex drainMu;
  std::condition_variable drainCv;

  void Finished() {
    if (inflight.fetch_sub(1) == 1) {
      std::lock_guard lk(drainMu);
      drainCv.notify_all();
    }
  }
  bool Drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(drainMu);
    return drainCv.wait_for(lk, limit, [&] { return inflight.load() == 0; });
  }
};

// Why a phone's "$/cancelRequest" params cannot name a request, in the words
// of Go's decoder and its %T, or "" when the id is a number or a text.
std::string BadCancelParams(const rpc::Request& req) {
  if (!req.hasParams) return "invalid $/cancelRequest params: unexpected end of JSON input";
  if (!req.params.is_object() && !req.params.is_null())
    return "invalid $/cancelRequest params: json: cannot unmarshal " + core::JsonKindName(req.params) +
           " into Go value of type struct { ID interface {} \"json:\\\"id\\\"\" }";
  const core::Json* id = nullptr;
  if (req.params.is_object()) {
    auto it = req.params.find("id");
    if (it != req.params.end()) id = &*it;
  }
  if (id && (id->is_number() || id->is_string())) return "";
  return "invalid $/cancelRequest id type " + core::GenericValueTypeName(id ? *id : core::Json());
}

void HandleOne(const std::shared_ptr<ConnState>& st, const std::shared_ptr<rpc::Connection>& conn, rpc::Message msg) {
  rpc::Request req;
  req.method = msg.method;
  req.hasParams = msg.hasParams;
  req.params = std::move(msg.params);
  req.isNotification = msg.kind == rpc::Message::Kind::Notification;
  req.id = req.isNotification ? rpc::RequestID::Number(0) : msg.id;
  std::weak_ptr<rpc::Connection> w = conn;
  req.notify = [w](const core::Context&, const std::string& method, const core::Json& params) -> core::Status {
    auto c = w.lock();
    if (!c) return core::Fail(rpc::ErrClosed());
    return c->Notify(method, params);
  };
  req.call = [w](const core::Context& ctx, const std::string& method,
                 const core::Json& params) -> core::Result<core::Json> {
    auto c = w.lock();
    if (!c) return core::Fail(rpc::ErrClosed());
    return c->Call(ctx, method, params);
  };
  std::optional<core::WireError> werr;
  core::Json result;
  std::string resultText;  // instead of result, when the method wrote it itself
  if (Refused(req.method)) {
    core::log::Warn("remoteaccess: denied method", {{"method", req.method}, {"conn", st->clientId}});
    werr = core::WireError{-32601, "method not available over remote access: " + req.method, std::nullopt};
  } else if (std::string bad = req.method == "$/cancelRequest" ? BadCancelParams(req) : ""; !bad.empty()) {
    werr = core::WireError{-32602, bad, std::nullopt};
  } else {
    rpc::Outcome out;
    try {
      out = st->dispatch(st->clientId, req);
    } catch (const std::exception& e) {
      out = rpc::Outcome{nullptr, true, true, core::Error::New(e.what())};
    }
    if (!out.found) {
      werr = core::WireError{-32601, "method not supported: " + req.method, std::nullopt};
    } else if (!out.accepted) {
      werr = core::WireError{-32602, out.err.ok() ? "" : out.err.text(), std::nullopt};
    } else if (out.err) {
      if (auto wire = out.err.AsWire()) werr = *wire;
      else werr = core::WireError{-32600, out.err.text(), std::nullopt};
    } else {
      result = std::move(out.result);
      resultText = std::move(out.text);
    }
  }
  if (req.isNotification) return;
  if (werr) {
    if (auto s = conn->ReplyError(req.id, *werr); !s)
      core::log::Debug("remoteaccess: reply error failed", {{"error", s.error()}});
  } else if (auto s = resultText.empty() ? conn->Reply(req.id, result) : conn->ReplyText(req.id, resultText); !s) {
    core::log::Debug("remoteaccess: reply failed", {{"error", s.error()}});
  }
}

}  // namespace

void AccessServer::ServeConn(const std::shared_ptr<net::WebSocket>& ws, const std::string& deviceId) {
  const std::string key = deviceId + "/" + NewUUIDv4();
  const std::string clientId = "remote:" + key;
  auto st = std::make_shared<ConnState>();
  st->clientId = clientId;
  st->dispatch = opts_.dispatch;
  auto isConcurrent = opts_.isConcurrentMethod;

  auto onMessage = [st, isConcurrent](const std::shared_ptr<rpc::Connection>& conn, rpc::Message msg) {
    st->inflight.fetch_add(1);
    const std::string method = msg.method;  // msg moves into the task
    auto run = [st, conn, msg = std::move(msg)]() mutable {
      HandleOne(st, conn, std::move(msg));
      st->Finished();
    };
    if (method == "$/cancelRequest") {
      // Short, and what ends the others: never waits behind them.
      core::Go(std::move(run));
      return;
    }
    if (isConcurrent && isConcurrent(method)) {
      if (st->concurrent.Waiting() >= kMaxPhoneWaiting) {
        core::log::Warn("remoteaccess: dropping remote client, request backlog overflow", {{"client", st->clientId}});
        st->Finished();
        conn->Close();
        return;
      }
      st->concurrent.Submit(std::move(run));
      return;
    }
    st->chain->Push(std::move(run));
  };
  static const auto framing = std::make_shared<const PhoneFraming>();
  auto conn = rpc::Connection::New(std::make_unique<PhoneStream>(ws, clientId), onMessage, framing);

  std::function<void()> unregister = [] {};
  if (opts_.hub) {
    std::weak_ptr<rpc::Connection> w = conn;
    unregister = opts_.hub->RegisterRemoteAsync(
        clientId,
        [w, ws](const std::string& method, const SharedJson& params, std::function<void()> written) -> core::Status {
          auto c = w.lock();
          if (!c) return core::Fail(rpc::ErrClosed());
          if (auto s = c->Notify(method, *params); !s) return s;
          ws->AfterWritten([written = std::move(written)](const core::Status&) { written(); });
          return {};
        },
        [ws] { ws->Close(); });
  }
  {
    std::lock_guard lk(mu_);
    connected_[deviceId]++;
    closeFns_[key] = [ws] { ws->Close(); };
  }
  core::log::Info("remoteaccess: client connected", {{"device", deviceId}, {"conn", key}});
  // No thread waits for the phone: the WebSocket hands each message to the
  // connection on its strand, and its end starts the clean-up task.
  ws->Start(
      [conn, ws](net::WebSocketMessage m) {
        conn->Deliver(m.data);
        ws->Taken();
      },
      [this, conn, st, unregister, deviceId, key](const core::Error&) {
        core::Go([this, conn, st, unregister, deviceId, key] {
          conn->EndInput();
          unregister();
          {
            std::lock_guard lk(mu_);
            if (--connected_[deviceId] < 1) connected_.erase(deviceId);
            closeFns_.erase(key);
          }
          if (opts_.onDisconnect) {
            st->Drain(std::chrono::seconds(2));
            opts_.onDisconnect(st->clientId);
          }
          core::log::Info("remoteaccess: client disconnected", {{"device", deviceId}, {"conn", key}});
        });
      });
}

}  // namespace quillmar::remote
