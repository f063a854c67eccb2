// The remote access server's memory of who may connect: paired phones and
// the auto-start preference in the state file (device tokens only as their
// SHA-256 digests), and in memory the one-time pairing code, the pairing
// attempt waiting for the desktop's confirmation, browser sessions and
// single-use WebSocket tickets.
//
// Several helper processes of one user may share the state file: every
// write takes an exclusive lock on "<state file>.lock", re-reads the file,
// applies only its own change and replaces the file atomically.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace quillmar::remote {

using SysTime = std::chrono::system_clock::time_point;

// One paired phone as the state file holds it; times are RFC 3339 texts
// (written with the local zone offset, read back as they were written).
struct PairedDevice {
  std::string id;
  std::string name;
  std::string tokenHash;
  std::string createdAt;
  std::string lastSeenAt;
};

struct PendingPairingInfo {
  std::string id;
  std::string deviceName;
  std::string createdAt;
  std::string expiresAt;
};

struct BeginPairingResult {
  std::string pairingId;
  std::string attemptToken;
  std::string confirmationCode;
  SysTime expiresAt;
};

struct CompletePairingResult {
  bool completed = false;
  std::string deviceToken;
  PairedDevice device;
};

struct SessionResult {
  std::string sessionToken;
  std::string deviceId;
};

inline constexpr std::chrono::seconds kPairingLifetime{300};
inline constexpr std::chrono::seconds kPairingLockout{300};
inline constexpr int kMaxPairingFailures = 10;
inline constexpr std::chrono::hours kSessionLifetime{12};
inline constexpr std::chrono::seconds kTicketLifetime{30};

// RFC 3339 with whole seconds and the local zone offset ("Z" in UTC).
std::string FormatLocalRFC3339(SysTime t);
// The same with up to nine fractional digits, trailing zeros dropped.
std::string FormatLocalRFC3339Nano(SysTime t);
// A stored RFC 3339 text with its fraction of a second dropped, keeping its
// own offset ("Z" for a zero offset); "" stays "".
std::string WholeSecondsRFC3339(std::string_view text);

class AuthStore {
 public:
  using Clock = std::function<SysTime()>;

  // Reads the state file; a missing file gives an empty store. Fails with
  // "remoteaccess: reading state file: ..." or "remoteaccess: parsing state
  // file: ...".
  static core::Result<std::unique_ptr<AuthStore>> Open(std::string path, Clock clock = nullptr);

  const std::string& path() const { return path_; }
  void SetClock(Clock clock);

  std::pair<bool, std::string> AutoStartConfig();
  core::Status SetAutoStart(bool on, const std::string& bind);

  core::Result<std::pair<std::string, SysTime>> CreatePairingCode();
  core::Result<BeginPairingResult> BeginPairing(const std::string& code, const std::string& deviceName);
  core::Status ConfirmPairing(const std::string& pairingId, const std::string& confirmationCode);
  core::Result<CompletePairingResult> CompletePairing(const std::string& attemptToken);
  std::vector<PendingPairingInfo> ListPendingPairings();

  core::Result<SessionResult> CreateSession(const std::string& deviceToken);
  std::optional<std::string> ValidateSession(const std::string& sessionToken);
  core::Result<std::string> CreateWSTicket(const std::string& deviceId);
  std::optional<std::string> RedeemWSTicket(const std::string& ticket);

  core::Status RevokeDevice(const std::string& deviceId);
  std::vector<PairedDevice> ListDevices();

  // Counts of in-memory sessions and tickets (for tests of revocation).
  size_t SessionCount();
  size_t TicketCount();

 private:
  struct FileState {
    bool devicesNull = true;
    std::vector<PairedDevice> devices;
    bool autoStart = false;
    std::string autoStartBind;
  };
  struct PairingCode {
    std::string code;
    SysTime expiresAt;
  };
  struct Pairing {
    std::string id, attemptToken, confirmationCode, deviceName;
    SysTime createdAt, expiresAt;
    bool confirmed = false;
    std::string deviceToken;
    PairedDevice device;
  };
  struct Expiring {
    std::string deviceId;
    SysTime expiresAt;
  };

  AuthStore(std::string path, Clock clock) : path_(std::move(path)), now_(std::move(clock)) {}
  static core::Result<std::optional<FileState>> ReadFile(const std::string& path);
  // Under the file lock: re-reads the file (keeping memory when it cannot be
  // read), applies change, writes the result and adopts it. On failure
  // memory is unchanged.
  core::Status UpdateLocked(const std::function<void(FileState&)>& change);
  core::Error LockedOutLocked(SysTime now);
  void DropExpiredLocked(SysTime now);
  void CountFailureLocked(SysTime now);

  const std::string path_;
  std::mutex mu_;
  Clock now_;
  FileState state_;
  std::vector<PairingCode> codes_;
  std::vector<Pairing> pairings_;
  std::unordered_map<std::string, Expiring> sessions_;
  std::unordered_map<std::string, Expiring> tickets_;
  int failures_ = 0;
  SysTime lockedTil_{};
};

}  // namespace quillmar::remote
