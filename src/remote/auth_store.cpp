/*
 * Carries a phone from a one-time pairing code to a stored device, and from there to browser
 * sessions and WebSocket tickets. CreatePairingCode yields a code, BeginPairing trades it for a
 * pending attempt, ConfirmPairing writes the device to the state file, and CompletePairing hands
 * over the device token. CreateSession then takes that token, and CreateWSTicket and
 * RedeemWSTicket cover the socket. Devices and the auto-start preference survive a restart, while
 * codes, attempts, sessions, tickets and the failure count live only in memory. One mutex guards
 * all of it, and the helpers ending in Locked expect the caller to hold it.
 */
#include "remote/auth_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <ctime>

#include "core/base64.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/json.h"

namespace quillmar::remote {

namespace {

using namespace std::chrono;

// Any result but 1 counts as a failure, so callers give up instead of using bytes that may not be
// random.
core::Status FillRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return core::Fail("remoteaccess: crypto/rand failed: RAND_bytes");
  return {};
}

core::Result<std::string> RandomToken(size_t n) {
  std::string b(n, '\0');
  if (auto s = FillRandom(reinterpret_cast<unsigned char*>(b.data()), n); !s) return core::Fail(s.error());
  return core::Base64URL(b);
}

// Draws 16 bytes at a time and loops, because dropped bytes can leave a batch short. The 250
// accepted values give each digit exactly 25 chances; 137, for example, becomes 7.
core::Result<std::string> RandomDigits(int count) {
  std::string out;
  while (static_cast<int>(out.size()) < count) {
    unsigned char b[16];
    if (auto s = FillRandom(b, sizeof b); !s) return core::Fail(s.error());
    // Bytes 250..255 are dropped so that each digit is uniform.
    for (unsigned char c : b)
      if (c < 250 && static_cast<int>(out.size()) < count) out += static_cast<char>('0' + c % 10);
  }
  return out;
}

// Packs 5 random bytes into one 40-bit number and cuts it into eight 5-bit groups, each picking
// one of 32 letters. The text is filled from its end: a value of 33 gives 1 twice and then zeros,
// so "AAAAAABB".
core::Result<std::string> PairingCodeText() {
  unsigned char b[5];
  if (auto s = FillRandom(b, sizeof b); !s) return core::Fail(s.error());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  std::string out(8, 'A');
  for (int i = 7; i >= 0; --i) {
    out[i] = kAlphabet[v & 31];
    v >>= 5;
  }
  return out;
}

core::Result<std::string> RandomUUID() {
  unsigned char b[16];
  if (auto s = FillRandom(b, sizeof b); !s) return core::Fail(s.error());
  // Sets the version bits to 4 and, on the next line, the variant bits to binary 10, as a random
  // UUID requires. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0f];
  }
  return s;
}

// Lower-case hex of the SHA-256 digest, 64 characters. The same token always gives the same text,
// which is how CreateSession finds a device without the token itself being stored.
std::string HashToken(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

// Constant time for texts of equal length; different lengths differ at once.
bool SecretEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormatLocal(SysTime t, bool nanos) {
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds towards zero, so a time before 1970 would land one second late and leave a
  // negative fraction. For -0.5 s it gives 0, and this step makes it -1 with 500000000 ns left
  // over.
  if (secs > t) secs -= seconds(1);
  time_t tt = system_clock::to_time_t(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) {
    auto ns = duration_cast<nanoseconds>(t - secs).count();
    if (ns > 0) {
      char frac[32];
      // Padding to nine digits keeps the leading zeros of small fractions; trimming then turns
      // ".120000000" into ".12". As ns is above zero, a non-zero digit always stops the trimming
      // before the dot.
      snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
      std::string f = frac;
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += f;
    }
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so that division and remainder work on a
  // plain count of seconds: -12600 gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char z[32];
  snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + z;
}

std::string LowerKey(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Matches keys without regard to case, but only the stored key is lowered, so callers must pass
// key in lower case. With several spellings of one key, the first in iteration order wins.
const core::Json* FindKey(const core::Json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (LowerKey(it.key()) == key) return &it.value();
  return nullptr;
}

// A string field; a wrong type is a parse failure.
bool ReadText(const core::Json& obj, std::string_view key, std::string& out) {
  // An absent or null field is accepted and leaves out at the value it had.
  const core::Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Checks that the text parses but keeps it as written, so the stored offset and fraction survive a
// rewrite of the file.
bool ReadTime(const core::Json& obj, std::string_view key, std::string& out) {
  if (!ReadText(obj, key, out)) return false;
  if (out.empty()) return true;  // Go's zero time is never written, but tolerate an absent key
  return core::ParseRFC3339(out).has_value();
}

// Writes a null device list and an empty one differently, so a list that was null when read stays
// null until a device change. A false auto-start flag and an empty bind are left out, which
// ReadFile reads back as the same defaults.
std::string EncodeState(bool devicesNull, const std::vector<PairedDevice>& devices, bool autoStart,
                        const std::string& bind) {
  core::Json j = core::Json::object();
  if (devicesNull) {
    j["devices"] = nullptr;
  } else {
    j["devices"] = core::Json::array();
    for (const auto& d : devices) {
      core::Json o = core::Json::object();
      o["id"] = d.id;
      o["name"] = d.name;
      o["tokenHash"] = d.tokenHash;
      o["createdAt"] = d.createdAt;
      o["lastSeenAt"] = d.lastSeenAt;
      j["devices"].push_back(std::move(o));
    }
  }
  if (autoStart) j["autoStart"] = true;
  if (!bind.empty()) j["autoStartBind"] = bind;
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw, and a device name can hold arbitrary bytes.
  return j.dump(2, ' ', false, core::Json::error_handler_t::replace);
}

std::string DurationText(nanoseconds d) {
  // Rounded to the nearest second.
  auto s = duration_cast<seconds>(d + milliseconds(500));
  return core::FormatDuration(s);
}

}  // namespace

std::string FormatLocalRFC3339(SysTime t) { return FormatLocal(t, false); }
std::string FormatLocalRFC3339Nano(SysTime t) { return FormatLocal(t, true); }

std::string WholeSecondsRFC3339(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" is 19 bytes; a fraction, then the zone, may follow.
  constexpr size_t kSeconds = 19;
  // A text of up to 19 bytes has no fraction or zone to handle and comes back unchanged. This also
  // guarantees that zone is not empty when its first character is read.
  if (text.size() <= kSeconds) return std::string(text);
  std::string_view zone = text.substr(kSeconds);
  if (zone.front() == '.') {
    size_t digits = 1;
    while (digits < zone.size() && zone[digits] >= '0' && zone[digits] <= '9') ++digits;
    // Removes the dot and its digits and leaves the zone: ".25+02:00" becomes "+02:00".
    zone.remove_prefix(digits);
  }
  std::string out(text.substr(0, kSeconds));
  if (zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00") return out + "Z";
  return out + std::string(zone);
}

// Has three outcomes: no value when the file does not exist, a state when it parses, and an error
// for anything else. Callers can thus tell a first start from a damaged file.
core::Result<std::optional<AuthStore::FileState>> AuthStore::ReadFile(const std::string& path) {
  int err = 0;
  auto text = core::ReadWholeFile(path, &err);
  if (!text) {
    if (err == ENOENT) return std::optional<FileState>{};
    return core::Fail(core::Error::Wrap(text.error(), "remoteaccess: reading state file"));
  }
  core::JsonDecoded decoded = core::DecodeJsonText(*text);
  const core::Json& j = decoded.value;
  auto bad = [](std::string why) { return core::Fail(core::Error::New("remoteaccess: parsing state file: " + why)); };
  if (!decoded.ok) return bad("invalid character in JSON text");
  // A bare JSON null counts as an existing file with default contents, not as a parse failure.
  if (j.is_null()) return std::optional<FileState>{FileState{}};
  if (!j.is_object()) return bad("cannot unmarshal " + std::string(j.type_name()) + " into state record");
  FileState st;
  if (const core::Json* d = FindKey(j, "devices"); d && !d->is_null()) {
    if (!d->is_array()) return bad("devices is not a list");
    st.devicesNull = false;
    for (const auto& e : *d) {
      if (e.is_null()) {
        // A null entry is kept as a device with empty fields, so the list keeps its length and
        // order.
        st.devices.emplace_back();
        continue;
      }
      if (!e.is_object()) return bad("a device is not an object");
      PairedDevice dev;
      if (!ReadText(e, "id", dev.id) || !ReadText(e, "name", dev.name) || !ReadText(e, "tokenhash", dev.tokenHash) ||
          !ReadTime(e, "createdat", dev.createdAt) || !ReadTime(e, "lastseenat", dev.lastSeenAt))
        return bad("a device field has the wrong type");
      st.devices.push_back(std::move(dev));
    }
  }
  if (const core::Json* a = FindKey(j, "autostart"); a && !a->is_null()) {
    if (!a->is_boolean()) return bad("autoStart is not a boolean");
    st.autoStart = a->get<bool>();
  }
  if (!ReadText(j, "autostartbind", st.autoStartBind)) return bad("autoStartBind is not a text");
  return std::optional<FileState>{std::move(st)};
}

core::Result<std::unique_ptr<AuthStore>> AuthStore::Open(std::string path, Clock clock) {
  if (!clock) clock = [] { return system_clock::now(); };
  std::unique_ptr<AuthStore> s(new AuthStore(std::move(path), std::move(clock)));
  auto st = ReadFile(s->path_);
  if (!st) return core::Fail(st.error());
  // With no file yet, the default state stays: a null device list and auto-start off.
  if (*st) s->state_ = std::move(**st);
  return s;
}

void AuthStore::SetClock(Clock clock) {
  // The clock is called under mu_, so it must also be replaced under it.
  std::lock_guard lk(mu_);
  now_ = std::move(clock);
}

// The caller holds mu_, which orders threads of this process, while the lock beside the file
// orders processes and is held until return. The change runs on a copy that is adopted only after
// the write succeeds. Adopting it replaces the device list, so iterators into state_.devices do
// not survive a call.
core::Status AuthStore::UpdateLocked(const std::function<void(FileState&)>& change) {
  auto lock = core::LockBeside(path_);
  if (!lock) return core::Fail(lock.error());
  FileState next = state_;
  if (auto onDisk = ReadFile(path_); onDisk && *onDisk) next = std::move(**onDisk);
  change(next);
  auto s =
      core::WriteFileAtomic(path_, EncodeState(next.devicesNull, next.devices, next.autoStart, next.autoStartBind));
  if (!s) return s;
  state_ = std::move(next);
  return {};
}

std::pair<bool, std::string> AuthStore::AutoStartConfig() {
  std::lock_guard lk(mu_);
  return {state_.autoStart, state_.autoStartBind};
}

core::Status AuthStore::SetAutoStart(bool on, const std::string& bind) {
  std::lock_guard lk(mu_);
  auto s = UpdateLocked([&](FileState& st) {
    st.autoStart = on;
    st.autoStartBind = bind;
  });
  if (!s) return core::Fail(core::Error::Wrap(s.error(), "persisting auto-start preference"));
  return {};
}

// An empty error means pairing is open; callers test the result as a condition.
core::Error AuthStore::LockedOutLocked(SysTime now) {
  if (now < lockedTil_) return core::Error::New("pairing locked, retry after " + DurationText(lockedTil_ - now));
  return {};
}

void AuthStore::DropExpiredLocked(SysTime now) {
  // An entry is already expired at the exact instant of expiresAt.
  std::erase_if(codes_, [&](const PairingCode& c) { return !(now < c.expiresAt); });
  std::erase_if(pairings_, [&](const Pairing& p) { return !(now < p.expiresAt); });
}

// Wrong pairing codes and wrong confirmation codes share this count. The tenth failure starts a
// 300 s lockout and resets the count, so ten more failures are needed for the next one.
void AuthStore::CountFailureLocked(SysTime now) {
  if (++failures_ >= kMaxPairingFailures) {
    lockedTil_ = now + kPairingLockout;
    failures_ = 0;
  }
}

core::Result<std::pair<std::string, SysTime>> AuthStore::CreatePairingCode() {
  auto code = PairingCodeText();
  if (!code) return core::Fail(code.error());
  std::lock_guard lk(mu_);
  SysTime now = now_();
  SysTime exp = now + kPairingLifetime;
  DropExpiredLocked(now);
  // Only one code exists at a time, so a new one replaces the last. Pending attempts go too, and a
  // phone still waiting on one must start again.
  codes_.assign(1, PairingCode{*code, exp});
  pairings_.clear();
  return std::make_pair(*code, exp);
}

core::Result<BeginPairingResult> AuthStore::BeginPairing(const std::string& code, const std::string& deviceName) {
  std::lock_guard lk(mu_);
  SysTime now = now_();
  if (auto e = LockedOutLocked(now)) return core::Fail(e);
  DropExpiredLocked(now);
  auto it = codes_.end();
  // An empty code never matches but still counts as a failure below. The scan does not stop at a
  // match.
  if (!code.empty())
    for (auto c = codes_.begin(); c != codes_.end(); ++c)
      if (SecretEqual(c->code, code)) it = c;
  if (it == codes_.end()) {
    CountFailureLocked(now);
    return core::Fail("invalid or expired pairing code");
  }
  // All random values are drawn before the code is used up, so a failure here leaves the code
  // valid for another try.
  auto id = RandomUUID();
  if (!id) return core::Fail(id.error());
  auto attempt = RandomToken(32);
  if (!attempt) return core::Fail(attempt.error());
  auto confirm = RandomDigits(6);
  if (!confirm) return core::Fail(confirm.error());
  codes_.erase(it);
  failures_ = 0;
  Pairing p;
  p.id = *id;
  p.attemptToken = *attempt;
  p.confirmationCode = *confirm;
  p.deviceName = deviceName.empty() ? "Remote device" : deviceName;
  p.createdAt = now;
  p.expiresAt = now + kPairingLifetime;
  // Replaces an earlier attempt, so at most one pairing waits for confirmation.
  pairings_.assign(1, p);
  return BeginPairingResult{p.id, p.attemptToken, p.confirmationCode, p.expiresAt};
}

core::Status AuthStore::ConfirmPairing(const std::string& pairingId, const std::string& confirmationCode) {
  std::lock_guard lk(mu_);
  SysTime now = now_();
  if (auto e = LockedOutLocked(now)) return core::Fail(e);
  DropExpiredLocked(now);
  auto it = std::find_if(pairings_.begin(), pairings_.end(), [&](const Pairing& p) { return p.id == pairingId; });
  if (it == pairings_.end()) return core::Fail("unknown or expired pairing request");
  // Confirming again succeeds without creating a second device or token.
  if (it->confirmed) return {};
  if (!SecretEqual(it->confirmationCode, confirmationCode)) {
    CountFailureLocked(now);
    return core::Fail("invalid confirmation code");
  }
  failures_ = 0;
  auto token = RandomToken(32);
  if (!token) return core::Fail(token.error());
  auto devId = RandomUUID();
  if (!devId) return core::Fail(devId.error());
  // The record gets only the digest; the plain token stays in the in-memory attempt until the
  // phone collects it.
  PairedDevice dev{*devId, it->deviceName, HashToken(*token), FormatLocalRFC3339Nano(now), FormatLocalRFC3339Nano(now)};
  auto s = UpdateLocked([&](FileState& st) {
    st.devicesNull = false;
    st.devices.push_back(dev);
  });
  if (!s) return core::Fail(core::Error::Wrap(s.error(), "persisting paired device"));
  // Set only after the device is on disk, so CompletePairing cannot hand out a token that was not
  // stored. After a failed write the attempt stays unconfirmed and can be confirmed again.
  it->confirmed = true;
  it->deviceToken = *token;
  it->device = dev;
  return {};
}

// The phone can call this repeatedly: until the desktop confirms, it gets a result with completed
// false and the attempt stays. The first call after confirmation returns the token and erases the
// attempt, so the token is handed out once.
core::Result<CompletePairingResult> AuthStore::CompletePairing(const std::string& attemptToken) {
  std::lock_guard lk(mu_);
  DropExpiredLocked(now_());
  auto it = pairings_.end();
  for (auto p = pairings_.begin(); p != pairings_.end(); ++p)
    if (SecretEqual(p->attemptToken, attemptToken)) it = p;
  if (it == pairings_.end() || attemptToken.empty()) return core::Fail("unknown or expired pairing request");
  if (!it->confirmed) return CompletePairingResult{};
  CompletePairingResult out{true, it->deviceToken, it->device};
  pairings_.erase(it);
  return out;
}

// Leaves out the confirmation code and the attempt token, so a reader of this list learns neither.
std::vector<PendingPairingInfo> AuthStore::ListPendingPairings() {
  std::lock_guard lk(mu_);
  DropExpiredLocked(now_());
  std::vector<PendingPairingInfo> out;
  for (const auto& p : pairings_)
    if (!p.confirmed)
      out.push_back({p.id, p.deviceName, FormatLocalRFC3339(p.createdAt), FormatLocalRFC3339(p.expiresAt)});
  return out;
}

core::Result<SessionResult> AuthStore::CreateSession(const std::string& deviceToken) {
  std::string digest = HashToken(deviceToken);
  auto token = RandomToken(32);
  if (!token) return core::Fail(token.error());
  std::lock_guard lk(mu_);
  // Another helper sharing the file may have paired or revoked devices.
  if (auto onDisk = ReadFile(path_); onDisk && *onDisk) state_ = std::move(**onDisk);
  auto it = std::find_if(state_.devices.begin(), state_.devices.end(),
                         [&](const PairedDevice& d) { return SecretEqual(d.tokenHash, digest); });
  if (it == state_.devices.end()) return core::Fail("unknown device token");
  SysTime now = now_();
  // The id is copied because UpdateLocked replaces the device list, after which the iterator would
  // dangle.
  std::string id = it->id;
  std::string seen = FormatLocalRFC3339Nano(now);
  // Set in memory first, so the new time holds here even when the write below fails.
  it->lastSeenAt = seen;
  // A failed write only loses the new last-seen time on disk.
  (void)UpdateLocked([&](FileState& st) {
    for (auto& d : st.devices)
      if (d.id == id) d.lastSeenAt = seen;
  });
  // The 12 hours run from creation; ValidateSession does not extend them.
  sessions_[*token] = Expiring{id, now + kSessionLifetime};
  return SessionResult{*token, id};
}

std::optional<std::string> AuthStore::ValidateSession(const std::string& sessionToken) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionToken);
  if (it == sessions_.end()) return std::nullopt;
  // Unlike a pairing, a session is still valid at the exact instant of expiresAt. An expired one
  // is erased when it is looked up.
  if (now_() > it->second.expiresAt) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.deviceId;
}

core::Result<std::string> AuthStore::CreateWSTicket(const std::string& deviceId) {
  auto ticket = RandomToken(24);
  if (!ticket) return core::Fail(ticket.error());
  std::lock_guard lk(mu_);
  SysTime now = now_();
  // Tickets that were never redeemed would otherwise pile up, so each new ticket sweeps out the
  // expired ones.
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expiresAt < now; });
  tickets_[*ticket] = Expiring{deviceId, now + kTicketLifetime};
  return *ticket;
}

std::optional<std::string> AuthStore::RedeemWSTicket(const std::string& ticket) {
  if (ticket.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Expiring t = it->second;
  // Erased before the expiry check, so a ticket is gone after its first use whether or not it was
  // still valid.
  tickets_.erase(it);
  if (now_() > t.expiresAt) return std::nullopt;
  return t.deviceId;
}

core::Status AuthStore::RevokeDevice(const std::string& deviceId) {
  std::lock_guard lk(mu_);
  bool known = std::any_of(state_.devices.begin(), state_.devices.end(),
                           [&](const PairedDevice& d) { return d.id == deviceId; });
  if (!known) {
    // Perhaps paired by another helper sharing the file.
    if (auto onDisk = ReadFile(path_); onDisk && *onDisk)
      known = std::any_of((**onDisk).devices.begin(), (**onDisk).devices.end(),
                          [&](const PairedDevice& d) { return d.id == deviceId; });
  }
  if (!known) return core::Fail("unknown device " + core::GoQuote(deviceId));
  // The file is changed first; if that fails, the device, its sessions and its tickets all stay as
  // they were. On success both maps are cleared of the device, so neither an open session nor an
  // unused ticket outlives it.
  auto s = UpdateLocked([&](FileState& st) {
    std::erase_if(st.devices, [&](const PairedDevice& d) { return d.id == deviceId; });
    st.devicesNull = false;
  });
  if (!s) return s;
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.deviceId == deviceId; });
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.deviceId == deviceId; });
  return {};
}

// Returns a copy of the list in memory, without re-reading the file, so devices changed by another
// helper appear only after a later read or update here.
std::vector<PairedDevice> AuthStore::ListDevices() {
  std::lock_guard lk(mu_);
  return state_.devices;
}

size_t AuthStore::SessionCount() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

size_t AuthStore::TicketCount() {
  std::lock_guard lk(mu_);
  return tickets_.size();
}

}  // namespace quillmar::remote
