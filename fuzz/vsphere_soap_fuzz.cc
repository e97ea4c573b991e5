// vSphere SOAP answers: any envelope (result or fault) to the calls the
// agent makes gives a result or an error; and the element tree reader on
// its own, with the fault reader on what it reads.
#include "fuzz/fuzz_http.h"
#include "platform/vsphereapi/node.h"
#include "platform/vsphereapi/soap.h"
#include "platform/vsphereapi/vim.h"

using namespace nuvra;
using vsphereapi::ManagedObjectReference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto node = vsphereapi::ParseXml(text)) {
    (void)vsphereapi::MethodFaultError(*node);
    (void)node->Ref();
    (void)node->Path("Body.Fault.detail");
  }
  vsphereapi::SoapOptions o;
  o.URL = "https://vc.example.invalid/sdk";
  o.Client = std::make_shared<fuzz::CannedClient>(text);
  vsphereapi::SoapClient soap(o);
  const auto ctx = vsphereapi::CallContext::Background();
  const ManagedObjectReference collector{"PropertyCollector", "propertyCollector"};
  const ManagedObjectReference index{"SearchIndex", "SearchIndex"};
  (void)vsphereapi::RetrieveServiceContent(soap, ctx);
  (void)vsphereapi::Login(soap, ctx, {"SessionManager", "SessionManager"}, "user", "pass", "en");
  (void)vsphereapi::RetrieveObjects(soap, ctx, collector, {{"VirtualMachine", "vm-1"}},
                                 {"config.hardware.device", "name", "summary"});
  (void)vsphereapi::FindByUuid(soap, ctx, index, std::nullopt, "4201-uuid", true, true);
  (void)vsphereapi::FindByInventoryPath(soap, ctx, index, "/dc/vm/node-1");
  (void)vsphereapi::QueryVirtualDiskUuid(soap, ctx, {"VirtualDiskManager", "virtualDiskManager"},
                                      "[ds] node/etcd.vmdk", std::nullopt);
  return 0;
}
