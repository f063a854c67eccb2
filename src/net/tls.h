// TLS helpers shared by the servers: loading a PEM key pair into an OpenSSL
// context with the texts Go's tls.X509KeyPair gives.
#pragma once

#include <string>

#include "core/error.h"

struct ssl_ctx_st;

namespace quillmar::net {

using core::Status;

// The certificate chain (leaf first) and its private key, both PEM text.
Status LoadKeyPair(ssl_ctx_st* ctx, const std::string& certPEM, const std::string& keyPEM);

// The text of the last OpenSSL failure (and clears the queue).
std::string SslErrorText();

}  // namespace quillmar::net
