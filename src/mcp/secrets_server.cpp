/*
 * Passes each client call to the store and puts a short context in front of its errors. Names and
 * values are checked by the store, not here. Listing merges the app's required names with the
 * stored ones, and reading turns an absent secret into an error.
 */
#include "mcp/secrets_server.h"

#include <set>

#include "core/gofmt.h"

namespace quillmar::mcp {

using core::Error;

core::Result<UpsertSecretOutput> SecretsServer::UpsertSecret(const core::Context& ctx, const UpsertSecretParams& in) {
  // An absent previousName becomes empty, which the store takes as no rename.
  UpsertSecretRequest req{in.name, in.value, in.secretDescription, in.previousName.value_or("")};
  if (auto s = store_->Upsert(ctx, req); !s)
    return core::Fail(Error::Wrap(s.error(), "failed to upsert quillmar secret"));
  return UpsertSecretOutput{};
}

core::Result<DeleteSecretOutput> SecretsServer::DeleteSecret(const core::Context& ctx, const DeleteSecretParams& in) {
  if (auto s = store_->Delete(ctx, in.name); !s)
    return core::Fail(Error::Wrap(s.error(), "failed to delete quillmar secret"));
  return DeleteSecretOutput{};
}

core::Result<ListSecretsOutput> SecretsServer::ListSecrets(const core::Context& ctx, const ListSecretsParams& in) {
  auto stored = store_->List(ctx);
  if (!stored) return core::Fail(Error::Wrap(stored.error(), "failed to list quillmar secrets"));
  ListSecretsOutput out;
  // Used only to skip names already listed. With "B", "X" required and "A", "B" stored, the result
  // is B configured, X not configured, then A.
  std::set<std::string> required(in.requiredSecrets.begin(), in.requiredSecrets.end());
  // Required names first, in the order given, duplicates kept, as given.
  for (const auto& name : in.requiredSecrets) {
    SecretSummary s{name, "", true, false};
    for (const auto& sec : *stored) {
      if (sec.name == name) {
        s.isConfigured = true;
        s.description = sec.description;
        break;
      }
    }
    out.secrets.push_back(std::move(s));
  }
  for (const auto& sec : *stored) {
    if (required.count(sec.name)) continue;
    out.secrets.push_back(SecretSummary{sec.name, sec.description, false, true});
  }
  return out;
}

core::Result<GetSecretOutput> SecretsServer::GetSecret(const core::Context& ctx, const GetSecretParams& in) {
  auto got = store_->Get(ctx, in.name);
  if (!got) return core::Fail(Error::Wrap(got.error(), "failed to load quillmar secret"));
  // The store reports absence as success with no value; clients get an error.
  if (!*got) return core::Fail("quillmar secret " + core::GoQuote(in.name) + " not found");
  // Reveal copies the plain text into the output, which no longer has SecretValue's redaction.
  return GetSecretOutput{(*got)->name, (*got)->value.Reveal(), (*got)->description};
}

std::unique_ptr<SecretsServer> NewServerWithStore(std::shared_ptr<QuillmarSecretStore> store) {
  return std::make_unique<SecretsServer>(std::move(store));
}

}  // namespace quillmar::mcp
