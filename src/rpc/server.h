// The serving layer between byte streams and the request handler: per
// connection, "$/cancelRequest" and concurrent methods start at once, every
// other message waits until the previous such message of its connection has
// finished and its reply has been written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "rpc/connection.h"
#include "rpc/message.h"

namespace quillmar::rpc {

using NotifyFunc = std::function<core::Status(const core::Context&, const std::string& method, const Json& params)>;
using CallFunc = std::function<core::Result<Json>(const core::Context&, const std::string& method, const Json& params)>;

// What the handler is given for one message.
struct Request {
  std::string method;
  bool hasParams = false;
  Json params;  // null when the message had none
  // The peer, reached by notifications and calls. The serving layer leaves
  // both empty when the handler made a connection context, which then
  // carries them (Handler::ConnectionContext).
  NotifyFunc notify;
  CallFunc call;
  RequestID id;  // the number 0 for a notification
  bool isNotification = false;
  // On arrival, the connection's context (Handler::ConnectionContext); the
  // handler puts the request's own in its place.
  core::Context context;
  // The connection the message came on, unique in the process: requests of
  // different connections may share an id. Empty for a record built
  // elsewhere.
  std::string connection;
};

// The handler's verdict on one message.
struct Outcome {
  Json result;  // null when there is none
  bool found = false;
  bool accepted = false;
  core::Error err;
  std::string text = {};  // instead of result: its JSON text, when the method wrote it itself
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Outcome Handle(Request& req) = 0;
  // Called once per connection, before its first message is handled, with
  // the functions that reach its peer. A context returned here is given to
  // every message of the connection as Request::context, in place of notify
  // and call, so what the messages share is built once. The default (none)
  // keeps notify and call on every message.
  virtual std::optional<core::Context> ConnectionContext(const NotifyFunc& notify, const CallFunc& call) {
    (void)notify;
    (void)call;
    return std::nullopt;
  }
};

struct ServerOptions {
  std::function<bool(const std::string&)> IsConcurrentMethod = [](const std::string&) { return false; };
  // Notifications of these methods replace their predecessor still queued
  // on the connection (Connection::ReplaceQueued).
  std::vector<std::string> replaceQueued;
};

// TCP connections served at once; further ones wait in the listen queue.
inline constexpr size_t kMaxTcpConnections = 512;

class Server {
 public:
  // The caller keeps handler alive for as long as any message may run.
  Server(Handler* handler, std::string name)
      : handler_(std::shared_ptr<Handler>(std::shared_ptr<Handler>(), handler)), name_(std::move(name)) {}
  // Every message's task shares the handler, so it outlives the last task
  // even when the server is gone.
  Server(std::shared_ptr<Handler> handler, std::string name) : handler_(std::move(handler)), name_(std::move(name)) {}

  ServerOptions& options() { return options_; }
  const std::string& name() const { return name_; }

  // Serves one connection on the stream; returns when it has closed. Tasks
  // of its messages may still be running. With readHere the calling thread
  // is the reader (for a stream whose Close wakes a blocked read).
  void ServeStream(std::unique_ptr<Stream> stream, std::shared_ptr<const Framing> framing = HeaderFraming(),
                   bool readHere = false);
  // Serves standard input and output; returns when the connection ends.
  core::Status RunStdio();
  // Listens on address ("host:port") and serves every connection, with TLS
  // when tls is set. Returns only with an error; running out of descriptors
  // while accepting is not one (it backs off and goes on). onListening,
  // when given, learns the bound port.
  core::Status RunTCP(const std::string& address, std::shared_ptr<TlsServerConfig> tls,
                      std::function<void(int port)> onListening = nullptr);

  // The reply a request gets for an outcome (exposed for tests).
  static void ReplyFor(Connection& conn, const Request& req, const Outcome& out);

 private:
  std::shared_ptr<Handler> handler_;
  std::string name_;
  ServerOptions options_;
};

// The TLS key pair from TLS_CERT and TLS_KEY, read once at start and removed
// from the environment so that no child process inherits the key. Empty when
// either was empty.
struct TlsEnv {
  std::string cert, key;
};
void TakeTlsFromEnvironment();
const TlsEnv& TlsFromEnvironment();

}  // namespace quillmar::rpc
