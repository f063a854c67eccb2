/*
 * Puts a PEM certificate chain and its private key into an OpenSSL context and turns queued
 * OpenSSL errors into text. The certificate goes in before the key, since the final check compares
 * the two. OpenSSL's error queue belongs to the thread, so leftovers could be mistaken for errors
 * of a later call.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace quillmar::net {

using namespace core;

std::string SslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Status LoadKeyPair(ssl_ctx_st* ctx, const std::string& certPEM, const std::string& keyPEM) {
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (!leaf) {
    BIO_free(cb);
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference by now.
  X509_free(leaf);
  // Reading goes on behind the leaf: three certificates give one leaf and two extras.
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx, extra);  // takes ownership
  }
  ERR_clear_error();
  BIO_free(cb);
  if (ok != 1) return Fail("tls: failed to parse certificate: " + SslErrorText());

  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return {};
}

}  // namespace quillmar::net
