#include "rpc/connection.h"

#include <system_error>

#include "core/gofmt.h"
#include "core/log.h"
#include "core/tasks.h"

#include <thread>

namespace quillmar::rpc {

using core::Error;
using core::Fail;

QUILLMAR_SENTINEL(ErrClosed, "jsonrpc2: connection is closed")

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
  const bool skip = static_cast<bool>(opts_.onSkipped);
  for (;;) {
    if (opts_.beforeRead) {
      opts_.beforeRead();
      if (closed_.load()) break;
    }
    auto body = reader->Next();
    if (!body) {
      if (body.error() && !closed_.load()) {
        if (opts_.onReadFailure) opts_.onReadFailure(body.error());
        else core::log::PlainLine("jsonrpc2: protocol error: " + body.error().text());
      }
      break;
    }
    auto msg = DecodeMessage(*body, skip);
    if (!msg) {
      if (skip) {
        opts_.onSkipped(msg.error());
        continue;
      }
      if (!closed_.load()) core::log::PlainLine("jsonrpc2: protocol error: " + msg.error().text());
      break;
    }
    msg->bytes = body->size();
    if (msg->method == "exit") msg->paramsError.clear();  // exit reads no params: it still ends the session
    if (!msg->paramsError.empty() && skip) {
      opts_.onSkipped(Error::New(msg->paramsError));
      continue;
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
      continue;
    }
    if (msg->kind == Message::Kind::Response) {
      bool taken = !msg->id.isString && calls_.Resolve(msg->id.num, std::move(msg->result), std::move(msg->error));
      if (!taken && !skip)
        core::log::PlainLine("jsonrpc2: ignoring response #" + msg->id.Key() + " with no corresponding request");
      continue;
    }
    onMessage_(self, std::move(*msg));
  }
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

core::Status Connection::SendBody(const std::string& body, std::string label, const std::string* replaces,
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
  if (!label.empty()) outLabels_.push_back(label);
  if (writing_) return {};
  writing_ = true;
  core::Status result;
  while (!outQueue_.empty()) {
    std::string batch;
    std::vector<std::string> labels;
    batch.swap(outQueue_);
    labels.swap(outLabels_);
    replaceable_.clear();
    writeCv_.notify_all();
    lk.unlock();
    core::Status st = closed_.load() ? core::Status(Fail(opts_.closedError)) : stream_->Write(batch);
    // A peer that has gone never reads another reply: the connection ends.
    if (!st && st.error().Is(ErrPeerGone())) Close();
    if (!st && result) {
      result = st;
      // The writer's own reply is reported by its caller.
      bool own = !label.empty();
      for (const auto& l : labels) {
        if (own && l == label) {
          own = false;
          continue;
        }
        if (opts_.onReplyFailure) opts_.onReplyFailure(l, st.error());
        else core::log::PlainLine("jsonrpc2 handler: sending response " + l + ": " + st.error().text());
      }
    }
    lk.lock();
  }
  writing_ = false;
  writeCv_.notify_all();
  return result;
}

core::Status Connection::Send(const Json& msg) {
  std::string body;
  try {
    body = EncodeMessage(msg);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return SendBody(body, "");
}

core::Status Connection::Notify(const std::string& method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  std::string body;
  try {
    body = EncodeMessage(m);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  const std::string* replaces = nullptr;
  for (const auto& r : replaceQueued_)
    if (r == method) replaces = &r;
  return SendBody(body, "", replaces, true);
}

core::Result<Json> Connection::Call(const core::Context& ctx, const std::string& method, const Json& params,
                                    const std::function<void()>& onAbandoned) {
  return calls_.Call(
      ctx,
      [&](uint64_t id) {
        Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) m["params"] = params;
        return Send(m);
      },
      onAbandoned);
}

core::Status Connection::Reply(const RequestID& id, const Json& result) {
  std::string body;
  try {
    Json m = {{"jsonrpc", "2.0"}, {"id", id.ToJson()}, {"result", result}};
    body = EncodeMessage(m);
  } catch (const std::exception& e) {
    // The request failed after all: it is answered and logged as such.
    std::string text = std::string("encoding the reply: ") + e.what();
    core::log::PlainLine("jsonrpc2 handler: sending response " + id.Key() + ": " + text);
    return ReplyError(id, core::WireError{-32603, text, std::nullopt, false});
  }
  return SendBody(body, id.Key(), nullptr, opts_.repliesWait);
}

core::Status Connection::ReplyText(const RequestID& id, const std::string& resultText) {
  // The bytes Reply writes for the result resultText holds.
  std::string body = R"({"jsonrpc":"2.0","id":)";
  core::AppendJson(body, id.ToJson());
  body.reserve(body.size() + resultText.size() + 12);
  body += R"(,"result":)";
  body += resultText;
  body += '}';
  return SendBody(body, id.Key(), nullptr, opts_.repliesWait);
}

core::Status Connection::ReplyError(const RequestID& id, const core::WireError& err) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id.ToJson()}, {"error", WireErrorToJson(err)}};
  std::string body;
  try {
    body = EncodeMessage(m);
  } catch (const std::exception&) {
    // Only the data can be at fault: the code and message still reach the peer.
    Json plain = {{"jsonrpc", "2.0"}, {"id", id.ToJson()}, {"error", {{"code", err.code}, {"message", err.message}}}};
    body = EncodeMessage(plain);
  }
  return SendBody(body, id.Key(), nullptr, opts_.repliesWait);
}

}  // namespace quillmar::rpc
