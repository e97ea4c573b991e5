#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/testutil/temp_dir.h"

namespace nuvra::testutil {

// Certificates made with the openssl tool in a temporary directory: two
// unrelated CAs ("ca1.pem", "ca2.pem"), and from CA 1 a server certificate
// for the host name other.example ("name.pem") and one for 127.0.0.1
// ("ip.pem"), each with its key ("<name>.key").
class TestPki {
 public:
  TestPki() {
    std::ofstream(dir_ / "name.ext") << "subjectAltName=DNS:other.example\n"
                                        "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    std::ofstream(dir_ / "ip.ext") << "subjectAltName=IP:127.0.0.1\n"
                                      "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string script =
        "set -e; cd '" + dir_.path() + "'; openssl req -x509 " + key +
        " -keyout ca1.key -out ca1.pem -days 2 -subj /CN=ca1; openssl req -x509 " + key +
        " -keyout ca2.key -out ca2.pem -days 2 -subj /CN=ca2; for n in name ip; do openssl req " +
        key + " -keyout $n.key -out $n.csr -subj /CN=$n; " +
        "openssl x509 -req -in $n.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -days 2 " +
        "-extfile $n.ext -out $n.pem; done";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_.path(); }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_{"nuvra-pki"};
  bool ok_ = false;
};

}  // namespace nuvra::testutil
