/*
 * Takes the store through its whole road: a pairing code opens a pairing, confirming it stores a
 * device, completing it yields the device token, and that token opens sessions. Most tests run on
 * a fixture whose clock stands still until the test moves it, so expiries and locks are checked to
 * the exact second without waiting. Results are checked both through the store's calls and, where
 * persistence matters, by parsing the state file itself. Two stores on one file stand for two
 * processes, and a folder in place of the file makes writes fail.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/json.h"
#include "remote/auth_store.h"

using namespace quillmar;
using namespace std::chrono_literals;
using remote::AuthStore;
using remote::SysTime;

namespace {

// Owns a fresh folder and removes it with all its contents at the end. A copy would share the
// path, and the first to go would delete the folder under the other.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array, not a literal.
    char tmpl[] = "/tmp/quillmar-auth-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A store on a fresh folder with a clock the test moves.
struct Fixture {
  // Member order matters. Open uses statePath and now, so both must be initialised before store,
  // and the store is destroyed before its folder is removed. The "sub" folder does not exist yet,
  // which leaves creating it to the store.
  TempDir dir;
  std::string statePath = dir.path + "/sub/remote-access.json";
  SysTime now = SysTime(std::chrono::seconds(1'800'000'000));
  std::unique_ptr<AuthStore> store = Open();

  std::unique_ptr<AuthStore> Open() {
    // The clock reads now through this, so moving f.now acts at once on every store opened here,
    // and the fixture must stay where it is in memory.
    auto s = AuthStore::Open(statePath, [this] { return now; });
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // Pairs a device to the end and returns its token.
  std::string Pair(AuthStore& s, const std::string& name) {
    auto code = s.CreatePairingCode();
    auto begun = s.BeginPairing(code->first, name);
    EXPECT_TRUE(begun.has_value());
    EXPECT_TRUE(s.ConfirmPairing(begun->pairingId, begun->confirmationCode).has_value());
    // The two sides use different keys: confirming takes the pairing id and confirmation code,
    // completing takes the attempt token.
    auto done = s.CompletePairing(begun->attemptToken);
    EXPECT_TRUE(done && done->completed);
    return done->deviceToken;
  }
};

// Lower-case hex digest, computed apart from the store so that the tokenHash in the file is
// checked independently.
std::string Sha256(const std::string& s) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half of the byte first: 0xaf becomes "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

TEST(AuthStore, PairingRoadStoresOnlyTheDigestAndHandsTheTokenOverOnce) {
  Fixture f;
  auto code = f.store->CreatePairingCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->first.size(), 8u);
  EXPECT_EQ(code->first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // An empty name is replaced by "Remote device", as the pending list shows below.
  auto begun = f.store->BeginPairing(code->first, "");
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->confirmationCode.size(), 6u);
  EXPECT_EQ(begun->attemptToken.size(), 43u);
  ASSERT_EQ(f.store->ListPendingPairings().size(), 1u);
  EXPECT_EQ(f.store->ListPendingPairings()[0].deviceName, "Remote device");

  // Asking before the confirmation is not an error and does not use up the attempt token, so a
  // device can poll.
  for (int i = 0; i < 3; ++i) {
    auto pending = f.store->CompletePairing(begun->attemptToken);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->completed);
  }
  ASSERT_TRUE(f.store->ConfirmPairing(begun->pairingId, begun->confirmationCode));
  // Confirming again succeeds without looking at the code.
  ASSERT_TRUE(f.store->ConfirmPairing(begun->pairingId, "000000"));
  auto done = f.store->CompletePairing(begun->attemptToken);
  ASSERT_TRUE(done && done->completed);
  // The first completion handed the token over and ended the pairing, so the same attempt token is
  // now unknown.
  auto again = f.store->CompletePairing(begun->attemptToken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "unknown or expired pairing request");

  auto text = core::ReadWholeFile(f.statePath);
  ASSERT_TRUE(text);
  // The token itself must appear nowhere in the file, only its digest.
  EXPECT_EQ(text->find(done->deviceToken), std::string::npos);
  auto j = core::Json::parse(*text);
  EXPECT_EQ(j["devices"][0]["tokenHash"], Sha256(done->deviceToken));
  EXPECT_NE(text->back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(f.statePath.c_str(), &st), 0);
  // The mask drops the file-type bits. Only the owner may read the file or enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((f.dir.path + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AuthStore, CodesAreSingleUseAndANewCodeDropsPendingPairings) {
  Fixture f;
  auto code = f.store->CreatePairingCode();
  auto begun = f.store->BeginPairing(code->first, "A");
  ASSERT_TRUE(begun);
  auto second = f.store->BeginPairing(code->first, "A");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "invalid or expired pairing code");
  ASSERT_TRUE(f.store->ConfirmPairing(begun->pairingId, begun->confirmationCode));
  // A new code discards the confirmed pairing; its device stays.
  ASSERT_TRUE(f.store->CreatePairingCode());
  EXPECT_FALSE(f.store->CompletePairing(begun->attemptToken));
  // The device was stored by the confirmation, so it stays although its token was never handed
  // over.
  EXPECT_EQ(f.store->ListDevices().size(), 1u);
}

// Wrong pairing codes and wrong confirmation codes share one count, as the mixed case shows: 4 + 6
// reaches ten just as ten of one kind do.
TEST(AuthStore, TenMissesLockBothStepsForFiveMinutes) {
  struct Case {
    const char* name;
    int wrongCodes, wrongConfirmations;
  };
  for (const Case& c : {Case{"codes", 10, 0}, Case{"confirmations", 0, 10}, Case{"mixed", 4, 6}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto code = f.store->CreatePairingCode();
    // The pairing is opened first: a successful code use resets the count.
    auto begun = f.store->BeginPairing(code->first, "x");
    ASSERT_TRUE(begun);
    for (int i = 0; i < c.wrongCodes; ++i) ASSERT_FALSE(f.store->BeginPairing("WRONG", "x"));
    for (int i = 0; i < c.wrongConfirmations; ++i) {
      auto r = f.store->ConfirmPairing(begun->pairingId, "abcdef");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "invalid confirmation code");
    }
    // Even a fresh, correct code is refused while the lock holds.
    code = f.store->CreatePairingCode();
    auto locked = f.store->BeginPairing(code->first, "x");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text(), "pairing locked, retry after 5m0s");
    f.now += 1s;
    // The lock is checked before the pairing is looked up: an unknown id gets the lock message
    // too, now with one second less.
    EXPECT_EQ(f.store->ConfirmPairing("any", "1").error().text(), "pairing locked, retry after 4m59s");
    // 1s + 299s makes the full five minutes, at which the lock is over.
    f.now += 299s;
    // The code made at the start of the lock is 300s old by now and has expired with it, so
    // another is needed.
    code = f.store->CreatePairingCode();
    EXPECT_TRUE(f.store->BeginPairing(code->first, "x"));
  }
}

// Pins the edge of each lifetime: a code is already dead at exactly 300s, while a session still
// works at exactly 12h and a ticket at 30s.
TEST(AuthStore, ExpiriesOfCodesPairingsSessionsAndTickets) {
  Fixture f;
  auto code = f.store->CreatePairingCode();
  f.now += 300s;
  EXPECT_FALSE(f.store->BeginPairing(code->first, "x"));  // a code is live strictly before its expiry

  std::string token = f.Pair(*f.store, "A");
  auto session = f.store->CreateSession(token);
  ASSERT_TRUE(session);
  f.now += 12h;
  EXPECT_TRUE(f.store->ValidateSession(session->sessionToken));  // valid at the instant of expiry
  f.now += 1ms;
  EXPECT_FALSE(f.store->ValidateSession(session->sessionToken));

  // No paired device has this id; the ticket simply carries the given text and returns it when
  // redeemed.
  auto ticket = f.store->CreateWSTicket("dev");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->size(), 32u);
  f.now += 30s;
  EXPECT_EQ(f.store->RedeemWSTicket(*ticket), "dev");
  EXPECT_FALSE(f.store->RedeemWSTicket(*ticket));  // spent
  auto late = f.store->CreateWSTicket("dev");
  f.now += 31s;
  EXPECT_FALSE(f.store->RedeemWSTicket(*late));
  EXPECT_FALSE(f.store->RedeemWSTicket(""));
}

TEST(AuthStore, RevocationEndsSessionsAndTicketsAndNamesUnknownIds) {
  Fixture f;
  std::string a = f.Pair(*f.store, "A");
  std::string b = f.Pair(*f.store, "B");
  auto sa = f.store->CreateSession(a);
  auto sb = f.store->CreateSession(b);
  // The only ticket belongs to A, so the count must be zero once A is revoked.
  ASSERT_TRUE(f.store->CreateWSTicket(sa->deviceId));
  ASSERT_TRUE(f.store->RevokeDevice(sa->deviceId));
  EXPECT_FALSE(f.store->ValidateSession(sa->sessionToken));
  EXPECT_TRUE(f.store->ValidateSession(sb->sessionToken));
  EXPECT_EQ(f.store->TicketCount(), 0u);
  EXPECT_EQ(f.store->CreateSession(a).error().text(), "unknown device token");
  EXPECT_EQ(f.store->RevokeDevice("nope").error().text(), "unknown device \"nope\"");
  ASSERT_TRUE(f.store->RevokeDevice(sb->deviceId));
  // The last revocation leaves an empty list, not null.
  auto j = core::Json::parse(*core::ReadWholeFile(f.statePath));
  EXPECT_TRUE(j["devices"].is_array() && j["devices"].empty());
}

TEST(AuthStore, TwoProcessesSharingTheFileKeepEachOthersDevices) {
  Fixture f;
  auto other = f.Open();  // a second helper process on the same file
  std::string a = f.Pair(*f.store, "A");
  // Had this store written just its own list, A would be gone from the file; two devices are
  // expected below.
  std::string b = f.Pair(*other, "B");  // its list in memory never saw A
  // The first store in turn must keep B, which the other one added, while it writes its own
  // setting.
  ASSERT_TRUE(f.store->SetAutoStart(true, "all"));
  auto j = core::Json::parse(*core::ReadWholeFile(f.statePath));
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["autoStart"], true);
  // Each side opens sessions for the other's devices and revokes them.
  auto sb = f.store->CreateSession(b);
  ASSERT_TRUE(sb);
  // The first device listed is A, since B is the one left in the file at the end. The other store
  // revokes it, and the first must then refuse A's token.
  ASSERT_TRUE(other->RevokeDevice(f.store->ListDevices()[0].id));
  EXPECT_EQ(f.store->CreateSession(a).error().text(), "unknown device token");
  j = core::Json::parse(*core::ReadWholeFile(f.statePath));
  ASSERT_EQ(j["devices"].size(), 1u);
  EXPECT_EQ(j["devices"][0]["name"], "B");
}

TEST(AuthStore, StateFileReading) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    bool ok;
    size_t devices;
    bool autoStart;
  };
  // The accepted file shows that key case does not matter, that unknown keys are ignored and that
  // times may carry an offset or a fraction. Broken JSON, a wrong type or an unreadable time fails
  // the opening instead of giving an empty store.
  const Case cases[] = {
      {"missing", nullptr, true, 0, false},
      {"keys in any case",
       R"({"DEVICES":[{"ID":"d","Name":"n","TokenHash":"h","CreatedAt":"2026-01-02T03:04:05+02:00","LastSeenAt":"2026-01-02T03:04:05.5Z"}],"AUTOSTART":true,"extra":1})",
       true, 1, true},
      {"not json", "{", false, 0, false},
      {"wrong type", R"({"autoStart":"yes"})", false, 0, false},
      {"bad time", R"({"devices":[{"createdAt":"yesterday"}]})", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string p = d.path + "/remote-access.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // store opens it.
    if (c.text) std::ofstream(p) << c.text;
    auto s = AuthStore::Open(p);
    ASSERT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().text().rfind("remoteaccess: parsing state file: ", 0), 0u) << s.error().text();
      continue;
    }
    EXPECT_EQ((*s)->ListDevices().size(), c.devices);
    EXPECT_EQ((*s)->AutoStartConfig().first, c.autoStart);
    if (!c.text) {
      // Opening only reads: a missing file means an empty state and is not created.
      EXPECT_FALSE(std::filesystem::exists(p));
    }
  }
}

TEST(AuthStore, StatusTimesHaveWholeSecondsAndTheirOwnOffset) {
  // The fraction is cut, not rounded: 05.999999999 stays 05. An offset of zero, with either sign,
  // becomes Z; other offsets are kept, and an empty text stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-02T03:04:05.123456789+02:00", "2026-01-02T03:04:05+02:00"},
      {"2026-01-02T03:04:05.999999999-07:30", "2026-01-02T03:04:05-07:30"},
      {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.1-00:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05+05:45", "2026-01-02T03:04:05+05:45"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(remote::WholeSecondsRFC3339(in), want) << in;
}

TEST(AuthStore, FailedWritesKeepTheEarlierState) {
  Fixture f;
  ASSERT_TRUE(f.store->SetAutoStart(true, "loopback"));
  // A folder where the state file should be makes every write fail.
  std::filesystem::remove(f.statePath);
  std::filesystem::create_directory(f.statePath);
  auto r = f.store->SetAutoStart(false, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("persisting auto-start preference: ", 0), 0u) << r.error().text();
  // The setting in memory must still be the one last stored, not the one whose write failed.
  EXPECT_EQ(f.store->AutoStartConfig(), std::make_pair(true, std::string("loopback")));
  auto code = f.store->CreatePairingCode();
  auto begun = f.store->BeginPairing(code->first, "A");
  auto c = f.store->ConfirmPairing(begun->pairingId, begun->confirmationCode);
  // A confirmation counts only once the device is on disk. After the failed write no device is
  // listed, and the pairing is still known but not completed.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("persisting paired device: ", 0), 0u);
  EXPECT_TRUE(f.store->ListDevices().empty());
  EXPECT_FALSE(f.store->CompletePairing(begun->attemptToken)->completed);
}
