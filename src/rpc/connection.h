// One JSON-RPC connection over a stream, whatever its framing: a reader task
// that decodes messages in arrival order, a writer that sends whole messages
// one at a time, and the helper's own requests (numbered 0, 1, 2, ...) with
// their waiting callers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "rpc/framing.h"
#include "rpc/message.h"
#include "rpc/pending_calls.h"
#include "rpc/stream.h"

namespace quillmar::rpc {

// The error of a call on a closed connection.
const core::Error& ErrClosed();

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Called on the reader task for each request or notification.
  using MessageHandler = std::function<void(const std::shared_ptr<Connection>&, Message)>;

  // What a connection to a peer other than the app needs; the defaults
  // cost nothing.
  struct Options {
    std::shared_ptr<const Framing> framing;  // null: headers
    // Skip mode, for a peer that may print anything: a message that cannot
    // be decoded (or whose params are nested too deep) is reported here and
    // skipped, reading goes on, a response without result reads as null,
    // and one that finds no caller is dropped without a word. Unset, such a
    // message ends the connection.
    std::function<void(const core::Error&)> onSkipped;
    // Shown each body before it is decoded, on the reader: true when it has
    // handled the body itself, which is then neither decoded nor handed to
    // onMessage (a peer's streamed notifications read with a light scan).
    std::function<bool(std::string_view body)> takeBody;
    // Run on the reader before each message is read; it may wait (a read
    // pause), and Close should end the wait.
    std::function<void()> beforeRead;
    // Run once when the connection closes.
    std::function<void()> onClose;
    // Told the failure that ends reading (read or framing) instead of the
    // "jsonrpc2: protocol error" line.
    std::function<void(const core::Error&)> onReadFailure;
    // Told the failure of a reply written in a batch by another writer
    // instead of the "jsonrpc2 handler: sending response" line.
    std::function<void(const std::string& id, const core::Error&)> onReplyFailure;
    // Replies too wait while too much is queued, as notifications do: for a
    // peer that sends requests without bound and need not read.
    bool repliesWait = false;
    // What calls fail with once the connection has closed.
    core::Error closedError = ErrClosed();
  };

  static std::shared_ptr<Connection> New(std::unique_ptr<Stream> stream, MessageHandler onMessage,
                                         std::shared_ptr<const Framing> framing = HeaderFraming());
  static std::shared_ptr<Connection> New(std::unique_ptr<Stream> stream, MessageHandler onMessage, Options opts);
  ~Connection();

  // Unique in the process (never 0): what tells this connection's requests
  // from another's with the same id.
  uint64_t Id() const { return id_; }

  // Starts the reader task. False when no thread could be had: the
  // connection is then closed, and the failure is stored in failure when
  // given, else logged.
  bool Start(core::Error* failure = nullptr);
  // Instead of Start: runs the reader on the calling thread until the
  // connection ends.
  void Run();
  // Instead of Start, for a transport that cuts messages itself: body is one
  // whole message, handled as the reader handles what it reads (decoding,
  // params errors, answers to calls, onMessage in order). Deliveries must
  // not overlap. False once the connection is over (closed, or ended by
  // this body).
  bool Deliver(std::string_view body);
  // The end of the delivered input: the connection closes.
  void EndInput();
  // Blocks until the connection has closed.
  void WaitClosed();
  bool Closed() const { return closed_.load(); }

  // Sends a notification. While a write is in progress and more than
  // kMaxQueuedNotifyBytes wait behind it, the caller waits for the peer to
  // read (replies never wait). A notification of a method given to
  // ReplaceQueued takes the place of one of that method still waiting to
  // be written: it carries a whole state, and only the latest counts.
  core::Status Notify(const std::string& method, const Json& params);
  // Before Start: method's notifications replace their queued predecessor.
  void ReplaceQueued(std::string method);
  // Sends a request and waits for its answer or the end of ctx; when ctx
  // ends first, onAbandoned (when given) runs.
  core::Result<Json> Call(const core::Context& ctx, const std::string& method, const Json& params,
                          const std::function<void()>& onAbandoned = {});
  // Replies to a request. A result that cannot be encoded is answered with an
  // error of code 0 holding the encoding failure.
  core::Status Reply(const RequestID& id, const Json& result);
  // Replies with a result already written as JSON text.
  core::Status ReplyText(const RequestID& id, const std::string& resultText);
  core::Status ReplyError(const RequestID& id, const core::WireError& err);

  // Writes what a NotifyBatch left queued, unless a write is in progress
  // (whose writer then writes it).
  core::Status Flush();

  // Ends writing alone, when the stream can: reading goes on.
  core::Status CloseWrite() { return stream_->CloseWrite(); }
  // Closes the stream; pending calls fail.
  void Close();

 private:
  Connection(std::unique_ptr<Stream> stream, MessageHandler onMessage, Options opts);
  void ReadLoop();
  bool HandleBody(const std::shared_ptr<Connection>& self, std::string_view body);
  // label: the request id of a reply (named in failure lines), else empty.
  // replaces: the method whose queued notification this one replaces.
  // waitForRoom: notifications wait while too much is queued.
  core::Status SendBody(std::string_view body, std::string_view label, const std::string* replaces = nullptr,
                        bool waitForRoom = false);
  // Writes the queue while it holds frames; lk holds writeMu_ and writing_
  // is set. label: the frame of the caller (its failure is its own).
  core::Status WriteQueued(std::unique_lock<std::mutex>& lk, std::string_view label);

  const uint64_t id_;
  std::unique_ptr<Stream> stream_;
  MessageHandler onMessage_;
  Options opts_;
  std::vector<std::string> replaceQueued_;
  std::mutex writeMu_;
  std::condition_variable writeCv_;  // the queue was taken by the writer
  std::string outQueue_;
  std::vector<std::string> outLabels_;
  // What the writer is writing, kept between batches (with their capacity)
  // so that a steady flow of replies allocates nothing; only the writer of
  // the moment touches them.
  std::string writingBatch_;
  std::vector<std::string> writingLabels_;
  // The frames in outQueue_ that a newer notification of their method
  // replaces: where they start and how long they are.
  struct Replaceable {
    size_t at = 0;
    size_t size = 0;
    const std::string* method = nullptr;  // an element of replaceQueued_
  };
  std::vector<Replaceable> replaceable_;
  bool writing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;  // readerDone_ and closed_, for WaitClosed
  std::atomic<bool> closed_{false};
  bool readerDone_ = false;
  PendingCalls calls_;
};

// Queued notification bytes behind a write in progress past which Notify
// waits for the peer.
inline constexpr size_t kMaxQueuedNotifyBytes = size_t(16) << 20;

// While one is alive on a thread, the notifications that thread sends are
// queued instead of written, until the batch ends or kBatchWriteBytes wait
// on their connection: a burst of them leaves in a few writes. Their order
// with every other frame of the connection stays that of the calls; a reply
// written meanwhile takes them along. Batches on one thread nest.
class NotifyBatch {
 public:
  NotifyBatch();
  ~NotifyBatch();
  NotifyBatch(const NotifyBatch&) = delete;
  NotifyBatch& operator=(const NotifyBatch&) = delete;
};
inline constexpr size_t kBatchWriteBytes = 32 * 1024;

}  // namespace quillmar::rpc
