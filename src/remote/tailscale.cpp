/*
 * Runs the tailscale command-line tool to learn the machine's DNS name and to get a TLS
 * certificate for it, with the pair kept as two files in the given folder. A certificate request
 * asks for the name first, so even a cached pair is used only after the status query has given
 * one. The cached files are tried next, then the tool, whose output is split, checked as a pair
 * and written back. The probe reads the same status and files but turns tool failures into text
 * and does not request a certificate.
 */
#include "remote/tailscale.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "remote/netaddr.h"

namespace quillmar::remote {

namespace {

using namespace std::chrono;

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

std::string Shorten(std::string s) {
  s = Trim(std::move(s));
  // The limit counts bytes, and the ellipsis adds three more: a trimmed text of 250 bytes comes
  // out as 203.
  if (s.size() > 200) s = s.substr(0, 200) + "\xE2\x80\xA6";
  return s;
}

std::vector<std::string> Env() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.emplace_back("TERM=dumb");
  return env;
}

// The context carries the time limit, 5 seconds for status and 60 for a certificate. The two
// streams have separate pipes, so a warning on stderr does not end up in the JSON or PEM taken
// from stdout.
core::RunResult RunTool(const std::string& bin, std::vector<std::string> args, seconds limit) {
  auto [ctx, cancel] = core::WithTimeout(core::Context(), limit);
  auto r = core::Run(ctx, core::Command{.path = bin,
                                        .args = std::move(args),
                                        .env = Env(),
                                        .stdout_ = core::Stdio::Pipe(),
                                        .stderr_ = core::Stdio::Pipe()});
  cancel();
  return r;
}

core::Result<std::string> TailscaleDNSName() {
  auto bin = TailscaleBinary();
  if (!bin) return core::Fail(bin.error());
  auto r = RunTool(*bin, {"status", "--json"}, seconds(5));
  if (r.err) return core::Fail(core::Error::Wrap(r.err, "tailscale status"));
  auto st = ParseTailscaleStatus(r.out);
  if (!st) return core::Fail(st.error());
  // The parser accepts a status without a name, so the check is made here: there would be nothing
  // to request or match a certificate for.
  if (st->dnsName.empty()) return core::Fail("no MagicDNS name (is MagicDNS enabled?)");
  return st->dnsName;
}

// Owns its OpenSSL objects and frees them once. Pass it by reference, because a copy would free
// the same pointers again.
struct Pair {
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
  ~Pair() {
    for (auto* x : chain) X509_free(x);
    EVP_PKEY_free(key);
  }
};

// Loads the chain and key as a pair: the key must belong to the first
// certificate.
bool LoadPair(const std::string& certPEM, const std::string& keyPEM, Pair& p) {
  // The pair must come in empty: certificates are appended, and a key already set would be
  // overwritten without being freed.
  BIO* b = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) p.chain.push_back(x);
  BIO_free(b);
  b = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  p.key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // The certificate loop ends by failing to find another block, which leaves an error in the
  // thread's OpenSSL queue even on success.
  ERR_clear_error();
  bool ok = !p.chain.empty() && p.key && X509_check_private_key(p.chain[0], p.key) == 1;
  ERR_clear_error();
  return ok;
}

bool FreshEnough(X509* x, system_clock::time_point now) {
  // A certificate with 25 hours left passes and one with 23 does not. The comparison gives 0 for
  // an unreadable date, which counts as expired.
  time_t t = system_clock::to_time_t(now + hours(24));
  return X509_cmp_time(X509_get0_notAfter(x), &t) > 0;
}

// Every certificate block into the first text, every private-key block
// (whatever its algorithm) into the second.
void SplitPEM(const std::string& out, std::string& certs, std::string& keys) {
  BIO* b = BIO_new_mem_buf(out.data(), static_cast<int>(out.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Each round allocates the name, header and data anew, so all three are freed below even when
  // the block is of neither kind.
  while (PEM_read_bio(b, &name, &header, &data, &len) == 1) {
    std::string type = name;
    BIO* w = BIO_new(BIO_s_mem());
    bool isCert = type == "CERTIFICATE";
    // Matches by ending: "RSA PRIVATE KEY" has 15 characters and is compared from position 4. The
    // length test keeps the subtraction from wrapping on shorter types.
    bool isKey = type.size() >= 11 && type.compare(type.size() - 11, 11, "PRIVATE KEY") == 0;
    if (isCert || isKey) {
      PEM_write_bio(w, name, "", data, len);
      char* p = nullptr;
      // The pointer leads into the memory of the BIO, so the text must be appended before that is
      // freed.
      long n = BIO_get_mem_data(w, &p);
      (isCert ? certs : keys).append(p, static_cast<size_t>(n));
    }
    BIO_free(w);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(b);
  ERR_clear_error();
}

}  // namespace

core::Result<std::string> TailscaleBinary() {
  const char* path = std::getenv("PATH");
  auto p = core::LookPath("tailscale", path ? path : "");
  if (!p) return core::Fail("tailscale CLI not found");
  return *p;
}

core::Result<TailscaleStatus> ParseTailscaleStatus(const std::string& output) {
  core::JsonDecoded decoded = core::DecodeJsonText(output);
  const core::Json& j = decoded.value;
  TailscaleStatus st;
  // Only output that is not a JSON object is an error. Fields that are absent or of another type
  // keep their defaults.
  if (!decoded.ok || !j.is_object()) {
    std::string s = Shorten(output);
    if (!s.empty()) return core::Fail("unexpected tailscale status output: " + core::GoQuote(s));
    return core::Fail("parsing tailscale status: unexpected end of JSON input");
  }
  if (auto it = j.find("BackendState"); it != j.end() && it->is_string()) st.backendState = it->get<std::string>();
  if (auto self = j.find("Self"); self != j.end() && self->is_object()) {
    if (auto d = self->find("DNSName"); d != self->end() && d->is_string()) st.dnsName = d->get<std::string>();
    if (auto c = self->find("CertDomains"); c != self->end() && c->is_array()) st.httpsEnabled = !c->empty();
  }
  // The tool gives a fully qualified name, so "host.example." becomes "host.example", the form
  // certificates carry.
  if (!st.dnsName.empty() && st.dnsName.back() == '.') st.dnsName.pop_back();
  return st;
}

core::Result<TailscaleCert> GetTailscaleCert(const std::string& folder, system_clock::time_point now) {
  auto name = TailscaleDNSName();
  if (!name) return core::Fail(name.error());
  std::string certPath = (std::filesystem::path(folder) / kTailscaleCertFile).string();
  std::string keyPath = (std::filesystem::path(folder) / kTailscaleKeyFile).string();
  {
    auto c = core::ReadWholeFile(certPath);
    auto k = core::ReadWholeFile(keyPath);
    Pair p;
    // The order matters: the first certificate may be touched only after loading has shown that
    // the chain is not empty.
    if (c && k && LoadPair(*c, *k, p) && FreshEnough(p.chain[0], now) &&
        X509_check_host(p.chain[0], name->data(), name->size(), 0, nullptr) == 1)
      return TailscaleCert{*name, *c, *k};
    ERR_clear_error();
  }
  auto bin = TailscaleBinary();
  if (!bin) return core::Fail(bin.error());
  // Both dashes send the certificate and the key to stdout, mixed in one text that is then split
  // by block type.
  auto r = RunTool(*bin, {"cert", "--cert-file", "-", "--key-file", "-", *name}, seconds(60));
  if (r.err) {
    if (r.state.exited)
      return core::Fail(core::Error::WrapWithText(r.err, "tailscale cert: " + r.err.text() + ": " + Shorten(r.errOut)));
    return core::Fail(core::Error::Wrap(r.err, "tailscale cert"));
  }
  std::string certs, keys;
  SplitPEM(r.out, certs, keys);
  if (certs.empty() || keys.empty()) return core::Fail("tailscale cert output missing certificate or key");
  Pair p;
  // Checked before anything is written, so a mismatched pair reaches neither the cache nor the
  // caller.
  if (!LoadPair(certs, keys, p))
    return core::Fail("loading tailscale cert: tls: private key does not match public key");
  core::Status s;
  if (int e = core::MkdirAll(folder, 0700); e != 0) s = core::Fail(core::Error::Errno("mkdir", folder, e));
  if (s) s = core::WriteFileAtomic(certPath, certs);
  if (s) s = core::WriteFileAtomic(keyPath, keys);
  if (!s) {
    // If the second write fails, a new certificate could sit beside an older key, so both go. The
    // failure is only logged, since the pair in memory is usable without a cache.
    std::filesystem::remove(certPath);
    std::filesystem::remove(keyPath);
    core::log::Warn("remoteaccess: could not cache tailscale cert", {{"error", s.error()}});
  }
  return TailscaleCert{*name, certs, keys};
}

RemoteAccessTailscaleInfo ProbeTailscale(const std::string& folder) {
  RemoteAccessTailscaleInfo info;
  // Looked up before the tool, so it is reported even when the CLI is missing. Each early return
  // leaves the later fields at their defaults.
  info.interfaceUp = TailscaleIP().has_value();
  auto bin = TailscaleBinary();
  if (!bin) {
    info.error = "Tailscale CLI not found";
    return info;
  }
  info.cliInstalled = true;
  auto r = RunTool(*bin, {"status", "--json"}, seconds(5));
  if (r.err) {
    info.error = "tailscale status failed: " + r.err.text();
    return info;
  }
  auto st = ParseTailscaleStatus(r.out);
  if (!st) {
    info.error = st.error().text();
    return info;
  }
  info.backendState = st->backendState;
  info.dnsName = st->dnsName;
  info.httpsEnabled = st->httpsEnabled;
  auto c = core::ReadWholeFile((std::filesystem::path(folder) / kTailscaleCertFile).string());
  auto k = core::ReadWholeFile((std::filesystem::path(folder) / kTailscaleKeyFile).string());
  Pair p;
  // Tells whether a matching pair with more than 24 hours left is on disk; the DNS name is not
  // compared here.
  info.certCached = c && k && LoadPair(*c, *k, p) && FreshEnough(p.chain[0], system_clock::now());
  return info;
}

}  // namespace quillmar::remote
