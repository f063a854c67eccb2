// The system credential store: generic password items addressed by a service
// and an account, each holding one text. On Linux the Secret Service (through
// libsecret, loaded on first use) keeps them; where no Secret Service answers
// on the session bus, files in the helper's state folder stand in for the
// life of the process.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace quillmar::mcp {

// The keychain service of the user's secrets and that of MCP OAuth data.
// Items outlive the process, so these names never change.
inline constexpr const char* kUserSecretsService = "dev.quillmar.helper.secrets";
inline constexpr const char* kMCPOAuthService = "dev.quillmar.helper.mcp-oauth";

// The outcome of get and delete when there is no such item; every other
// failure is a different error.
const core::Error& ErrKeychainItemNotFound();

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  // Creates the item or replaces its text.
  virtual core::Status Set(const std::string& service, const std::string& account, const std::string& text) = 0;
  // The item's text, or ErrKeychainItemNotFound.
  virtual core::Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  // Removes the item, or ErrKeychainItemNotFound.
  virtual core::Status Delete(const std::string& service, const std::string& account) = 0;
};

// Items as files in dir (mode 0700, set on every call): one file per item,
// named by the lowercase hex SHA-256 of service, a line feed and account,
// holding the text exactly, mode 0600, replaced atomically.
std::shared_ptr<KeychainBackend> NewFileKeychain(std::string dir);

// The Secret Service: one item per (service, account) in the default
// collection with the attributes "service" and "account", labelled with the
// account. Nothing is ever unlocked: a locked item or collection fails the
// call. The session is opened on the first call; a failure to open it fails
// that call.
std::shared_ptr<KeychainBackend> NewSecretServiceKeychain();

// The process's keychain. Nothing is chosen until its first call: then a
// Secret Service session is opened, and when that fails the items are kept
// in files in StateDirectory()/keyring for the rest of the process (one WARN
// record says so). The choice is never revisited.
std::shared_ptr<KeychainBackend> ProcessKeychain();

// Replaces what ProcessKeychain's calls reach (tests); null restores the
// choice above.
void SetProcessKeychainForTest(std::shared_ptr<KeychainBackend> backend);

}  // namespace quillmar::mcp
