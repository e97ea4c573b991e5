#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/pkg/gencert/key_pair.h"
#include "common/pkg/util/tls.h"
#include "platform/fs/fs.h"

namespace nuvra::config {
class Config;
}

// Every master's own serving pairs for the API server and etcd, in
// <safe_config_dir>/instance: the cluster set in current/ has one pair of
// each for the whole cluster, which does not name this master's addresses.
namespace nuvra::kubelet {

// The file names of the extra API server pairs chosen by server name; i is
// the entry's position in name order.
std::string sniCertFileName(size_t i);
std::string sniKeyFileName(size_t i);

// Whether the pair <safe_config_dir>/current/<name> or, failing that, the
// one already in instance/ serves for sans and usages: it verifies against
// roots at now, names exactly sans (compareSanList) and has every one of
// usages. A fitting current/ pair is copied into instance/; a fitting
// instance/ pair is left as it is. A current/ pair that cannot be loaded
// is an error; an instance/ pair that is missing or does not parse is not
// reusable.
[[nodiscard]] Result<bool> tryExistingCertificatesOnMaster(
    const std::string& safeDir, const util::CertPool& roots, std::string_view name,
    const std::vector<std::string>& sans, const std::vector<util::ExtKeyUsage>& usages,
    std::chrono::system_clock::time_point now);

// Whether the certificate's DNS and IP names are the expected ones, as sets:
// empty entries and repeats do not count, and addresses compare in their
// canonical text. An entry with a port never matches.
bool compareSanList(X509* cert, const std::vector<std::string>& expected);

// Every list of node_addresses, in the order of their source names.
std::vector<std::string> collectAllNodeAddresses(const config::Config& cfg);

// Writes <dir>/<Name>.key (0600) and <dir>/<Name>.crt (0644) as one set
// (fs::ReplaceFiles), so that a reader never meets a half-written key and a
// crash never leaves a key with a certificate that is not its own.
[[nodiscard]] Status saveKeyPairAtomically(const gencert::KeyPair& pair, const std::string& dir,
                                           fs::Fs& files = fs::Os());

}  // namespace nuvra::kubelet
