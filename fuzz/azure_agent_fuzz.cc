// The agent's own Azure client over any answers: the instance metadata it
// names the machine by, the service principal's token, and the Resource
// Manager records it reads and edits (a scale-set VM record goes back whole
// with its data-disk list changed) with their long-running updates. Any
// answer gives a result or an error; an edit never sends a record of
// another shape.
#include "agent/pkg/utils/azure/client.h"
#include "fuzz/fuzz_http.h"

using namespace nuvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  fuzz::SteppedClock clock;
  azure::Options o;
  o.MetadataURL = "http://metadata.example.invalid/metadata/";
  o.ActiveDirectoryURL = "https://login.example.invalid/";
  o.ResourceManagerURL = "https://management.example.invalid/";
  o.Time = clock.Time();
  o.Http = std::make_shared<fuzz::CannedClient>(text);
  azure::SetOptions(o);
  auto client = azure::NewClient("group", "client", "secret", "tenant", "subscription");
  if (!client) fuzz::Fail("Azure client refused: " + client.error().text());
  azure::Client& c = **client;
  (void)c.GetVirtualMachineName();
  (void)c.GetVirtualMachineInternalIP();
  (void)c.GetVirtualMachineTags();
  (void)c.GetVirtualMachineScaleSetTags("set");
  (void)c.GetVirtualMachine();
  (void)c.GetScaleSetVirtualMachine();
  const azure::Disk disk{"etcd", "/subscriptions/s/resourceGroups/group/disks/etcd", "Premium_LRS"};
  (void)c.GetDisk("etcd");
  (void)c.AttachDiskToVirtualMachine(disk, 1);
  (void)c.AttachDiskToScaleSetVirtualMachine(disk, 1);
  azure::SetOptions({});
  return 0;
}
