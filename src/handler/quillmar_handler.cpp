#include "handler/quillmar_handler.h"

#include "core/http_client.h"
#include "core/log.h"
#include "engagement/client.h"
#include "engagement/telemetry.h"
#include "nav/server.h"
#include "core/tasks.h"
#include "methods/errors.h"
#include "methods/origin.h"
#include "rpc/message.h"

namespace quillmar::handler {

using core::Error;
using core::Json;

namespace {
std::string DetailedErrorText(const Error& err) {
  if (!err) return "<nil>";
  if (err.HasStack()) return err.text() + "\n" + err.stack();
  if (const auto& w = err.wire(); w && !w->application) return rpc::WireErrorText(*w);
  return err.text();
}
}  // namespace

const Error& ErrInvalidRequestParams() {
  static const Error e = Error::Sentinel("invalid request params");
  return e;
}

QuillmarHandler::QuillmarHandler() {
  exitProcess = [](int code) {
    core::log::Flush();
    std::fflush(nullptr);
    std::_Exit(code);
  };
  engagement_ = engagement::Client::NewDefault(core::DefaultHTTPClient());
  navServer_ = std::make_unique<nav::Server>();
  telemetry_ = std::make_unique<engagement::Telemetry>([this] { return config()->sessionId; });
  reportError_ = [eng = engagement_](const std::string& component, const std::string& operation, const Error& err) {
    eng->CaptureError(component, operation, err);
  };
  // The clean-up list that `shutdown` runs, in order.
  cleanupFns_.push_back([eng = engagement_] { return eng->Close(); });
  cleanupFns_.push_back([this] { return navServer_->Close(); });

  router_.initialize = [this](rpc::Request& r) { return initialize(r); };
  router_.initialized = [this](rpc::Request& r) { return initialized(r); };
  router_.shutdown = [this](rpc::Request& r) { return shutdown(r); };
  router_.exit = [this](rpc::Request& r) { return exit(r); };
  router_.didChangeConfiguration = [this](rpc::Request& r) { return workspaceDidChangeConfiguration(r); };
  router_.cancelRequest = [this](rpc::Request& r) {
    Error err = cancelRequestOutcome(r);
    return rpc::Outcome{nullptr, true, !err.Is(ErrInvalidRequestParams()), err};
  };
  router_.setTrace = [this](rpc::Request& r) {
    setTrace(r.params);
    return rpc::Outcome{nullptr, true, true, {}};
  };
  router_.logTrace = [this](rpc::Request& r) {
    logTrace(r.params);
    return rpc::Outcome{nullptr, true, true, {}};
  };
}

QuillmarHandler::~QuillmarHandler() = default;

rpc::Outcome QuillmarHandler::Handle(rpc::Request& req) {
  hub_.SetPrimary(req.notify);
  req.notify = hub_.WrapNotify(methods::kPrimaryOrigin, req.notify);
  return handleCore(req, methods::kPrimaryOrigin);
}

rpc::Outcome QuillmarHandler::HandleRemote(const std::string& origin, rpc::Request& req) {
  req.notify = hub_.WrapNotify(origin, req.notify);
  return handleCore(req, origin);
}

std::shared_ptr<const WorkspaceFolders> QuillmarHandler::GetWorkspaceFolders() {
  std::lock_guard lk(mx_);
  return workspaceFolders_;
}

bool QuillmarHandler::ClientSupportsWatchedFiles() {
  std::lock_guard lk(mx_);
  return clientSupportsWatchedFiles_;
}

bool QuillmarHandler::IsConcurrentMethod(const std::string& method) {
  std::lock_guard lk(mx_);
  return concurrentMethods_.count(method) > 0;
}

std::pair<core::Context, core::CancelFunc> QuillmarHandler::newRequestContext(const std::string& method) {
  if (noDeadlineMethods_.count(method)) return core::WithCancel(core::Context());
  if (concurrentMethods_.count(method)) return core::WithTimeout(core::Context(), kConcurrentTimeout);
  return core::WithTimeout(core::Context(), kSerializedTimeout);
}

void QuillmarHandler::AddTombstoneLocked(const std::string& key) {
  requestCancelByID_[key] = CancelState{nullptr, true};
  tombstoneOrder_.push_back(key);
  // Bounded: the oldest tombstones go first.
  while (tombstoneOrder_.size() > kMaxTombstones) {
    std::string old = std::move(tombstoneOrder_.front());
    tombstoneOrder_.pop_front();
    auto it = requestCancelByID_.find(old);
    if (it != requestCancelByID_.end() && it->second.requested) requestCancelByID_.erase(it);
  }
}

std::pair<std::function<void()>, bool> QuillmarHandler::addInFlightRequest(const rpc::RequestID& id,
                                                                           core::CancelFunc cancel) {
  std::string key = id.Key();
  bool canceledFirst = false;
  {
    std::lock_guard lk(inflightMu_);
    auto it = requestCancelByID_.find(key);
    if (it != requestCancelByID_.end() && it->second.requested) {
      cancel();
      canceledFirst = true;
    } else {
      requestCancelByID_[key] = CancelState{cancel, false};
    }
  }
  return {[this, key] {
            std::lock_guard lk(inflightMu_);
            requestCancelByID_.erase(key);
          },
          canceledFirst};
}

rpc::Outcome QuillmarHandler::handleCore(rpc::Request& req, const std::string& origin) {
  // 1. The shutdown gate.
  if (receivedShutdown_.load() && req.method != "exit") {
    return rpc::Outcome{nullptr, true, true,
                        Error::Wire(core::WireError{-32602, "shutdown has been received, no message but exit should be sent", std::nullopt, false})};
  }
  // 2-4. A fresh context with the origin, and the start time.
  auto [ctx, cancel] = newRequestContext(req.method);
  req.context = methods::WithClientOrigin(ctx, origin);
  auto start = std::chrono::steady_clock::now();

  // 5. The in-flight table. Notifications never enter it: a cancellation can
  // only name a request, and the zero id of a notification would otherwise
  // meet request 0's entry or tombstone.
  std::function<void()> remove;
  bool canceledFirst = false;
  if (req.method != "$/cancelRequest" && !req.isNotification) {
    std::tie(remove, canceledFirst) = addInFlightRequest(req.id, cancel);
  }

  rpc::Outcome out;
  bool faulted = false;
  if (canceledFirst) {
    out = rpc::Outcome{nullptr, true, true, {}};
  } else {
    // 6. Dispatch.
    try {
      auto it = extensionHandlers_.find(req.method);
      if (it != extensionHandlers_.end()) {
        MethodResult r = it->second(req.context, req);
        out.found = true;
        out.result = std::move(r.result);
        out.err = std::move(r.err);
        out.accepted = !out.err.Is(ErrInvalidRequestParams());
      } else {
        out = router_.Handle(req);
      }
    } catch (...) {
      faulted = true;
      out = rpc::Outcome{nullptr, true, false, core::ErrFromPanicValue(std::current_exception())};
    }
  }
  // 7. Completion steps.
  if (remove) remove();
  complete(req, out, faulted, canceledFirst, start);
  cancel();
  return out;
}

void QuillmarHandler::complete(rpc::Request& req, rpc::Outcome& out, bool faulted, bool canceledByClient,
                               std::chrono::steady_clock::time_point start) {
  auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (out.err && !canceledByClient && !out.err.Is(core::ErrCanceled()) && !out.err.Is(core::ErrDeadlineExceeded()) &&
      reportError_) {
    reportError_(kHelperComponent, faulted ? "rpc_panic" : "rpc_error",
                 Error::WrapWithText(out.err, req.method + ": " + out.err.text()));
  }
  if (!out.err && req.method == "quillmar/acpNav/list") return;
  core::log::Attrs attrs = {
      {"method", req.method},
      {"error", DetailedErrorText(out.err)},
      {"method_valid", out.found},
      {"params_valid", out.accepted},
      {"duration_ms", static_cast<int64_t>(durationMs)},
      {"jsonrpc_request_id", req.id.Key()},
  };
  if (auto [data, ok] = jsonrpcErrorData(out.err); ok) attrs.emplace_back("error_data", data);
  if (canceledByClient) attrs.emplace_back("canceled_by_client", true);
  core::log::Write(out.err ? core::log::Level::Error : core::log::Level::Info, "jsonrpc handled", attrs);
}

Error QuillmarHandler::cancelRequestOutcome(rpc::Request& r) {
  auto s = cancelRequest(r.params);
  return s ? Error() : s.error();
}

core::Status QuillmarHandler::cancelRequest(const Json& params) {
  // The id is an integer that fits 32 bits, or a text.
  const Json* id = nullptr;
  if (params.is_object()) {
    auto it = params.find("id");
    if (it != params.end() && !it->is_null()) id = &*it;
  }
  if (!id) return core::Fail("invalid id type");
  std::string key;
  if (id->is_number_integer() || id->is_number_unsigned()) {
    if (id->is_number_unsigned() ? id->get<uint64_t>() > 2147483647ULL
                                 : (id->get<int64_t>() < -2147483648LL || id->get<int64_t>() > 2147483647LL))
      return core::Fail(Error::WrapWithText(ErrInvalidRequestParams(),
                                            "json: cannot unmarshal number " + core::DumpJson(*id) + " into Go value of type int32"));
    key = std::to_string(id->get<int64_t>());
  } else if (id->is_string()) {
    key = rpc::RequestID::String(id->get<std::string>()).Key();
  } else {
    return core::Fail("invalid id type");
  }
  bool cancelledInFlight = false;
  {
    std::lock_guard lk(inflightMu_);
    auto it = requestCancelByID_.find(key);
    if (it != requestCancelByID_.end()) {
      if (it->second.cancelInFlight) {
        it->second.cancelInFlight();
        cancelledInFlight = true;
      }
      requestCancelByID_.erase(it);
    } else {
      AddTombstoneLocked(key);
    }
  }
  core::log::Info("$/cancelRequest received", {{"jsonrpc_request_id", key}, {"cancelled_in_flight", cancelledInFlight}});
  return {};
}

void QuillmarHandler::setTrace(const Json& params) {
  std::string v;
  if (params.is_object() && params.contains("value") && params["value"].is_string()) v = params["value"];
  if (v == "messages") v = "message";
  std::lock_guard lk(mx_);
  traceValue_ = v;
}

size_t QuillmarHandler::InFlightCount() {
  std::lock_guard lk(inflightMu_);
  size_t n = 0;
  for (const auto& [key, st] : requestCancelByID_)
    if (!st.requested) ++n;
  return n;
}

std::string QuillmarHandler::TraceValue() {
  std::lock_guard lk(mx_);
  return traceValue_;
}

void QuillmarHandler::logTrace(const Json& params) {
  Json rec = Json::object();
  if (params.is_object()) {
    rec["message"] = params.value("message", "");
    if (params.contains("verbose") && params["verbose"].is_string()) rec["verbose"] = params["verbose"];
  }
  core::log::Debug("$/logTrace", {{"params", core::DumpJson(rec)}});
}

void QuillmarHandler::Abort(const std::string& operationId) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mx_);
    auto it = abortListeners_.find(operationId);
    if (it != abortListeners_.end()) {
      fns = std::move(it->second);
      abortListeners_.erase(it);
    }
  }
  for (auto& f : fns) f();
}

std::pair<std::string, bool> jsonrpcErrorData(const Error& err) {
  auto w = err.AsWire();
  if (!w || !w->data) return {"", false};
  return {core::DumpJson(*w->data), true};
}

}  // namespace quillmar::handler
