// The client end of an Agent Client Protocol connection: JSON-RPC 2.0, one
// message per line, over an agent child's standard output (read) and
// standard input (written). The JSON-RPC connection with the line framing
// in skip mode carries it; this is the agent protocol on top.
//
//   - One reader task reads lines in order. Each line is first shown to the
//     line observer (inline, so it sees every line in order and the reader
//     waits for it), then decoded; a line that is not a JSON-RPC message is
//     logged at DEBUG and skipped.
//   - Notifications are handled on the reader, one at a time in arrival
//     order; so every notification read before a response has been handled
//     before that response reaches its caller.
//   - Each request of the agent runs on a task with a context that ends when
//     the agent sends "$/cancel_request" for it or the connection closes. At
//     most kMaxRunningRequests of one agent's requests hold a thread at once;
//     the rest wait their turn in order, so no agent can take all of the
//     executor. A request that waits on the app or a person (a permission,
//     an elicitation) is started on a task and then holds no thread: its
//     answer resumes it. A handler's error is answered as -32601 "Method not
//     found" {"method"} (ErrMethodNotFound), the agent-protocol error it
//     carries, -32800 "Request cancelled" (its context ended), or -32603
//     "Internal error" {"error"}.
//   - Before each line the reader asks the handler for room (WaitForRoom):
//     an agent whose streamed updates are not yet delivered stops being
//     read, and blocks on its pipe, until they are.
//   - One writer: each message is written whole, a burst of them in one
//     write; an answer waits, as a notification does, while too much is
//     queued for an agent that does not read.
//   - A "session/prompt" call whose context ends first sends "session/cancel"
//     for its session.
//   - An error object of the agent comes back as a wire error (code, message,
//     data) that PreserveACPError passes on.
//   - The connection closes when standard output ends or fails, or on Close.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/subprocess.h"
#include "core/task_limiter.h"
#include "rpc/connection.h"

namespace quillmar::agents {

using core::Json;

// The protocol version the helper speaks.
inline constexpr int kACPProtocolVersion = 1;

// Returned by a request handler for a method it does not serve.
const core::Error& ErrMethodNotFound();
// The failure of calls on a closed connection.
const core::Error& ErrACPConnectionClosed();

// An agent's requests of one connection that hold a thread at once.
inline constexpr size_t kMaxRunningRequests = 16;

// What the reader learns of a "session/update" notification without
// decoding its line: the text of its params and the two fields its routing
// reads.
struct SessionUpdateLine {
  std::string_view params;     // the object as the agent wrote it
  std::string_view sessionId;  // params.sessionId
  std::string_view kind;       // params.update.sessionUpdate; empty when there is none
};

// Scans line with no JSON tree built: set only when line is one JSON text
// that the decoder reads as a "session/update" notification (no "id") whose
// params are an object with one "sessionId" text and at most one "update",
// and whose session id and update kind are plain printable ASCII without
// escapes. Any other line (a request, a repeated or escaped key, deep
// nesting, a syntax error) gives nothing and is decoded as usual.
std::optional<SessionUpdateLine> ScanSessionUpdateLine(std::string_view line);

// What answers the agent's own requests and notifications.
class ACPClientHandler {
 public:
  using Reply = std::function<void(core::Result<Json>)>;

  virtual ~ACPClientHandler() = default;
  // On a task; ctx ends when the agent withdraws the request or the
  // connection closes.
  virtual core::Result<Json> HandleRequest(const core::Context& ctx, const std::string& method, const Json& params) = 0;
  // Whether method waits on the app or a person: HandleRequestAsync then
  // serves it instead of HandleRequest.
  virtual bool WaitsForAnswer(const std::string&) const { return false; }
  // Starts such a request on a task and returns without waiting; reply is
  // called exactly once, from any thread, when the request ends.
  virtual void HandleRequestAsync(const core::Context& ctx, const std::string& method, const Json& params,
                                  Reply reply) {
    reply(HandleRequest(ctx, method, params));
  }
  // On the reader, one at a time, in arrival order. lineBytes: the length
  // of the line the notification came on.
  virtual void HandleNotification(const core::Context& ctx, const std::string& method, const Json& params,
                                  size_t lineBytes) = 0;
  // On the reader, instead of decoding, for a line ScanSessionUpdateLine
  // reads: true when the handler has taken it (HandleNotification is then
  // not called for it); false lets it be decoded and handled as any other.
  virtual bool HandleSessionUpdateLine(const core::Context&, const SessionUpdateLine&, size_t /*lineBytes*/) {
    return false;
  }
  // On the reader before each line: returns when the handler can take more
  // (or ctx, the connection's, ends).
  virtual void WaitForRoom(const core::Context&) {}
};

class ACPConnection : public std::enable_shared_from_this<ACPConnection> {
 public:
  struct Options {
    // Shown every line of standard output before it is decoded (without
    // its LF), on the reader.
    std::function<void(std::string_view line)> lineObserver;
    // The agent-server name in log records.
    std::string serverName;
    // The longest line read; a longer one is skipped (and logged).
    size_t maxLine = 64 << 20;
    // The most requests of the agent served at once; beyond, a request is
    // answered -32603 at once.
    size_t maxInboundRequests = 1024;
  };

  // readFd: the child's standard output; writeFd: its standard input. Both
  // are owned. handler may be null (every request is then not found).
  static std::shared_ptr<ACPConnection> New(core::UniqueFd readFd, core::UniqueFd writeFd,
                                            std::shared_ptr<ACPClientHandler> handler, Options opts);
  ~ACPConnection();
  ACPConnection(const ACPConnection&) = delete;
  ACPConnection& operator=(const ACPConnection&) = delete;

  // Starts the reader task. False when no thread could be had (the
  // connection is then closed).
  bool Start();

  // Sends a request and waits for its answer, the end of ctx or the close.
  core::Result<Json> Call(const core::Context& ctx, const std::string& method, const Json& params);
  core::Status Notify(const std::string& method, const Json& params);

  // Ends writing: the agent reads the end of its standard input. Reading
  // goes on.
  core::Status CloseWrite();
  // Ends the connection: pending calls fail, request contexts end, the
  // reader stops.
  void Close();
  bool Closed() const { return closed_.Done(); }
  // A context that ends when the connection closes.
  const core::Context& ClosedContext() const { return closed_; }

 private:
  ACPConnection(std::shared_ptr<ACPClientHandler> handler, Options opts);
  void HandleMessage(rpc::Message msg);
  void HandleMessageUnguarded(rpc::Message msg);
  void ServeRequest(rpc::RequestID id, std::string method, Json params, core::Context ctx, core::CancelFunc cancel);
  // Answers the request id with result and lets its entry go.
  void Answer(const rpc::RequestID& id, const std::string& method, const core::Context& ctx,
              const core::CancelFunc& cancel, core::Result<Json> result);

  std::shared_ptr<ACPClientHandler> handler_;
  Options opts_;
  core::Context closed_;
  core::CancelFunc closeCtx_;
  std::shared_ptr<rpc::Connection> conn_;

  std::mutex mu_;
  std::map<std::string, core::CancelFunc> inbound_;  // by id key
  // Serves the agent's requests and writes the answers of those that
  // waited: this agent's share of the executor.
  core::TaskLimiter requests_{kMaxRunningRequests};
};

}  // namespace quillmar::agents
