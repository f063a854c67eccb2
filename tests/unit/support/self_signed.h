// Temporary folders, whole files and self-signed certificates for tests
// that serve TLS on loopback (made with the openssl command).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string TempDir() {
  char tmpl[] = "/tmp/http-test-XXXXXX";
  return mkdtemp(tmpl);
}

struct Pem {
  std::string cert, key;
};

inline Pem MakeSelfSigned(const std::string& dir) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return {Slurp(dir + "/cert.pem"), Slurp(dir + "/key.pem")};
}

}  // namespace testsupport
