// Self-signed certificates for tests that serve TLS on loopback (made with
// the openssl command).
#pragma once

#include <cstdlib>
#include <string>

#include "support/files.h"

namespace testsupport {

inline std::string TempDir() { return MakeTempDir("http-test").string(); }

struct Pem {
  std::string cert, key;
};

inline Pem MakeSelfSigned(const std::string& dir) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
      " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return {Slurp(dir + "/cert.pem"), Slurp(dir + "/key.pem")};
}

}  // namespace testsupport
