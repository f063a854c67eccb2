/*
 * Keeps a certificate authority on disk and issues TLS server certificates from it through
 * OpenSSL. LoadOrCreateCert takes a lock, reads the CA pair and then the leaf pair, and replaces
 * whichever fails its tests; the CA goes first because the leaf is checked against it and signed
 * with its key. The smaller helpers parse PEM, fill in serial, name, validity and extensions, and
 * compare host names. They share OpenSSL's per-thread error queue, so a tolerated failure is
 * cleared before a later step can report it as its own.
 */
#include "remote/local_ca.h"

#include <arpa/inet.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "core/files.h"
#include "remote/netaddr.h"

namespace quillmar::remote {

namespace {

using namespace std::chrono;

// Leaves the enclosing function with the same error when a status has failed. The do/while wrapper
// makes it a single statement, so it can stand in an unbraced if.
#define CA_TRY(expr)                                          \
  do {                                                        \
    if (auto s_ = (expr); !s_) return core::Fail(s_.error()); \
  } while (0)

// One deleter for the OpenSSL types held here; the pointer type picks the free function.
// GENERAL_NAMES_free releases the entries along with the stack.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Reports the oldest entry of OpenSSL's error queue and empties the rest, so that leftovers don't
// turn up in a later message. With an empty queue the message ends in "unknown error".
core::Error SslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return core::Error::New(what + ": " + buf);
}

// Gives null for text without a readable certificate, an empty string included, so a missing file
// needs no test of its own.
X509Ptr ParseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return x;
}

// Same contract as ParseCert: null on failure, and no error left in the queue.
KeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return k;
}

// Whether the certificate's end lies after t (strictly).
bool EndsAfter(X509* x, time_t t) { return X509_cmp_time(X509_get0_notAfter(x), &t) > 0; }

time_t ToTime(system_clock::time_point t) { return system_clock::to_time_t(t); }

// Makes the key for both CA and leaf. LoadOrCreateCert accepts only an "EC" CA key, so another key
// type here would lead to a new CA on every call.
core::Result<KeyPtr> NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return core::Fail(SslError("generating key"));
  return k;
}

// Writes 16 random bytes, read as one unsigned big-endian number, into the serial the certificate
// already owns.
core::Status SetSerial(X509* x) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return core::Fail(SslError("random serial number"));
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(b, sizeof b, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return core::Fail(SslError("serial number"));
  return {};
}

// Builds the extension from OpenSSL's configuration syntax, with no configuration database behind
// it. For a self-signed certificate issuer and x are the same object.
core::Status AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return core::Fail(SslError("certificate extension"));
  int ok = X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (!ok) return core::Fail(SslError("certificate extension"));
  return {};
}

core::Status SetName(X509_NAME* n, const std::string& cn) {
  if (!X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quillmar Remote"), -1,
                                  -1, 0) ||
      !X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                  0))
    return core::Fail(SslError("certificate name"));
  return {};
}

// Returns the certificate first and the key second. The null cipher writes the PKCS#8 key without
// a passphrase, so ParseKey can read it back without one.
core::Result<std::pair<std::string, std::string>> EncodePEM(X509* x, EVP_PKEY* key) {
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cb.get(), x) ||
      !PEM_write_bio_PKCS8PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return core::Fail("remoteaccess: failed to PEM-encode certificate");
  // p points into the BIO's own memory, so the text is copied into strings while the BIOs are
  // alive.
  char* p = nullptr;
  long n = BIO_get_mem_data(cb.get(), &p);
  std::string cert(p, static_cast<size_t>(n));
  n = BIO_get_mem_data(kb.get(), &p);
  std::string keyPem(p, static_cast<size_t>(n));
  if (cert.empty() || keyPem.empty()) return core::Fail("remoteaccess: failed to PEM-encode certificate");
  return std::make_pair(cert, keyPem);
}

// The start lies one hour before now, so a client whose clock runs up to an hour behind already
// accepts the certificate.
core::Status SetValidity(X509* x, system_clock::time_point now, hours life) {
  if (!ASN1_TIME_set(X509_getm_notBefore(x), ToTime(now - hours(1))) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), ToTime(now + life)))
    return core::Fail(SslError("certificate validity"));
  return {};
}

core::Result<std::pair<std::string, std::string>> GenerateCA(system_clock::time_point now) {
  auto key = NewKey();
  if (!key) return core::Fail(key.error());
  X509Ptr x(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  CA_TRY(SetSerial(x.get()));
  std::string host = HostName();
  std::string cn = host.empty() ? "Quillmar Remote CA" : "Quillmar Remote CA (" + host + ")";
  CA_TRY(SetName(X509_get_subject_name(x.get()), cn));
  // Issuer equals subject in a self-signed certificate. The name is copied, so the subject has to
  // be complete by now.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  CA_TRY(SetValidity(x.get(), now, hours(24 * 3650)));
  X509_set_pubkey(x.get(), key->get());
  // pathlen:0 lets this CA sign end certificates but no further CA below it.
  CA_TRY(AddExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  CA_TRY(AddExt(x.get(), x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign"));
  // The signature covers all the fields above, so signing has to come last.
  if (!X509_sign(x.get(), key->get(), EVP_sha256())) return core::Fail(SslError("signing CA certificate"));
  return EncodePEM(x.get(), key->get());
}

// Parses an address, folding an IPv4-mapped IPv6 address to its 4 bytes.
bool ParseIP(const std::string& s, std::string& bytes) {
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    bytes.assign(reinterpret_cast<char*>(b), 4);
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) bytes.assign(reinterpret_cast<char*>(b + 12), 4);
    else bytes.assign(reinterpret_cast<char*>(b), 16);
    return true;
  }
  return false;
}

// Creates a fresh key and a certificate signed with caKey. The subject is a fixed name; the hosts
// go only into the subject alternative names, where Covers looks for them.
core::Result<std::pair<std::string, std::string>> IssueLeaf(X509* ca, EVP_PKEY* caKey,
                                                            const std::vector<std::string>& hosts,
                                                            system_clock::time_point now) {
  auto key = NewKey();
  if (!key) return core::Fail(key.error());
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  CA_TRY(SetSerial(x.get()));
  CA_TRY(SetName(X509_get_subject_name(x.get()), "Quillmar Remote"));
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca));
  CA_TRY(SetValidity(x.get(), now, hours(24 * 730)));
  X509_set_pubkey(x.get(), key->get());
  CA_TRY(AddExt(x.get(), ca, NID_basic_constraints, "critical,CA:FALSE"));
  CA_TRY(AddExt(x.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  CA_TRY(AddExt(x.get(), ca, NID_ext_key_usage, "serverAuth"));
  if (!hosts.empty()) {
    std::unique_ptr<GENERAL_NAMES, Free> names(sk_GENERAL_NAME_new_null());
    for (const auto& h : hosts) {
      GENERAL_NAME* gn = GENERAL_NAME_new();
      std::string ip;
      if (ParseIP(h, ip)) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(ip.data()), static_cast<int>(ip.size()));
        // set0 hands the string over to gn, and the push below hands gn over to names, so neither
        // is freed separately.
        GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
      } else {
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, h.data(), static_cast<int>(h.size()));
        GENERAL_NAME_set0_value(gn, GEN_DNS, s);
      }
      sk_GENERAL_NAME_push(names.get(), gn);
    }
    if (!X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT))
      return core::Fail(SslError("subject alternative names"));
  }
  if (!X509_sign(x.get(), caKey, EVP_sha256())) return core::Fail(SslError("signing certificate"));
  return EncodePEM(x.get(), key->get());
}

// Compares addresses as bytes, so different spellings of one address match, and DNS names as exact
// text, without wildcards or case folding. A certificate without alternative names covers nothing.
bool Covers(X509* x, const std::string& host) {
  std::string ip;
  bool isIP = ParseIP(host, ip);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (isIP && gn->type == GEN_IPADD) {
      std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.iPAddress)),
                      static_cast<size_t>(ASN1_STRING_length(gn->d.iPAddress)));
      if (got.size() == 16 && std::memcmp(got.data(), "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0) got = got.substr(12);
      found = got == ip;
    } else if (!isIP && gn->type == GEN_DNS) {
      std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                      static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
      found = got == host;
    }
  }
  GENERAL_NAMES_free(names);
  return found;
}

std::string Join(const std::string& folder, const char* name) {
  return (std::filesystem::path(folder) / name).string();
}

// A missing and an unreadable file both become "", which then fails to parse and leads to a new
// certificate.
std::string ReadOrEmpty(const std::string& path) {
  auto r = core::ReadWholeFile(path);
  return r ? *r : std::string();
}

}  // namespace

bool CertCoversHost(const std::string& certPEM, const std::string& host) {
  X509Ptr x = ParseCert(certPEM);
  return x && Covers(x.get(), host);
}

// If the interfaces can't be listed, the fixed names and the host name still come back.
std::vector<std::string> TLSHosts(const std::string& bind) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  if (std::string h = HostName(); !h.empty()) hosts.push_back(h);
  if (auto addrs = ListInterfaceAddresses()) {
    for (const auto& a : *addrs) {
      // Loopback is already covered by the fixed entries at the start of the list.
      if (a.loopback) continue;
      if (bind == "tailscale" && !a.tailscale) continue;
      hosts.push_back(a.text);
    }
  }
  return hosts;
}

core::Result<ServerCertificate> LoadOrCreateCert(const std::string& folder, const std::vector<std::string>& hosts,
                                                 system_clock::time_point now) {
  const std::string caPath = Join(folder, kCACertFile), caKeyPath = Join(folder, kCAKeyFile);
  const std::string leafPath = Join(folder, kLeafCertFile), leafKeyPath = Join(folder, kLeafKeyFile);
  // The folder has to exist before the lock, whose file lies in it.
  if (int e = core::MkdirAll(folder, 0700); e != 0) return core::Fail(core::Error::Errno("mkdir", folder, e));
  // Another helper on this folder may be making the same files: the four
  // are read, judged and written as one under the lock beside the CA.
  auto lock = core::LockBeside(caPath);
  if (!lock) return core::Fail(lock.error());

  // The CA is reused only while it has more than 30 days left and its key
  // is an ECDSA key that belongs to it; anything else makes a new one.
  std::string caPEM = ReadOrEmpty(caPath), caKeyPEM = ReadOrEmpty(caKeyPath);
  X509Ptr ca = ParseCert(caPEM);
  KeyPtr caKey = ParseKey(caKeyPEM);
  bool caUsable = ca && caKey && EVP_PKEY_is_a(caKey.get(), "EC") &&
                  X509_check_private_key(ca.get(), caKey.get()) == 1 &&
                  EndsAfter(ca.get(), ToTime(now + hours(24 * 30)));
  // A key mismatch leaves an entry in the error queue, which SslError would otherwise report for a
  // later failure.
  ERR_clear_error();
  if (!caUsable) {
    auto made = GenerateCA(now);
    if (!made) return core::Fail(made.error());
    // Should only the certificate get written, the next call finds a key that doesn't belong to it
    // and makes a new pair.
    CA_TRY(core::WriteFileAtomic(caPath, made->first));
    CA_TRY(core::WriteFileAtomic(caKeyPath, made->second));
    caPEM = made->first;
    caKeyPEM = made->second;
    ca = ParseCert(caPEM);
    caKey = ParseKey(caKeyPEM);
    if (!ca || !caKey) return core::Fail("remoteaccess: invalid CA PEM");
  }

  // The leaf is reused while at least 24 hours are left, it verifies
  // against the CA, its key belongs to it and it covers every host.
  std::string leafPEM = ReadOrEmpty(leafPath), leafKeyPEM = ReadOrEmpty(leafKeyPath);
  X509Ptr leaf = ParseCert(leafPEM);
  KeyPtr leafKey = ParseKey(leafKeyPEM);
  // The end must lie strictly after now + 24h - 1s, so a leaf with exactly 24 hours left still
  // passes. A CA made just above has a new key, so a leaf signed by the old one fails X509_verify
  // and is replaced too.
  bool usable = leaf && leafKey && X509_check_private_key(leaf.get(), leafKey.get()) == 1 &&
                EndsAfter(leaf.get(), ToTime(now + hours(24) - seconds(1))) &&
                X509_verify(leaf.get(), X509_get0_pubkey(ca.get())) == 1;
  ERR_clear_error();
  // Stops at the first host not covered; an extra name in the leaf does no harm, so only a new
  // address forces a new leaf.
  for (size_t i = 0; usable && i < hosts.size(); ++i) usable = Covers(leaf.get(), hosts[i]);
  if (usable) return ServerCertificate{leafPEM, leafKeyPEM, caPEM};

  auto issued = IssueLeaf(ca.get(), caKey.get(), hosts, now);
  if (!issued) return core::Fail(issued.error());
  CA_TRY(core::WriteFileAtomic(leafPath, issued->first));
  CA_TRY(core::WriteFileAtomic(leafKeyPath, issued->second));
  return ServerCertificate{issued->first, issued->second, caPEM};
}

}  // namespace quillmar::remote
