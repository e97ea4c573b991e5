// vCloud Director answers (XML): any answer to the calls the agent makes
// gives a result or an error.
#include "fuzz/fuzz_http.h"
#include "platform/vcdapi/client.h"
#include "platform/vcdapi/types.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vcdapi::ClientOptions o;
  o.Endpoint = "https://vcd.example.invalid/api";
  // All calls below draw on this one client, so an answer's place in the input decides which
  // request gets it, and an extra request in an earlier call shifts the answers of later ones.
  o.Http = std::make_shared<fuzz::CannedClient>(fuzz::Text(data, size));
  vcdapi::Client c(o);
  (void)c.Login("user", "org", "pass");
  const std::string base = "https://vcd.example.invalid/api/";
  if (auto org = c.GetOrg(base + "org/1")) {
    if (auto vdc = c.GetVdcByName(*org, "vdc")) {
      (void)c.GetVAppByName(*vdc, "vapp");
      (void)c.GetOrgVdcNetworkByName(*vdc, "net");
      (void)c.GetEdgeGatewayByName(*vdc, "edge");
    }
  }
  (void)c.GetOrgByName("org");
  (void)c.GetVApp(base + "vApp/vapp-1");
  // The disk must come from an answer that parsed, while the VM is built by hand and needs no
  // lookup.
  if (auto disk = c.GetDisk(base + "disk/1")) {
    (void)c.GetAttachedVms(*disk);
    (void)c.AttachDisk(vcdapi::Vm{base + "vApp/vm-1", "vm-1", "vm", ""}, *disk);
  }
  (void)c.GetTask(base + "task/1");
  (void)c.Query({{"type", "vm"}, {"filter", "name==node-1"}});
  return 0;
}
