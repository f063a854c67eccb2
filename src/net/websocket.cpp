// The WebSocket handle that handlers hold: a queue of received messages and
// writes handed to the connection's strand. Knows the connection only
// through WsControl, so it needs neither Asio nor Beast.
#include <future>

#include "net/http_internal.h"
#include "net/http_server.h"

namespace quillmar::net {

using namespace core;

// Handle methods run on the caller's threads and meet the connection only through the shared State
// and a weak pointer to its control side. Incoming messages reach the inbox under the State's
// mutex, and the condition variable wakes a blocked reader. Outgoing ones travel the other way as
// items posted to the strand. Once the connection ends, its stored error answers later reads and
// sends, but messages already in the inbox are still handed out first.
QUILLMAR_SENTINEL(ErrWebSocketClosed, "websocket: connection closed")
QUILLMAR_SENTINEL(ErrWebSocketBacklog, "websocket: too many messages waiting to be written")

// ---- WebSocket handle ----

WebSocket::~WebSocket() = default;

Result<WebSocketMessage> WebSocket::Read() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->inbox.empty() || st_->ended; });
  // An empty inbox after the wait means the connection has ended.
  if (st_->inbox.empty()) return Fail(st_->err);
  WebSocketMessage m = std::move(st_->inbox.front());
  st_->inbox.pop_front();
  // Reading restarts only at half the limit, so a full inbox does not stop and start it for each
  // message. With maxQueued 8, OnRead pauses at 8 waiting messages and this resumes at 4.
  bool resume = st_->paused && !st_->ended && st_->inbox.size() <= st_->maxQueued / 2;
  if (resume) st_->paused = false;
  lk.unlock();
  if (resume) {
    if (auto ctl = st_->ctl.lock()) ctl->PostResume();
  }
  return m;
}

namespace {

// Blocks until the item is written, except on the strand itself, where waiting would stop the very
// thread that must do the write.
Status SendItem(const std::shared_ptr<WebSocket::State>& st, internal::WsControl::Item item) {
  {
    std::lock_guard lk(st->mu);
    if (st->ended) return Fail(st->err);
  }
  auto ctl = st->ctl.lock();
  if (!ctl) return Fail(ErrWebSocketClosed());
  bool inStrand = ctl->InStrand();
  std::future<Status> fut;
  if (!inStrand) {
    item.done = std::make_shared<std::promise<Status>>();
    fut = item.done->get_future();
  }
  if (!ctl->PostItem(std::move(item))) return Fail(ErrWebSocketClosed());
  // Dropping the reference lets the connection be destroyed during the wait. Its unfulfilled
  // promise then breaks, and get() throws the future_error handled below.
  ctl.reset();
  if (inStrand) return {};  // on the connection's own thread: queued, cannot wait
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return Fail(ErrWebSocketClosed());
  }
}

}  // namespace

Status WebSocket::Send(std::string_view text) {
  internal::WsControl::Item it;
  it.kind = internal::WsControl::Item::Kind::Text;
  it.data = std::string(text);
  return SendItem(st_, std::move(it));
}

Status WebSocket::SendBinary(std::string_view data) {
  internal::WsControl::Item it;
  it.kind = internal::WsControl::Item::Kind::Binary;
  it.data = std::string(data);
  return SendItem(st_, std::move(it));
}

void WebSocket::Close(uint16_t code, std::string_view reason) {
  if (auto ctl = st_->ctl.lock()) ctl->PostClose(code, std::string(reason));
}

void WebSocket::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->ended; });
}

bool WebSocket::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, d, [&] { return st_->ended; });
}

bool WebSocket::Ended() const {
  std::lock_guard lk(st_->mu);
  return st_->ended;
}

Error WebSocket::Err() const {
  std::lock_guard lk(st_->mu);
  return st_->err;
}

void WebSocket::Start(MessageFn onMessage, EndFn onEnd) {
  {
    std::lock_guard lk(st_->mu);
    st_->started = true;
  }
  // The copy is needed because PostStart receives the original by move, even when it refuses and
  // the end must be reported here.
  EndFn end = onEnd;
  if (auto ctl = st_->ctl.lock(); ctl && ctl->PostStart(std::move(onMessage), std::move(onEnd))) return;
  std::unique_lock lk(st_->mu);
  Error err = st_->err ? st_->err : ErrWebSocketClosed();
  lk.unlock();
  end(err);
}

// Counterpart of Read for messages delivered by callback: they count in held instead of the inbox,
// and the same half-limit rule resumes reading.
void WebSocket::Taken() {
  std::unique_lock lk(st_->mu);
  if (st_->held > 0) --st_->held;
  bool resume = st_->paused && !st_->ended && st_->held <= st_->maxQueued / 2;
  if (resume) st_->paused = false;
  lk.unlock();
  if (resume) {
    if (auto ctl = st_->ctl.lock()) ctl->PostResume();
  }
}

bool WebSocket::Started() const {
  std::lock_guard lk(st_->mu);
  return st_->started;
}

// Never waits for the write; maxUnsent bounds what can pile up instead.
Status WebSocket::Post(std::string text) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->ended) return Fail(st_->err);
    if (st_->unsent >= st_->maxUnsent) return Fail(ErrWebSocketBacklog());
    ++st_->unsent;
  }
  internal::WsControl::Item it;
  it.kind = internal::WsControl::Item::Kind::Text;
  it.data = std::move(text);
  // Captures the State, not this handle, so the count can still be lowered after the handle is
  // gone.
  it.then = [st = st_](const Status&) {
    std::lock_guard lk(st->mu);
    --st->unsent;
  };
  auto ctl = st_->ctl.lock();
  if (ctl && ctl->PostItem(std::move(it))) return {};
  std::lock_guard lk(st_->mu);
  --st_->unsent;
  return Fail(ErrWebSocketClosed());
}

// The marker carries no data; fn runs when the items queued before it are written, or with the
// error if they cannot be.
void WebSocket::AfterWritten(std::function<void(Status)> fn) {
  internal::WsControl::Item it;
  it.kind = internal::WsControl::Item::Kind::Marker;
  it.then = fn;
  auto ctl = st_->ctl.lock();
  if (ctl && ctl->PostItem(std::move(it))) return;
  std::unique_lock lk(st_->mu);
  Error err = st_->err ? st_->err : ErrWebSocketClosed();
  lk.unlock();
  fn(Fail(err));
}

Error WebSocket::ReadEach(const std::function<void(WebSocketMessage)>& fn) {
  for (;;) {
    auto m = Read();
    if (!m) return m.error();
    fn(std::move(*m));
  }
}

}  // namespace quillmar::net
