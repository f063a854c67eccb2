// The secrets feature server: the four methods through which clients store,
// remove, list and read the user's secrets. It adds to its store the wording
// of errors for the client and, in listings, a summary that puts the secrets
// the app requires first and says which of them are configured.
#pragma once

#include <memory>

#include "mcp/records.h"
#include "mcp/secret_store.h"

namespace quillmar::mcp {

class SecretsServer {
 public:
  explicit SecretsServer(std::shared_ptr<QuillmarSecretStore> store) : store_(std::move(store)) {}

  core::Result<UpsertSecretOutput> UpsertSecret(const core::Context& ctx, const UpsertSecretParams& in);
  core::Result<DeleteSecretOutput> DeleteSecret(const core::Context& ctx, const DeleteSecretParams& in);
  core::Result<ListSecretsOutput> ListSecrets(const core::Context& ctx, const ListSecretsParams& in);
  core::Result<GetSecretOutput> GetSecret(const core::Context& ctx, const GetSecretParams& in);

 private:
  std::shared_ptr<QuillmarSecretStore> store_;
};

std::unique_ptr<SecretsServer> NewServerWithStore(std::shared_ptr<QuillmarSecretStore> store);

}  // namespace quillmar::mcp
