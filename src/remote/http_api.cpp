// The remote access server's routes: the phone's JSON API, the CA
// certificate, the WebSocket, and the web client for every other path.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "remote/access_server.h"
#include "remote/netaddr.h"

namespace quillmar::remote {

namespace {

using SortedJson = nlohmann::json;  // keys in byte order

// An all-whitespace string returns first, because the length sum below needs a found start. For "
// ab " the start is 1 and the last kept index is 2, so two characters are taken.
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// The cast to unsigned char matters: toupper is undefined for the negative values a plain char may
// hold.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void WriteJSON(net::Response& resp, int status, const SortedJson& value) {
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.body = EncodeReplyJSON(value);
}

void WriteError(net::Response& resp, int status, const std::string& msg) {
  WriteJSON(resp, status, SortedJson{{"error", msg}});
}

// Reads the body's first JSON value as an object of text fields (keys
// matched without regard to case); false for anything the record refuses.
bool ReadBody(const net::Request& req, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // The size is tested before parsing, so an oversized body costs no parse; exactly kMaxPostBody
  // bytes are still accepted.
  if (req.body.size() > kMaxPostBody) return false;
  core::JsonDecodeOptions firstValue;
  firstValue.firstValueOnly = true;
  core::JsonDecoded decoded = core::DecodeJsonText(req.body, firstValue);
  if (!decoded.ok) return false;
  SortedJson value = decoded.value;
  // A body of null counts as an object without fields: the outputs keep what the caller put there,
  // here empty strings.
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  // Keys that match no field are ignored, and a field with no match leaves its output untouched.
  // Keys come in byte order, so "CODE" is tried before "code"; the first match that isn't null
  // wins. {"CODE":null,"code":"ab"} therefore gives "ab", while a matching number or array refuses
  // the whole body.
  for (auto& [name, out] : fields) {
    std::string key = name;
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string k = it.key();
      if (k.size() != key.size() || !std::equal(k.begin(), k.end(), key.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        continue;
      if (it->is_null()) continue;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      break;
    }
  }
  return true;
}

std::string HomeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string DisplayHostName() {
  std::string h = HostName();
  // "studio.local" has 12 characters and is cut to the first 6, "studio".
  if (h.size() >= 6 && h.compare(h.size() - 6, 6, ".local") == 0) h.resize(h.size() - 6);
  return h;
}

bool ProcessAlive(long pid) {
  // kill gives 0 and negative numbers a meaning of their own (process groups, or every process),
  // so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM also proves that it
  // does: it merely belongs to another user.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// Succeeds only when the whole text is one number: "12x", an empty string and a null pointer all
// fail, so a getenv result can be passed directly. A sign is accepted. On failure out is left as
// it was.
bool ParseDecimal(const char* s, long& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a value left from an earlier call would
  // look like a failure.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

// The worktree-instance record when the desktop runs as a numbered
// instance; null otherwise.
SortedJson DetectInstance() {
  const char* id = std::getenv("QUILLMAR_WORKTREE_ID");
  if (!id || !*id) return nullptr;
  long slot = 0;
  // A missing or malformed slot counts as 0, which yields the short record with "slot" and "slots"
  // only.
  if (!ParseDecimal(std::getenv("QUILLMAR_WORKTREE_SLOT"), slot)) slot = 0;
  SortedJson slots = SortedJson::array();
  // Each lock file that parses, names an id and belongs to a running process becomes one entry;
  // the others are passed over, so a file left behind by a process that has ended does not show
  // up. Slot 3, for example, is listed with port 8737 + 30 = 8767.
  for (int n = 1; n <= 8; ++n) {
    auto text = core::ReadWholeFile("/tmp/quillmar-worktree-slots/slot-" + std::to_string(n) + ".lock");
    if (!text) continue;
    core::JsonDecoded decoded = core::DecodeJsonText(*text);
    const core::Json& lock = decoded.value;
    if (!decoded.ok || !lock.is_object()) continue;
    auto lid = lock.find("id");
    auto pid = lock.find("pid");
    if (lid == lock.end() || !lid->is_string() || lid->get<std::string>().empty()) continue;
    if (pid == lock.end() || !pid->is_number_integer() || !ProcessAlive(pid->get<long>())) continue;
    slots.push_back(SortedJson{{"slot", n}, {"id", lid->get<std::string>()}, {"remotePort", 8737 + 10 * n}});
  }
  SortedJson rec{{"slot", slot}, {"slots", slots}};
  // Stopping here also keeps the palette index below from going negative: slot 0 would give -1.
  if (slot <= 0) return rec;
  rec["worktreeName"] = id;
  static const char* kPalette[] = {"#2563eb", "#16a34a", "#7c3aed", "#db2777",
                                   "#ea580c", "#ca8a04", "#0891b2", "#dc2626"};
  std::string color;
  // The first variable that is set and not empty decides the color. Otherwise the palette repeats
  // every eight slots: slot 9 gives index 0, the same color as slot 1.
  if (const char* c = std::getenv("SQUILLMAR_DESKTOP_COLOR"); c && *c) color = c;
  else if (const char* v = std::getenv("VITE_SQUILLMAR_COLOR"); v && *v) color = v;
  else color = kPalette[(slot - 1) % 8];
  rec["color"] = color;
  return rec;
}

// A lexically clean absolute path: no repeated separators, "." or "..".
std::string CleanPath(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above the root:
      // "/a/../../b" becomes "/b". This works on the text alone, and symbolic links are not looked
      // at.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

// The result is in lower case and includes the dot: "/x/A.SVG" gives ".svg". A dot before the last
// slash belongs to a directory, so "/a.d/file" gives an empty string.
std::string Extension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = path.substr(dot);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

bool CheckOrigin(const net::Request& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty()) return true;
  std::string host = req.Header("Host");
  return origin == "http://" + host || origin == "https://" + host;
}

std::string EncodeReplyJSON(const core::Json& value) {
  SortedJson sorted = value;
  // With the replace handler, bytes that are not valid UTF-8 (a file or host name may hold some)
  // become U+FFFD; the default handler would throw instead.
  std::string text = sorted.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  // <, > and & only ever appear inside JSON texts.
  for (char c : text) {
    // The escapes decode to the same characters, so a client's JSON parser sees no difference,
    // while the raw reply holds no HTML tag.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  out += '\n';
  return out;
}

// Gives the id of the device that the session cookie stands for, or nothing. Without a cookie
// auth_ is not asked at all.
std::optional<std::string> AccessServer::SessionDevice(const net::Request& req) {
  std::string token = req.Cookie(kSessionCookie);
  if (token.empty()) return std::nullopt;
  return auth_->ValidateSession(token);
}

std::shared_ptr<net::Router> AccessServer::Routes(const std::string& staticDir, const std::string& devServerURL) {
  auto r = std::make_shared<net::Router>();
  // The handlers hold a plain pointer to this server, so it must outlive the router returned here.
  r->Handle("POST", "/api/pair", [this](const net::Request& q, net::Response& p) { HandlePair(q, p); });
  r->Handle("POST", "/api/pair/complete",
            [this](const net::Request& q, net::Response& p) { HandlePairComplete(q, p); });
  r->Handle("POST", "/api/session", [this](const net::Request& q, net::Response& p) { HandleSession(q, p); });
  r->Handle("GET", "/api/me", [this](const net::Request& q, net::Response& p) { HandleMe(q, p); });
  r->Handle("GET", "/api/ws-ticket", [this](const net::Request& q, net::Response& p) { HandleWSTicket(q, p); });
  r->Handle("GET", "/api/file", [this](const net::Request& q, net::Response& p) { HandleFile(q, p); });
  r->Handle("GET", "/api/ws", [this](const net::Request& q, net::Response& p) { HandleWS(q, p); });
  r->Handle("GET", "/ca.crt", [this](const net::Request& q, net::Response& p) { HandleCACert(q, p); });
  r->Handle("", "/*", WebClientHandler(staticDir, devServerURL));
  return r;
}

namespace {
// The common start of the POST routes: the Origin test and the body.
bool PostPrologue(const net::Request& req, net::Response& resp,
                  std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // The origin is tested first, so a cross-origin request is refused without its body being
  // parsed. When this function returns false the reply is already written, and the handler must
  // simply return.
  if (!CheckOrigin(req)) {
    WriteError(resp, 403, "cross-origin request rejected");
    return false;
  }
  if (!ReadBody(req, fields)) {
    WriteError(resp, 400, "invalid JSON body");
    return false;
  }
  return true;
}
}  // namespace

void AccessServer::HandlePair(const net::Request& req, net::Response& resp) {
  std::string code, deviceName;
  if (!PostPrologue(req, resp, {{"code", &code}, {"deviceName", &deviceName}})) return;
  // Typed codes are normalized before the lookup: " ab3d " is tried as "AB3D".
  auto r = auth_->BeginPairing(Upper(Trim(code)), Trim(deviceName));
  if (!r) {
    core::log::Warn("remoteaccess: pairing attempt failed", {{"remote", req.remoteAddress}, {"error", r.error()}});
    WriteError(resp, 401, r.error().text());
    return;
  }
  core::log::Info("remoteaccess: pairing confirmation requested",
                  {{"pairing", r->pairingId}, {"deviceName", Trim(deviceName)}, {"remote", req.remoteAddress}});
  // The attempt token is what the phone sends back to /api/pair/complete to learn the outcome.
  WriteJSON(resp, 200,
            SortedJson{{"attemptToken", r->attemptToken},
                       {"confirmationCode", r->confirmationCode},
                       {"expiresAt", FormatLocalRFC3339(r->expiresAt)},
                       {"pairingId", r->pairingId}});
}

void AccessServer::HandlePairComplete(const net::Request& req, net::Response& resp) {
  std::string attempt;
  if (!PostPrologue(req, resp, {{"attemptToken", &attempt}})) return;
  auto r = auth_->CompletePairing(Trim(attempt));
  if (!r) {
    WriteError(resp, 401, r.error().text());
    return;
  }
  // Not completed is no error: the phone gets 202 without a token, while a failed attempt gets 401
  // above.
  if (!r->completed) {
    WriteJSON(resp, 202, SortedJson{{"status", "pending"}});
    return;
  }
  core::log::Info("remoteaccess: device paired",
                  {{"device", r->device.id}, {"name", r->device.name}, {"remote", req.remoteAddress}});
  // This reply carries the device token that /api/session later takes in exchange for a session
  // cookie. The log line above leaves the token out.
  WriteJSON(resp, 200,
            SortedJson{{"deviceId", r->device.id}, {"deviceName", r->device.name}, {"deviceToken", r->deviceToken}});
}

void AccessServer::HandleSession(const net::Request& req, net::Response& resp) {
  std::string token;
  if (!PostPrologue(req, resp, {{"deviceToken", &token}})) return;
  auto r = auth_->CreateSession(token);
  if (!r) {
    // The two failures are told apart by the error's text alone. If the wording changes in
    // CreateSession it must change here too, or an unknown token would be answered with 500
    // instead of 401.
    if (r.error().text() != "unknown device token") {
      // The random source failed: the phone may try again.
      core::log::Error("remoteaccess: session failed", {{"error", r.error()}});
      WriteError(resp, 500, "internal error");
      return;
    }
    core::log::Warn("remoteaccess: session attempt with unknown device token", {{"remote", req.remoteAddress}});
    WriteError(resp, 401, "unknown device token");
    return;
  }
  net::Cookie c;
  c.name = kSessionCookie;
  c.value = r->sessionToken;
  c.path = "/";
  // The cookie's age is counted in seconds, so the lifetime is converted explicitly, whatever unit
  // the constant has.
  c.maxAge = static_cast<int>(std::chrono::seconds(kSessionLifetime).count());
  c.httpOnly = true;
  c.sameSite = net::SameSite::Strict;
  // Secure is set only when the request came over TLS, since browsers generally do not keep or
  // return such a cookie over plain HTTP.
  c.secure = req.tls;
  resp.SetCookie(c);
  WriteJSON(resp, 200, SortedJson{{"deviceId", r->deviceId}});
}

void AccessServer::HandleMe(const net::Request& req, net::Response& resp) {
  auto dev = SessionDevice(req);
  if (!dev) {
    WriteJSON(resp, 401, SortedJson{{"authenticated", false}});
    return;
  }
  SortedJson me{{"authenticated", true}, {"deviceId", *dev}, {"hostName", DisplayHostName()}};
  // The optional fields are left out when there is nothing to report, so a client must treat
  // "engagementMetricsEnabled", "homeDirectory" and "squillmar" as possibly absent.
  if (opts_.engagementMetricsEnabled) me["engagementMetricsEnabled"] = opts_.engagementMetricsEnabled();
  if (std::string home = HomeDirectory(); !home.empty()) me["homeDirectory"] = home;
  if (SortedJson inst = DetectInstance(); !inst.is_null()) me["squillmar"] = inst;
  WriteJSON(resp, 200, me);
}

void AccessServer::HandleWSTicket(const net::Request& req, net::Response& resp) {
  auto dev = SessionDevice(req);
  if (!dev) {
    WriteError(resp, 401, "authentication required");
    return;
  }
  // The ticket is bound to the session's device; HandleWS takes it back from the "ticket" query
  // parameter and gets the device id from it.
  auto t = auth_->CreateWSTicket(*dev);
  if (!t) {
    core::log::Error("remoteaccess: ticket failed", {{"error", t.error()}});
    WriteError(resp, 500, "internal error");
    return;
  }
  WriteJSON(resp, 200, SortedJson{{"ticket", *t}});
}

void AccessServer::HandleFile(const net::Request& req, net::Response& resp) {
  // Previews come from the web client's own origin: nothing served here may
  // run as a page of it.
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  // Sandbox without any allowance blocks scripts and gives the document an opaque origin. Both
  // headers are set before the first check, so the error replies carry them too.
  resp.SetHeader("Content-Security-Policy", "sandbox");
  if (!SessionDevice(req)) {
    WriteError(resp, 401, "authentication required");
    return;
  }
  std::string path = req.QueryParam("path");
  if (path.empty() || path[0] != '/') {
    WriteError(resp, 400, "path must be absolute");
    return;
  }
  path = CleanPath(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    WriteError(resp, 404, "file not found");
    return;
  }
  struct stat st {};
  // Opening a directory for reading succeeds on POSIX systems, so it has to be told apart here; it
  // gets the same 404 as a missing file.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    WriteError(resp, 404, "file not found");
    return;
  }
  // The limit is inclusive: a file of exactly kMaxPreviewBytes is still served.
  if (st.st_size > kMaxPreviewBytes) {
    ::close(fd);
    WriteError(resp, 413, "file too large to preview");
    return;
  }
  std::string type = net::TypeByExtension(path);
  // The content is looked at only when the extension says nothing, and then at most its first 512
  // bytes. A failed read counts as an empty file.
  if (type.empty()) {
    char buf[512];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    type = net::DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
  }
  ::close(fd);
  std::string ext = Extension(path);
  // Parameters are cut off for the comparison: "text/html; charset=utf-8" becomes "text/html".
  // Without a semicolon the whole type is kept.
  std::string base = type.substr(0, type.find(';'));
  // Type or extension alone is enough for a match, so a file with an unexpected type is still
  // caught by its name, and the reverse.
  bool svg = base == "image/svg+xml" || ext == ".svg" || ext == ".svgz";
  bool markup = base == "text/html" || base == "application/xhtml+xml" || base == "text/xml" ||
                base == "application/xml" || ext == ".html" || ext == ".htm" || ext == ".xhtml" || ext == ".xml";
  // SVG comes first because it may also match as XML. It keeps its type but is offered as a
  // download; other markup is shown as plain source text.
  if (svg) {
    resp.SetHeader("Content-Disposition", "attachment");
  } else if (markup) {
    type = "text/plain; charset=utf-8";
  }
  resp.SetHeader("Cache-Control", "no-store");
  resp.ServeFile(path, type);
}

void AccessServer::HandleCACert(const net::Request&, net::Response& resp) {
  std::string pem;
  {
    // The certificate is copied under the lock, so the reply is built without holding mu_.
    std::lock_guard lk(mu_);
    pem = serving_.caPEM;
  }
  if (pem.empty()) {
    resp.HttpError(404, "404 page not found");
    return;
  }
  resp.SetHeader("Content-Type", "application/x-x509-ca-cert");
  resp.SetHeader("Content-Disposition", "attachment; filename=\"quillmar-remote-ca.crt\"");
  resp.SetHeader("Cache-Control", "no-store");
  resp.body = pem;
}

void AccessServer::HandleWS(const net::Request& req, net::Response& resp) {
  // The ticket is spent here whatever follows.
  auto dev = auth_->RedeemWSTicket(req.QueryParam("ticket"));
  // The session cookie is the fallback when the ticket is missing or no longer valid.
  if (!dev) dev = SessionDevice(req);
  if (!dev) {
    core::log::Warn("remoteaccess: websocket auth failed", {{"remote", req.remoteAddress}});
    WriteError(resp, 401, "authentication required");
    return;
  }
  net::WebSocketOptions o;
  // The origin test runs as part of the upgrade, after the device is known.
  o.checkOrigin = CheckOrigin;
  o.pingInterval = opts_.pingInterval;
  o.pongTimeout = opts_.pongTimeout;
  o.writeTimeout = std::chrono::seconds(10);
  auto ws = net::UpgradeWebSocket(req, resp, o);
  if (!ws) {
    core::log::Warn("remoteaccess: websocket upgrade failed", {{"error", ws.error()}});
    return;
  }
  ServeConn(*ws, *dev);
}

}  // namespace quillmar::remote
