#pragma once

#include <string>
#include <vector>

#include "base/error.h"

// Certificates for a loopback TLS peer, issued with the openssl tool.
namespace nuvra::fake_apiserver {

struct PKI {
  std::string Dir;
  std::string CAFile;  // the authority that issued both certificates
  std::string ServerCertFile;
  std::string ServerKeyFile;
  std::string ClientCertFile;  // CN system:node:<node>, O system:nodes
  std::string ClientKeyFile;
  std::string CAPEM;
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
};

// Makes a new authority in dir and issues from it a server certificate
// with the given subject alternative names ("IP:127.0.0.1,DNS:localhost")
// and a client certificate. The directory must exist.
[[nodiscard]] Result<PKI> MakePKI(const std::string& dir,
                                  const std::string& serverNames = "IP:127.0.0.1,DNS:localhost",
                                  const std::string& node = "node-1");

// Runs a program (found on PATH) with its arguments, output discarded;
// its exit status, or an error when it could not run.
[[nodiscard]] Result<int> RunProgram(const std::vector<std::string>& argv,
                                     std::string* output = nullptr);

}  // namespace nuvra::fake_apiserver
