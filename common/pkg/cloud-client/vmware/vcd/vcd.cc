/*
 * Opens and renews vCD sessions and finds the VM the agent runs on. NewVdcClient logs in through
 * NewClient and then has GetVdcClient bind a VDC to the shared Client. The API client sits behind
 * a shared pointer whose deleter logs out, so the session lasts as long as a handle holds it. The
 * organisation and VDC records are kept in the handles and read again before lookups by name, so
 * those calls change the handle's state.
 */
#include "common/pkg/cloud-client/vmware/vcd/vcd.h"

#include <limits.h>
#include <re2/re2.h>
#include <unistd.h>

#include "common/pkg/cloud-client/vmware/guest_identity.h"
#include "common/pkg/cloud-client/vmware/vcd/internal.h"
#include "platform/url/url.h"

namespace nuvra::vcd {
namespace {

// Serves the first login and the renewal alike; the password stays masked because this text
// reaches callers and logs.
Error AuthenticationError(const Error& cause, const std::string& org, const std::string& user) {
  return Error::Wrap(
      cause,
      Sprintf("cannot authenticate vCD client: org=%s, username=%s, password=*****", org, user));
}

// The lower-case UUID inside a vCD id or HREF; empty when there is none.
std::string UUIDIn(const std::string& text) {
  static const RE2 re("([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  std::string uuid;
  // The result can be ignored: without a match uuid stays empty. The pattern is not anchored, so
  // an id and an HREF ending in vm-<UUID> give the same value.
  RE2::PartialMatch(text, re, &uuid);
  return uuid;
}

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from the call and stays zero, so the name is terminated even if it
  // was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return std::unexpected(Error::Errno(errno, "gethostname"));
  }
  return std::string(buf);
}

}  // namespace

void disconnect(vcdapi::Client& client) {
  logger.Print("Disconnect");
  // Runs from the shared pointer's deleter, where no caller could take an error, so a failure is
  // only logged.
  if (auto out = client.Logout(); !out) {
    logger.Printf("cannot disconnect vCD client: %+v", out.error());
  }
}

std::string ExtractID(std::string_view id) {
  const size_t colon = id.rfind(':');
  // A text that ends in a colon gives an empty string.
  return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

Result<std::shared_ptr<Client>> NewClient(const std::string& apiURL, bool insecure,
                                          const std::string& username, const std::string& password,
                                          const std::string& org) {
  logger.Printf("NewClient: apiEndpoint=%s, insecure=%t, username=%s, password=*****, orgName=%s",
                apiURL, insecure, username, org);
  // A malformed URL fails here, before any request is sent.
  if (auto parsed = url::ParseRequestURI(apiURL); !parsed) {
    return std::unexpected(Error::Wrap(parsed.error(), Sprintf("cannot parse URL: %s", apiURL)));
  }
  // Held by a unique_ptr until the login succeeds, so a failed login frees the client without a
  // logout.
  auto api = std::make_unique<vcdapi::Client>(vcdapi::ClientOptions{apiURL, insecure});
  if (auto in = api->Login(username, org, password); !in) {
    return std::unexpected(AuthenticationError(in.error(), org, username));
  }
  // From here on the session is ended when the last holder lets go.
  std::shared_ptr<vcdapi::Client> shared(api.release(), [](vcdapi::Client* c) {
    // The logout needs the client, so it must precede the deletion.
    disconnect(*c);
    std::default_delete<vcdapi::Client>()(c);
  });
  auto found = shared->GetOrgByName(org);
  if (!found) {
    // shared is the only holder at this point, so this return also logs out.
    return std::unexpected(Error::Wrap(found.error(), Sprintf("cannot get Org: orgName=%s", org)));
  }
  auto client = std::make_shared<Client>();
  client->vcdClient = std::move(shared);
  client->org = std::move(*found);
  client->username = username;
  client->password = password;
  return client;
}

Result<std::unique_ptr<VdcClient>> NewVdcClient(const std::string& apiURL, bool insecure,
                                                const std::string& username,
                                                const std::string& password, const std::string& org,
                                                const std::string& vdc) {
  auto client = NewClient(apiURL, insecure, username, password, org);
  if (!client) return std::unexpected(client.error());
  // The VdcClient keeps its own reference to the Client. If the VDC is not found, the last
  // reference goes on return and the session ends.
  return (*client)->GetVdcClient(vdc);
}

Status Client::reconnectIfNeeded() {
  // Reading the organisation is the test for a live session and refreshes org as well. Any failure
  // of this read leads to a new login, after which org keeps its former value.
  if (auto fresh = vcdClient->GetOrg(org.HREF); fresh) {
    org = std::move(*fresh);
    return {};
  }
  logger.Print("Session has expired. Reconnecting");
  if (auto in = vcdClient->Login(username, org.Name, password); !in) {
    return std::unexpected(AuthenticationError(in.error(), org.Name, username));
  }
  return {};
}

Result<std::unique_ptr<VdcClient>> Client::GetVdcClient(const std::string& vdcName) {
  if (auto alive = reconnectIfNeeded(); !alive) return std::unexpected(alive.error());
  auto found = [&]() -> Result<vcdapi::Vdc> {
    // Read again because a renewed login does not refresh org, and the VDC is looked up in it.
    auto fresh = vcdClient->GetOrg(org.HREF);
    if (!fresh) return std::unexpected(fresh.error());
    org = std::move(*fresh);
    return vcdClient->GetVdcByName(org, vdcName);
  }();
  if (!found) {
    return std::unexpected(
        Error::Wrap(found.error(), Sprintf("cannot get VDC: vdcName=%s", vdcName)));
  }
  // shared_from_this needs a Client owned by a shared_ptr, as NewClient makes it.
  return std::make_unique<VdcClient>(shared_from_this(), std::move(*found));
}

Result<std::string> VdcClient::GetVirtualMachineName() {
  auto env = vmware::GetOvfEnv();
  if (!env) return std::unexpected(Error::Wrap(env.error(), "cannot get VM metadata"));
  auto it = env->Properties.find("vCloud_computerName");
  // A missing property is an empty name, not an error; GetCurrentVirtualMachine relies on this to
  // go on to the host name.
  return it == env->Properties.end() ? std::string() : it->second;
}

Result<std::string> VdcClient::GetVirtualMachinePrimaryIP() {
  auto env = vmware::GetOvfEnv();
  if (!env) return std::unexpected(Error::Wrap(env.error(), "cannot get VM metadata"));
  auto it = env->Properties.find("vCloud_ip_0");
  return it == env->Properties.end() ? std::string() : it->second;
}

Result<vcdapi::VApp> VdcClient::findVApp(const std::string& vAppName) {
  vcdapi::Client& api = *client->vcdClient;
  auto fresh = api.GetVdc(vdc.HREF);
  if (!fresh) return std::unexpected(fresh.error());
  // Replaces the handle's own record, so vApps created since the last read are found; a failed
  // read leaves it as it was.
  vdc = std::move(*fresh);
  return api.GetVAppByName(vdc, vAppName);
}

Result<vcdapi::Vm> VdcClient::GetCurrentVirtualMachine(const std::string& vAppName) {
  // findVApp does not retry, so an expired session has to be renewed before it.
  if (auto alive = client->reconnectIfNeeded(); !alive) return std::unexpected(alive.error());
  logger.Printf("GetCurrentVirtualMachine: vAppName=%s", vAppName);
  auto vapp = findVApp(vAppName);
  if (!vapp) {
    return std::unexpected(
        Error::Wrap(vapp.error(), Sprintf("cannot find vApp: vAppName=%s", vAppName)));
  }
  auto uuid = vmware::GetVMUUID();
  if (!uuid) {
    return std::unexpected(
        Error::Wrap(uuid.error(), Sprintf("unable to get VM uuid: vAppName=%s", vAppName)));
  }
  for (const vcdapi::Vm& vm : vapp->Children) {
    // The HREF is used only when the id is empty. The comparison is exact and UUIDIn finds lower
    // case only.
    if (UUIDIn(vm.ID.empty() ? vm.HREF : vm.ID) == *uuid) return vm;
  }
  logger.Printf("not found VM by UUID=%s", *uuid);
  auto name = GetVirtualMachineName();
  // An unreadable OVF environment ends the search here; only an empty name falls back to the host
  // name.
  if (!name) return std::unexpected(name.error());
  if (name->empty()) {
    logger.Print("not found vmName from guestInfo.ovfEnv");
    auto host = Hostname();
    if (!host) return std::unexpected(Error::Wrap(host.error(), "unable to get hostname"));
    name = *host;
  }
  logger.Printf("GetVMByName: vAppName=%s, vmName=%s", vAppName, *name);
  for (const vcdapi::Vm& vm : vapp->Children) {
    // The first VM with exactly this name wins.
    if (vm.Name == *name) return vm;
  }
  return std::unexpected(Error::Wrap(
      vcdapi::NotFound(), Sprintf("unable to find VM: vAppName=%s, vmName=%s", vAppName, *name)));
}

}  // namespace nuvra::vcd
