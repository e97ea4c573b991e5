/*
 * Builds the HTTPS server through which a master offers its object store to holders of the
 * configured access keys. InitServerWithConfigAndLocalStore goes through the settings in order,
 * from the node's part and the keys to the store and the certificate, and returns the first error
 * it meets. Opening the port comes last, so a rejected configuration never starts to listen. The
 * caller receives the server and its listener together.
 */
#include "agent/pkg/dist/secret-provider/agent_store_server.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "common/pkg/object-store/agent-store/handler.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/util/tls.h"

namespace nuvra::secret_provider {

namespace {

const log::Logger logger = log::New("agent-store");

// The host is kept without brackets and may be empty; the port lies between 0 and 65535.
struct HostPort {
  std::string host;
  int port = 0;
};

// The listen address "<bind_address>:<port>" read as a network address:
// an IPv6 address needs its brackets.
Result<HostPort> splitHostPort(const std::string& address) {
  auto fail = [&](const char* why) {
    return std::unexpected(Error(Sprintf("listen tcp: address %s: %s", address, why)));
  };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string::npos) {
    // "::1:8080" ends here: without brackets it is unclear where the address stops.
    return fail("too many colons in address");
  }
  const std::string port = address.substr(colon + 1);
  int number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character it cannot use, so "80a" is caught by comparing end
  // with the end of the text. It also accepts a minus sign, and "-0" would pass the range check,
  // hence the test of the first character.
  if (port.empty() || port.front() == '-' || ec != std::errc() ||
      end != port.data() + port.size() || number > 65535) {
    return fail("invalid port");
  }
  return HostPort{host, number};
}

}  // namespace

Result<AgentStoreServer> InitServerWithConfigAndLocalStore(
    const config::Config& cfg, std::shared_ptr<object_store::ObjectStore> store) {
  if (!cfg.GetBool("is_master") || cfg.GetString("secret_provider^type") != "nuvraagent") {
    return std::unexpected(Error("Agent store can only be started on a master"));
  }
  auto settings = cfg.GetSecretStoreNuvraAgent();
  if (!settings) return std::unexpected(settings.error());
  if (settings->TLSCerts.empty() || settings->TLSKey.empty()) {
    return std::unexpected(
        Error("Nuvra agent storage TLS/HTTPS certs and/or keys are not defined"));
  }

  std::vector<agent_store::AccessKey> keys;
  std::set<std::string> roles;
  std::set<std::string> ids;
  for (const auto& [name, key] : settings->AccessKeys) {
    // Incomplete keys and unknown roles are passed over without an error. They are skipped before
    // the duplicate check, so an unfinished entry may share its ID with a usable one.
    if (key.AccessKeyID.empty() || key.SecretAccessKey.empty()) continue;
    if (key.Role != "master" && key.Role != "node" && key.Role != "client") continue;
    // Which of two keys with one ID would authenticate a request is not
    // settled by anything, so such a configuration is refused.
    if (!ids.insert(key.AccessKeyID).second) {
      return std::unexpected(
          Error(Sprintf("Nuvra agent storage configuration has more than one access key with the "
                        "access_key_id %q",
                        key.AccessKeyID)));
    }
    keys.push_back({key.AccessKeyID, key.SecretAccessKey, key.Role});
    roles.insert(key.Role);
  }
  if (keys.empty()) {
    return std::unexpected(Error("Nuvra agent storage access/secret keys are not defined"));
  }
  // A client key is optional, but one usable key for master and one for node must remain after the
  // skipping above.
  if (!roles.contains("master") || !roles.contains("node")) {
    return std::unexpected(
        Error("Nuvra agent storage configuration includes no valid access/secret key pairs with "
              "master and/or node role"));
  }

  // A store given by the caller is used as it is, and local_storage_path may then be empty.
  if (!store) {
    if (settings->LocalStoragePath.empty()) {
      return std::unexpected(Error("Nuvra agent storage local_storage_path is not defined"));
    }
    store = std::make_shared<object_store::FSLocalStore>(settings->LocalStoragePath);
  }
  auto handler = std::make_shared<agent_store::RemoteStoreHandler>(std::move(keys), store);

  auto pair = util::X509KeyPair(settings->TLSCerts, settings->TLSKey);
  if (!pair) return std::unexpected(pair.error());
  http::ServerOptions options;
  options.tls.emplace();
  // get() hands over no ownership, so pair has to stay alive at least until Server::New has
  // returned.
  for (const auto& cert : pair->Chain) options.tls->chain.push_back(cert.get());
  options.tls->key = pair->Key.get();
  // Encryption is most of the work of an answer: a thread per core for it
  // (a master has a few), and as many workers for the store's files.
  const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  options.limits.ioThreads = cores;
  options.limits.workers = cores;
  options.onWarning = [](const std::string& text) { logger.Warn(text); };
  auto server = http::Server::New(std::move(options), agent_store::NewServerHandler(handler));
  if (!server) return std::unexpected(server.error());

  // The two settings are joined and split again so that the bind address goes through the same
  // checks; an empty one with port 8443 gives ":8443" and an empty host.
  auto address = splitHostPort(settings->BindAddress + ":" + std::to_string(settings->Port));
  if (!address) return std::unexpected(address.error());
  // An empty host is every address: both families through one IPv6
  // socket, or IPv4 alone on a host without IPv6.
  auto listener = utils::Listen(**server, address->host, address->port);
  if (!listener) return std::unexpected(listener.error());
  return AgentStoreServer{*server, *listener};
}

}  // namespace nuvra::secret_provider
