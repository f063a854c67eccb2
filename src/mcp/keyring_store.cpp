/*
 * Supplies the non-template parts of the keyring store: the JSON text of items, the time format of
 * OAuth tokens, the account name for a server and the store for server secrets. Saving turns the
 * secrets into JSON, with times written by Format, and hands the text to the keychain; loading
 * runs the other way and reads times through FromJson and Parse. Format and Parse must stay in
 * step, or stored tokens would no longer load.
 */
#include "mcp/keyring_store.h"

#include <cstdio>
#include <ctime>

#include "core/gofmt.h"
#include "core/record_impl.h"
#include "mcp/json_text.h"
#include "mcp/urls.h"

// The same three types are named by the QUILLMAR_EXTERN_RECORD lines at the end of the header.
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::OAuthConfig);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::OAuthData);
QUILLMAR_INSTANTIATE_RECORD(quillmar::mcp::ServerSecrets);

namespace quillmar::mcp {

using core::Error;

std::string EncodeCompactJson(const core::Json& v) { return WriteJsonText(v); }

Error UnmarshalSecretError(const Error& cause) {
  return Error::Wrap(cause, "ERROR_PARSING_SECRET: failed to unmarshal secret");
}

// ---------------------------------------------------------------- OAuthTime

namespace {
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Seconds east of UTC in force at t rather than now, so in a zone with summer time a January and a
// July time get different offsets.
int LocalOffset(core::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}
}  // namespace

OAuthTime OAuthTime::Local(core::TimePoint t) { return At(t, LocalOffset(t)); }

OAuthTime OAuthTime::At(core::TimePoint t, int offsetSeconds) {
  OAuthTime o;
  o.zero_ = false;
  o.t_ = t;
  o.offset_ = offsetSeconds;
  return o;
}

std::string OAuthTime::Format() const {
  if (zero_) return std::string(kZeroTime);
  auto since = t_.time_since_epoch();
  // Rounding down keeps the fraction positive before 1970: half a second before the epoch becomes
  // second -1 plus 500000000 ns, written as 23:59:59.5.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  // Adding the offset first lets gmtime_r produce the wall clock of the stored zone: the epoch
  // with offset 7200 prints as 02:00:00 and ends in +02:00.
  std::time_t shifted = static_cast<std::time_t>(secs.count()) + offset_;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    // Padding to nine digits keeps the leading zeros: 5 ms is "005000000", trimmed to ".005".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    char z[16];
    // The sign is written apart from the magnitude: -12600 gives 12600, hence 3 hours and 210 % 60
    // = 30 minutes, "-03:30".
    std::snprintf(z, sizeof z, "%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
    out += z;
  }
  return out;
}

std::optional<OAuthTime> OAuthTime::Parse(std::string_view text) {
  // Year 1 lies outside the clock's range; its first instant (the zero
  // time) is the only time of that year a token carries. With the year
  // replaced by 1970 the zero time reads as the clock's epoch.
  if (text.substr(0, 5) == "0001-") {
    auto p = core::ParseRFC3339("1970" + std::string(text.substr(4)));
    if (p && p->time_since_epoch().count() == 0) return OAuthTime();
    return std::nullopt;
  }
  auto p = core::ParseRFC3339(text);
  if (!p) return std::nullopt;
  // The parsed time point holds only the instant, so the offset is read again from the text.
  // Parsing has succeeded, so the last six characters have the form +hh:mm: "+05:30" gives 5 *
  // 3600 + 30 * 60 = 19800.
  int offset = 0;
  char last = text.back();
  if (last != 'Z' && last != 'z' && text.size() >= 6) {
    std::string_view z = text.substr(text.size() - 6);
    int h = (z[1] - '0') * 10 + (z[2] - '0');
    int m = (z[4] - '0') * 10 + (z[5] - '0');
    offset = (h * 3600 + m * 60) * (z[0] == '-' ? -1 : 1);
  }
  return At(*p, offset);
}

void OAuthTime::FromJson(const core::Json& in, core::DecodeContext& dc) {
  // Null leaves the current value as it is, and so do the two error paths below.
  if (in.is_null()) return;
  if (!in.is_string()) return dc.TypeError(in, JsonTypeName());
  auto t = Parse(in.get<std::string>());
  if (!t) {
    dc.Fail(Error::New("parsing time " + core::GoQuote(in.get<std::string>()) +
                       " as \"2006-01-02T15:04:05Z07:00\": cannot parse as RFC 3339"));
    return;
  }
  *this = *t;
}

// ---------------------------------------------------------------- keys

core::Result<ServerKey> NewServerKey(const std::string& serverURL, const std::string& serverID) {
  if (!serverURL.empty()) {
    if (auto u = ParseRequestURI(serverURL); !u) return core::Fail(Error::Wrap(u.error(), "invalid server URL"));
    return serverURL;
  }
  if (!serverID.empty()) return "mcp-server:" + serverID;
  return core::Fail("either server URL or server ID is required");
}

// ---------------------------------------------------------------- store

namespace {
// Puts the template store behind the virtual interface, with the service fixed to that of MCP
// OAuth data.
class KeyringSecretsServerStore : public SecretsServerStore {
 public:
  explicit KeyringSecretsServerStore(std::shared_ptr<KeychainBackend> backend)
      : store_(NewKeyringStore<ServerKey, ServerSecrets>(kMCPOAuthService, std::move(backend))) {}
  core::Status Delete(const core::Context& ctx, const ServerKey& key) override { return store_.Delete(ctx, key); }
  core::Result<std::optional<ServerSecrets>> Load(const core::Context& ctx, const ServerKey& key) override {
    return store_.Load(ctx, key);
  }
  core::Status Save(const core::Context& ctx, const ServerKey& key, const ServerSecrets& value) override {
    return store_.Save(ctx, key, value);
  }

 private:
  KeyringStore<ServerKey, ServerSecrets> store_;
};
}  // namespace

std::shared_ptr<SecretsServerStore> NewKeyringSecretsServerStore(std::shared_ptr<KeychainBackend> backend) {
  return std::make_shared<KeyringSecretsServerStore>(std::move(backend));
}

}  // namespace quillmar::mcp
