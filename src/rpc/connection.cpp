#include "rpc/connection.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/gofmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/tasks.h"

#include <thread>

namespace quillmar::rpc {

using core::Error;
using core::Fail;

QUILLMAR_SENTINEL(ErrClosed, "jsonrpc2: connection is closed")

namespace {
// A write or encoding buffer larger than this is let go after its message.
constexpr size_t kKeepWriteBytes = 64 * 1024;

// The notify batches of this thread: how deep they nest and the connections
// holding frames until the outermost ends.
struct BatchState {
  int depth = 0;
  std::vector<std::pair<const Connection*, std::weak_ptr<Connection>>> held;

  void Hold(const Connection* c, std::weak_ptr<Connection> w) {
    for (const auto& h : held)
      if (h.first == c) return;
    held.emplace_back(c, std::move(w));
  }
};
thread_local BatchState tBatch;
}  // namespace

NotifyBatch::NotifyBatch() { ++tBatch.depth; }

NotifyBatch::~NotifyBatch() {
  if (--tBatch.depth > 0) return;
  auto held = std::move(tBatch.held);
  tBatch.held.clear();
  // A failure here has no caller left to tell: a peer that has gone ends
  // its connection as any failed write does.
  for (auto& h : held)
    if (auto c = h.second.lock()) (void)c->Flush();
}

std::shared_ptr<Connection> Connection::New(std::unique_ptr<Stream> stream, MessageHandler onMessage,
                                            std::shared_ptr<const Framing> framing) {
  Options opts;
  opts.framing = std::move(framing);
  return New(std::move(stream), std::move(onMessage), std::move(opts));
}

std::shared_ptr<Connection> Connection::New(std::unique_ptr<Stream> stream, MessageHandler onMessage, Options opts) {
  return std::shared_ptr<Connection>(new Connection(std::move(stream), std::move(onMessage), std::move(opts)));
}

namespace {
std::atomic<uint64_t> gNextConnectionId{1};
}  // namespace

Connection::Connection(std::unique_ptr<Stream> stream, MessageHandler onMessage, Options opts)
    : id_(gNextConnectionId.fetch_add(1)),
      stream_(std::move(stream)),
      onMessage_(std::move(onMessage)),
      opts_(std::move(opts)),
      calls_(opts_.closedError) {
  if (!opts_.framing) opts_.framing = HeaderFraming();
}

Connection::~Connection() = default;

bool Connection::Start(core::Error* failure) {
  auto self = shared_from_this();
  try {
    std::thread([self] { self->ReadLoop(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    // No thread for the reader (a thread limit): the connection cannot be
    // served and ends at once.
    if (failure) *failure = Error::New(e.what());
    else core::log::PlainLine(std::string("jsonrpc2: starting the reader: ") + e.what());
    Close();
    std::lock_guard lk(mu_);
    readerDone_ = true;
    cv_.notify_all();
    return false;
  }
}

void Connection::ReadLoop() {
  auto reader = opts_.framing->NewReader(*stream_);
  auto self = shared_from_this();
  for (;;) {
    if (opts_.beforeRead) {
      opts_.beforeRead();
      if (closed_.load()) break;
    }
    auto body = reader->NextView();
    if (!body) {
      if (body.error() && !closed_.load()) {
        if (opts_.onReadFailure) opts_.onReadFailure(body.error());
        else core::log::PlainLine("jsonrpc2: protocol error: " + body.error().text());
      }
      break;
    }
    if (!HandleBody(self, *body)) break;
  }
  Close();
  std::lock_guard lk(mu_);
  readerDone_ = true;
  cv_.notify_all();
}

void Connection::Run() { ReadLoop(); }

bool Connection::Deliver(std::string_view body) {
  if (closed_.load()) return false;
  if (HandleBody(shared_from_this(), body)) return true;
  EndInput();
  return false;
}

// One message body, by the reader's rules: decoded, its params checked,
// answers handed to their calls, the rest to onMessage in order. False when
// the body ends the connection.
bool Connection::HandleBody(const std::shared_ptr<Connection>& self, std::string_view body) {
  if (opts_.takeBody && opts_.takeBody(body)) return true;
  const bool skip = static_cast<bool>(opts_.onSkipped);
  auto msg = DecodeMessage(body, skip);
  if (!msg) {
    if (skip) {
      opts_.onSkipped(msg.error());
      return true;
    }
    if (!closed_.load()) core::log::PlainLine("jsonrpc2: protocol error: " + msg.error().text());
    return false;
  }
  msg->bytes = body.size();
  if (msg->method == "exit") msg->paramsError.clear();  // exit reads no params: it still ends the session
  if (!msg->paramsError.empty() && skip) {
    opts_.onSkipped(Error::New(msg->paramsError));
    return true;
  }
  if (!msg->paramsError.empty()) {
    // Only the params could not be read: the request fails, the connection goes on.
    core::WireError refused{-32602, msg->paramsError, std::nullopt};
    if (msg->kind == Message::Kind::Request) {
      // Written by a task: the reader never waits on the peer.
      core::Go([self, id = msg->id, refused] {
        if (auto s = self->ReplyError(id, refused); !s)
          core::log::PlainLine("jsonrpc2 handler: sending response " + id.Key() + ": " + s.error().text());
      });
    } else {
      core::log::PlainLine("jsonrpc2 handler: notification " + core::GoQuote(msg->method) +
                           " handling error: " + WireErrorText(refused));
    }
    return true;
  }
  if (msg->kind == Message::Kind::Response) {
    bool taken = !msg->id.isString && calls_.Resolve(msg->id.num, std::move(msg->result), std::move(msg->error));
    if (!taken && !skip)
      core::log::PlainLine("jsonrpc2: ignoring response #" + msg->id.Key() + " with no corresponding request");
    return true;
  }
  onMessage_(self, std::move(*msg));
  return true;
}

void Connection::EndInput() {
  Close();
  std::lock_guard lk(mu_);
  readerDone_ = true;
  cv_.notify_all();
}

void Connection::WaitClosed() {
  std::unique_lock lk(mu_);
  // A reader blocked in a read of standard input does not wake when the
  // descriptor is closed under it, so a closed connection counts as ended.
  cv_.wait(lk, [&] { return readerDone_ || closed_.load(); });
}

void Connection::Close() {
  if (closed_.exchange(true)) return;
  (void)stream_->Close();
  calls_.Close();
  {
    std::lock_guard wl(writeMu_);
    writeCv_.notify_all();
  }
  {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  if (opts_.onClose) opts_.onClose();
}

void Connection::ReplaceQueued(std::string method) { replaceQueued_.push_back(std::move(method)); }

core::Status Connection::SendBody(std::string_view body, std::string_view label, const std::string* replaces,
                                  bool waitForRoom) {
  if (closed_.load()) return Fail(opts_.closedError);
  // Writers queue their frame; whoever finds nobody writing writes what is
  // queued in one call, so a burst of replies costs a few system calls. A
  // failed batch is reported to its writer and, for the other replies in it,
  // on standard error.
  std::unique_lock lk(writeMu_);
  if (waitForRoom) {
    // A peer that does not read holds back who notifies it, not memory.
    writeCv_.wait(lk, [&] { return !writing_ || outQueue_.size() <= kMaxQueuedNotifyBytes || closed_.load(); });
    if (closed_.load()) return Fail(opts_.closedError);
  }
  if (replaces) {
    // The state still waiting to be written is out of date: its frame goes.
    for (auto it = replaceable_.begin(); it != replaceable_.end(); ++it) {
      if (it->method != replaces) continue;
      outQueue_.erase(it->at, it->size);
      for (auto later = it + 1; later != replaceable_.end(); ++later) later->at -= it->size;
      replaceable_.erase(it);
      break;
    }
  }
  size_t at = outQueue_.size();
  opts_.framing->Encode(body, outQueue_);
  if (replaces) replaceable_.push_back({at, outQueue_.size() - at, replaces});
  if (!label.empty()) outLabels_.emplace_back(label);
  if (writing_) return {};
  // A notification (no label, and it waits for room) sent inside a batch
  // waits for the batch's end while little is queued.
  if (label.empty() && waitForRoom && tBatch.depth > 0 && outQueue_.size() < kBatchWriteBytes) {
    tBatch.Hold(this, weak_from_this());
    return {};
  }
  writing_ = true;
  return WriteQueued(lk, label);
}

core::Status Connection::Flush() {
  std::unique_lock lk(writeMu_);
  if (writing_ || outQueue_.empty()) return {};
  writing_ = true;
  return WriteQueued(lk, "");
}

core::Status Connection::WriteQueued(std::unique_lock<std::mutex>& lk, std::string_view label) {
  core::Status result;
  while (!outQueue_.empty()) {
    // The queue and the batch trade buffers, so both keep their capacity.
    writingBatch_.swap(outQueue_);
    writingLabels_.swap(outLabels_);
    replaceable_.clear();
    writeCv_.notify_all();
    lk.unlock();
    core::Status st = closed_.load() ? core::Status(Fail(opts_.closedError)) : stream_->Write(writingBatch_);
    // A peer that has gone never reads another reply: the connection ends.
    if (!st && st.error().Is(ErrPeerGone())) Close();
    if (!st && result) {
      result = st;
      // The writer's own reply is reported by its caller.
      bool own = !label.empty();
      for (const auto& l : writingLabels_) {
        if (own && l == label) {
          own = false;
          continue;
        }
        if (opts_.onReplyFailure) opts_.onReplyFailure(l, st.error());
        else core::log::PlainLine("jsonrpc2 handler: sending response " + l + ": " + st.error().text());
      }
    }
    // One large message leaves no large buffer behind.
    writingBatch_.clear();
    if (writingBatch_.capacity() > kKeepWriteBytes) std::string().swap(writingBatch_);
    writingLabels_.clear();
    lk.lock();
  }
  writing_ = false;
  writeCv_.notify_all();
  return result;
}

namespace {

// Outgoing bodies are encoded into a buffer of the encoding thread, kept
// between messages unless one made it large; it is free again once SendBody
// has queued the frame.
std::string& EncodeBuffer() {
  thread_local std::string buf;
  buf.clear();
  return buf;
}

void ReleaseEncodeBuffer(std::string& buf) {
  if (buf.capacity() > kKeepWriteBytes) std::string().swap(buf);
}

void AppendID(const RequestID& id, std::string& out) {
  if (id.isString) {
    core::AppendJsonString(id.str, out);
    return;
  }
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, id.num);
  out.append(digits, r.ptr);
}

// {"jsonrpc":"2.0","id":ID,"result":RESULT} and the like: the member order
// of an encoded message record.
void AppendResponse(const RequestID& id, std::string_view member, const Json& value, std::string& out) {
  out += R"({"jsonrpc":"2.0","id":)";
  AppendID(id, out);
  out += ",\"";
  out += member;
  out += "\":";
  core::AppendJson(value, out);
  out += '}';
}

// {"jsonrpc":"2.0","id":ID,"method":METHOD,"params":PARAMS} into out: a
// notification (id null) has no id, and null params are left out.
core::Status EncodeRequest(const RequestID* id, const std::string& method, const Json& params, std::string& out) {
  try {
    out += R"({"jsonrpc":"2.0",)";
    if (id) {
      out += R"("id":)";
      AppendID(*id, out);
      out += ',';
    }
    out += R"("method":)";
    core::AppendJsonString(method, out);
    if (!params.is_null()) {
      out += ",\"params\":";
      core::AppendJson(params, out);
    }
    out += '}';
  } catch (const std::exception& e) {
    ReleaseEncodeBuffer(out);
    return Fail(e.what());
  }
  return {};
}

}  // namespace

core::Status Connection::Notify(const std::string& method, const Json& params) {
  std::string& body = EncodeBuffer();
  if (auto st = EncodeRequest(nullptr, method, params, body); !st) return st;
  const std::string* replaces = nullptr;
  for (const auto& r : replaceQueued_)
    if (r == method) replaces = &r;
  auto st = SendBody(body, "", replaces, true);
  ReleaseEncodeBuffer(body);
  return st;
}

core::Result<Json> Connection::Call(const core::Context& ctx, const std::string& method, const Json& params,
                                    const std::function<void()>& onAbandoned) {
  return calls_.Call(
      ctx,
      [&](uint64_t id) -> core::Status {
        std::string& body = EncodeBuffer();
        RequestID rid = RequestID::Number(id);
        if (auto st = EncodeRequest(&rid, method, params, body); !st) return st;
        auto st = SendBody(body, "");
        ReleaseEncodeBuffer(body);
        return st;
      },
      onAbandoned);
}

core::Status Connection::Reply(const RequestID& id, const Json& result) {
  std::string& body = EncodeBuffer();
  try {
    AppendResponse(id, "result", result, body);
  } catch (const std::exception& e) {
    ReleaseEncodeBuffer(body);
    // The request failed after all: it is answered and logged as such.
    std::string text = std::string("encoding the reply: ") + e.what();
    core::log::PlainLine("jsonrpc2 handler: sending response " + id.Key() + ": " + text);
    return ReplyError(id, core::WireError{-32603, text, std::nullopt, false});
  }
  auto st = SendBody(body, id.Key(), nullptr, opts_.repliesWait);
  ReleaseEncodeBuffer(body);
  return st;
}

core::Status Connection::ReplyText(const RequestID& id, const std::string& resultText) {
  // The bytes Reply writes for the result resultText holds.
  std::string& body = EncodeBuffer();
  body.reserve(resultText.size() + 64);
  body += R"({"jsonrpc":"2.0","id":)";
  AppendID(id, body);
  body += R"(,"result":)";
  body += resultText;
  body += '}';
  auto st = SendBody(body, id.Key(), nullptr, opts_.repliesWait);
  ReleaseEncodeBuffer(body);
  return st;
}

core::Status Connection::ReplyError(const RequestID& id, const core::WireError& err) {
  std::string& body = EncodeBuffer();
  try {
    AppendResponse(id, "error", WireErrorToJson(err), body);
  } catch (const std::exception&) {
    // Only the data can be at fault: the code and message still reach the peer.
    body.clear();
    AppendResponse(id, "error", Json{{"code", err.code}, {"message", err.message}}, body);
  }
  auto st = SendBody(body, id.Key(), nullptr, opts_.repliesWait);
  ReleaseEncodeBuffer(body);
  return st;
}

}  // namespace quillmar::rpc
