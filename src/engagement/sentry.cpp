/*
 * Speaks the Sentry envelope protocol: parses the ingest address, builds error events and metrics,
 * and posts them over HTTP. A Hub stamps metrics with its trace id and adds them to the Client's
 * buffer, which a background thread empties by size or interval. Errors skip the buffer and go to
 * the transport on the calling thread. Both travel as an Event, and whether its metrics list is
 * empty decides which envelope is written. mu_ guards the buffer and the closed flag and is not
 * held during a send.
 */
#include "engagement/sentry.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/gofmt.h"
#include "core/json.h"
#include "engagement/identity.h"

namespace quillmar::engagement::sentry {

namespace {

using Json = nlohmann::json;

std::string Dump(const Json& j) { return core::DumpJson(j); }

double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Each attribute carries its type beside its value, so an int64_t of 5 becomes value 5 with type
// "integer".
Json AttributeJSON(const AttributeValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return {{"value", x}, {"type", "string"}};
        if constexpr (std::is_same_v<T, int64_t>) return {{"value", x}, {"type", "integer"}};
        if constexpr (std::is_same_v<T, double>) return {{"value", x}, {"type", "double"}};
        if constexpr (std::is_same_v<T, bool>) return {{"value", x}, {"type", "boolean"}};
      },
      v);
}

Json MetricJSON(const Metric& m) {
  Json attrs = Json::object();
  for (const auto& [k, v] : m.attributes) attrs[k] = AttributeJSON(v);
  Json j = {{"timestamp", UnixSeconds(m.timestamp)},
            {"trace_id", m.traceID},
            {"name", m.name},
            {"type", m.type},
            {"value", m.value}};
  // Counters have no unit, so the key is left out for them.
  if (!m.unit.empty()) j["unit"] = m.unit;
  j["attributes"] = std::move(attrs);
  return j;
}

std::string CurlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  std::string s;
  // A part that the URL lacks makes the call fail and yields an empty text, which Parse then
  // judges. curl_free accepts the null pointer left in that case.
  if (curl_url_get(u, part, &out, CURLU_URLDECODE) == CURLUE_OK && out) s = out;
  curl_free(out);
  return s;
}

}  // namespace

// --- DSN ---------------------------------------------------------------------

core::Result<Dsn> Dsn::Parse(std::string_view text) {
  auto fail = [](const std::string& why) { return core::Fail("invalid DSN: " + why); };
  CURLU* u = curl_url();
  std::string s(text);
  // The flag admits schemes that curl itself cannot fetch, so they reach the scheme check below
  // and get its message.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail(curl_url_strerror(rc));
  }
  Dsn d;
  d.text = s;
  d.scheme = CurlPart(u, CURLUPART_SCHEME);
  d.publicKey = CurlPart(u, CURLUPART_USER);
  d.secretKey = CurlPart(u, CURLUPART_PASSWORD);
  d.host = CurlPart(u, CURLUPART_HOST);
  std::string port = CurlPart(u, CURLUPART_PORT);
  std::string path = CurlPart(u, CURLUPART_PATH);
  curl_url_cleanup(u);
  if (d.scheme != "http" && d.scheme != "https") return fail("invalid scheme");
  if (d.publicKey.empty()) return fail("empty username");
  if (d.host.empty()) return fail("empty host");
  // The port is joined to the host because EnvelopeURL uses host as the whole authority.
  if (!port.empty()) d.host += ":" + port;
  // The last path segment is the project: "/sub/42" gives project "42" and path "/sub", and "/42"
  // gives "42" and an empty path. A path ending in a slash has no project and is refused.
  size_t slash = path.find_last_of('/');
  d.projectID = slash == std::string::npos ? path : path.substr(slash + 1);
  d.path = slash == std::string::npos ? "" : path.substr(0, slash);
  if (d.projectID.empty()) return fail("empty project id");
  return d;
}

std::string Dsn::EnvelopeURL() const { return scheme + "://" + host + path + "/api/" + projectID + "/envelope/"; }

std::string Dsn::AuthHeader(const std::string& sdkVersion) const {
  std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(kSDKName) + "/" + sdkVersion +
                  ", sentry_key=" + publicKey;
  if (!secretKey.empty()) h += ", sentry_secret=" + secretKey;
  return h;
}

// --- Events ------------------------------------------------------------------

Json Event::ToJSON() const {
  // Only these three keys are always written. The others appear only when filled, which is what
  // lets a before-send hook remove a field by clearing it.
  Json j = {{"event_id", eventID}, {"timestamp", core::FormatRFC3339Nano(timestamp)}, {"level", level}};
  if (!logger.empty()) j["logger"] = logger;
  if (!platform.empty()) j["platform"] = platform;
  if (!serverName.empty()) j["server_name"] = serverName;
  if (!release.empty()) j["release"] = release;
  if (!environment.empty()) j["environment"] = environment;
  if (!tags.empty()) j["tags"] = tags;
  if (!exceptions.empty()) {
    Json values = Json::array();
    for (const auto& e : exceptions) {
      Json v = {{"type", e.type}, {"value", e.value}};
      if (!e.frames.empty()) {
        Json frames = Json::array();
        for (const auto& f : e.frames) {
          Json fj = {{"function", f.function}};
          if (!f.package.empty()) fj["package"] = f.package;
          if (!f.instructionAddr.empty()) fj["instruction_addr"] = f.instructionAddr;
          frames.push_back(std::move(fj));
        }
        v["stacktrace"] = {{"frames", std::move(frames)}};
      }
      values.push_back(std::move(v));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  if (!breadcrumbs.empty()) j["breadcrumbs"] = {{"values", breadcrumbs}};
  if (!contexts.is_null()) j["contexts"] = contexts;
  if (!user.is_null()) j["user"] = user;
  if (!modules.is_null()) j["modules"] = modules;
  if (!request.is_null()) j["request"] = request;
  return j;
}

// Reads one frame per line. "/usr/bin/app(run+0x1f) [0x4010]" gives package "app", function "run"
// and address "0x4010"; a line without these marks becomes a package with the function
// "<unknown>".
std::vector<Frame> ParseStack(const std::string& stack) {
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos < stack.size()) {
    size_t end = stack.find('\n', pos);
    if (end == std::string::npos) end = stack.size();
    std::string line = stack.substr(pos, end - pos);
    pos = end + 1;
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    line = line.substr(start);
    // "BINARY(FUNCTION+0xOFF) [0xADDR]"; FUNCTION may hold parentheses.
    Frame f;
    size_t open = line.find('(');
    // Searched from the right, because a function name may itself contain a bracket.
    size_t addrOpen = line.rfind(" [");
    std::string binary = line.substr(0, open == std::string::npos ? addrOpen : open);
    f.package = binary.substr(binary.find_last_of('/') == std::string::npos ? 0 : binary.find_last_of('/') + 1);
    if (open != std::string::npos && addrOpen != std::string::npos && addrOpen > open) {
      std::string inner = line.substr(open + 1, addrOpen - open - 2);  // without the ")"
      // The last plus sign starts the offset, so "operator++0x8" gives "operator+".
      size_t plus = inner.rfind('+');
      f.function = plus == std::string::npos ? inner : inner.substr(0, plus);
    }
    if (addrOpen != std::string::npos) {
      size_t close = line.find(']', addrOpen);
      f.instructionAddr =
          line.substr(addrOpen + 2, close == std::string::npos ? std::string::npos : close - addrOpen - 2);
    }
    if (f.function.empty()) f.function = "<unknown>";
    frames.push_back(std::move(f));
  }
  // Sentry expects the outermost call first and the innermost last.
  std::reverse(frames.begin(), frames.end());
  return frames;
}

Event EventFromError(const core::Error& err) {
  Event ev;
  ev.level = "error";
  std::vector<core::Error> chain;
  // Follows the first cause of each error and stops after ten, which also bounds a chain that
  // loops.
  for (core::Error e = err; e && chain.size() < 10;) {
    chain.push_back(e);
    auto causes = e.causes();
    e = causes.empty() ? core::Error() : causes.front();
  }
  // Added from the root cause outward: "start failed" caused by "no file" is listed as "no file",
  // then "start failed". The outermost error therefore comes last and is the one given the stack.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) ev.exceptions.push_back({"Error", it->text(), {}});
  if (!ev.exceptions.empty()) {
    ev.exceptions.back().frames = ParseStack(err.HasStack() ? err.stack() : core::CurrentStack(2));
  }
  return ev;
}

// An envelope is three lines: header, item header and payload. The length counts the payload's
// bytes without the closing newline, so it must be taken from the dumped text.
std::string SerializeEnvelope(const Event& ev, const Dsn& dsn, const std::string& sdkVersion) {
  Json header = Json::object();
  // A metric batch is not an event of its own, so its id stays out of the header.
  if (ev.metrics.empty()) header["event_id"] = ev.eventID;
  header["sent_at"] = core::FormatRFC3339Nano(std::chrono::system_clock::now());
  header["dsn"] = dsn.text;
  header["sdk"] = {{"name", kSDKName}, {"version", sdkVersion}};

  std::string payload;
  Json itemHeader;
  if (ev.metrics.empty()) {
    payload = Dump(ev.ToJSON());
    itemHeader = {{"type", "event"}, {"length", payload.size()}};
  } else {
    Json items = Json::array();
    for (const auto& m : ev.metrics) items.push_back(MetricJSON(m));
    payload = Dump(Json{{"version", 2}, {"items", std::move(items)}});
    itemHeader = {{"type", "trace_metric"},
                  {"item_count", ev.metrics.size()},
                  {"content_type", "application/vnd.sentry.items.trace-metric+json"},
                  {"length", payload.size()}};
  }
  return Dump(header) + "\n" + Dump(itemHeader) + "\n" + payload + "\n";
}

// --- Transport ---------------------------------------------------------------

void HTTPSyncTransport::Configure(const ClientOptions& options) {
  auto d = Dsn::Parse(options.dsn);
  // An address that does not parse leaves dsn_ as it was; if none was ever set, sends fail with
  // "not configured".
  if (d) dsn_ = *d;
  http_ = options.httpClient ? options.httpClient : net::DefaultHTTPClient();
  sdkVersion_ = options.sdkVersion;
}

void HTTPSyncTransport::SendEvent(const core::Context& ctx, const Event& ev) {
  // Best effort: a failed send is dropped without a trace.
  (void)SendEventWithContext(ctx, ev);
}

core::Status HTTPSyncTransport::SendEventWithContext(const core::Context& parent, const Event& ev) {
  if (!dsn_ || !http_) return core::Fail("sentry transport is not configured");
  net::HTTPRequest req;
  req.method = "POST";
  req.url = dsn_->EnvelopeURL();
  req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", dsn_->AuthHeader(sdkVersion_)}};
  req.body = SerializeEnvelope(ev, *dsn_, sdkVersion_);
  // Derived from the caller's context, so the send ends at the earlier of the two deadlines or
  // when the caller cancels.
  auto [ctx, cancel] = core::WithTimeout(parent, timeout_);
  auto resp = http_->Do(ctx, req);
  cancel();
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) return core::Fail("ingest answered " + std::to_string(resp->status));
  return {};
}

// --- Client ------------------------------------------------------------------

core::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  // Checked first, so a bad address returns an error before a transport is configured or a thread
  // started.
  auto d = Dsn::Parse(options.dsn);
  if (!d) return tl::unexpected(d.error());
  if (!options.transport) options.transport = std::make_shared<HTTPSyncTransport>();
  if (!options.httpClient) options.httpClient = net::DefaultHTTPClient();
  // Comes before the constructor, whose thread may soon call SendEvent on this transport.
  options.transport->Configure(options);
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions o) : opts_(std::move(o)) {
  // The life context must exist before the thread starts, since FlushLoop passes it to each send.
  std::tie(life_, endLife_) = core::WithCancel(core::Context());
  flusher_ = std::thread([this] { FlushLoop(); });
}

Client::~Client() { Close(); }

// Sends on the calling thread and may block for the whole request, so callers that must not wait
// run it in a task. An event that passes the closed check goes on even if Close begins meanwhile.
void Client::CaptureEvent(Event ev, const core::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  if (ev.eventID.empty()) ev.eventID = newSentryEventID();
  if (ev.timestamp == std::chrono::system_clock::time_point{}) ev.timestamp = std::chrono::system_clock::now();
  if (ev.level.empty()) ev.level = "error";
  ev.platform = "native";
  if (ev.serverName.empty()) ev.serverName = opts_.serverName;
  if (ev.release.empty()) ev.release = opts_.release;
  if (ev.environment.empty()) ev.environment = opts_.environment;
  if (opts_.maxBreadcrumbs < 0) ev.breadcrumbs.clear();
  if (!opts_.sendDefaultPII) ev.user = nullptr;
  if (opts_.beforeSend) {
    // Runs after the defaults are filled in, so the hook sees the final event and can clear them;
    // an empty result drops the event.
    auto kept = opts_.beforeSend(std::move(ev));
    if (!kept) return;
    ev = std::move(*kept);
  }
  opts_.transport->SendEvent(ctx, ev);
}

void Client::AddMetric(Metric m) {
  // Taken when the metric is added, since the batch may leave much later.
  if (m.timestamp == std::chrono::system_clock::time_point{}) m.timestamp = std::chrono::system_clock::now();
  if (!opts_.environment.empty()) m.attributes.emplace_back("sentry.environment", opts_.environment);
  if (!opts_.release.empty()) m.attributes.emplace_back("sentry.release", opts_.release);
  m.attributes.emplace_back("sentry.sdk.name", std::string(kSDKName));
  m.attributes.emplace_back("sentry.sdk.version", opts_.sdkVersion);
  std::lock_guard lk(mu_);
  if (closed_) return;
  buffer_.push_back(std::move(m));
  // A full buffer wakes the flush thread early; otherwise the metric waits for the interval.
  if (buffer_.size() >= opts_.maxMetricBatch) cv_.notify_all();
}

void Client::SendBatch(std::vector<Metric> batch, const core::Context& ctx) {
  if (batch.empty()) return;
  Event ev;
  ev.eventID = newSentryEventID();
  ev.timestamp = std::chrono::system_clock::now();
  ev.metrics = std::move(batch);
  opts_.transport->SendEvent(ctx, ev);
}

void Client::FlushLoop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    // Wakes on closing, on a full buffer or when the interval ends. An idle interval yields an
    // empty batch, which SendBatch ignores.
    cv_.wait_for(lk, opts_.metricFlushInterval, [&] { return closed_ || buffer_.size() >= opts_.maxMetricBatch; });
    if (closed_) return;
    std::vector<Metric> batch;
    batch.swap(buffer_);
    // Unlocked while sending, so AddMetric does not wait on the network.
    lk.unlock();
    SendBatch(std::move(batch), life_);
    lk.lock();
  }
}

bool Client::Flush(core::Clock::duration timeout) {
  std::vector<Metric> batch;
  {
    std::lock_guard lk(mu_);
    if (closed_) return true;
    batch.swap(buffer_);
  }
  // Built on life_, so Close ends this send too.
  auto [ctx, cancel] = core::WithTimeout(life_, timeout);
  SendBatch(std::move(batch), ctx);
  // Read before cancel, which would itself mark the context as done. True means that the time
  // sufficed, not that the endpoint accepted the batch.
  bool inTime = !ctx.Done();
  cancel();
  return inTime && opts_.transport->Flush(timeout);
}

// Can be called again, as the destructor does. Buffered metrics are discarded, so a caller that
// wants them sent must call Flush first.
void Client::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    buffer_.clear();
  }
  cv_.notify_all();
  // Cancels the flush thread's current send, so the join below need not wait out its timeout.
  if (endLife_) endLife_();
  // A thread cannot join itself, so the join is skipped if Close runs on the flush thread.
  if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
  opts_.transport->Close();
}

// --- Hub ---------------------------------------------------------------------

Hub::Hub(std::shared_ptr<Client> client) : client_(std::move(client)), traceID_(newSentryEventID()) {}

void Hub::CaptureEvent(Event ev) const {
  if (client_) client_->CaptureEvent(std::move(ev));
}

// The value is stored as a double, which is exact for counts up to 2^53. The trace id is the
// hub's, so all metrics from one hub share it.
void Hub::Count(const std::string& name, int64_t value, Attributes attrs) const {
  if (!client_) return;
  Metric m;
  m.name = name;
  m.type = "counter";
  m.value = static_cast<double>(value);
  m.attributes = std::move(attrs);
  m.traceID = traceID_;
  client_->AddMetric(std::move(m));
}

void Hub::Distribution(const std::string& name, double value, const std::string& unit, Attributes attrs) const {
  if (!client_) return;
  Metric m;
  m.name = name;
  m.type = "distribution";
  m.value = value;
  m.unit = unit;
  m.attributes = std::move(attrs);
  m.traceID = traceID_;
  client_->AddMetric(std::move(m));
}

}  // namespace quillmar::engagement::sentry
