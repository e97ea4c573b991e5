#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/vmwareguest/guest.h"
#include "platform/xml/xml.h"

// The guest side of a VMware virtual machine for tests: detection answers
// and guest-info variables, without any hypervisor port.
namespace nuvra::fake_vmware {

class FakeGuest final : public vmwareguest::Hypervisor {
 public:
  Result<bool> IsVMware() override {
    std::lock_guard lock(mu_);
    ++detections_;
    if (detectionError_) return std::unexpected(*detectionError_);
    return vmware_;
  }

  Result<std::string> Rpc(std::string_view request) override {
    std::lock_guard lock(mu_);
    requests_.emplace_back(request);
    if (rpcError_) return std::unexpected(*rpcError_);
    constexpr std::string_view prefix = "info-get ";
    if (!request.starts_with(prefix)) return std::string("0 Unknown command");
    auto v = vars_.find(std::string(request.substr(prefix.size())));
    return v == vars_.end() ? std::string("0 No value found") : "1 " + v->second;
  }

  void SetVMware(bool vmware) {
    std::lock_guard lock(mu_);
    vmware_ = vmware;
  }
  void SetDetectionError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    detectionError_ = std::move(e);
  }
  void SetRpcError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    rpcError_ = std::move(e);
  }
  // Sets "guestinfo.<name>"; nullopt unsets it.
  void SetVar(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    if (value) {
      vars_["guestinfo." + name] = *value;
    } else {
      vars_.erase("guestinfo." + name);
    }
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Detections() const {
    std::lock_guard lock(mu_);
    return detections_;
  }

 private:
  mutable std::mutex mu_;
  bool vmware_ = true;                       // guarded by mu_
  std::optional<Error> detectionError_;      // guarded by mu_
  std::optional<Error> rpcError_;            // guarded by mu_
  std::map<std::string, std::string> vars_;  // guarded by mu_
  std::vector<std::string> requests_;        // guarded by mu_
  int detections_ = 0;                       // guarded by mu_
};

// An OVF environment document as vCloud Director writes it, with the
// standard's prefixes, holding the given properties in order.
inline std::string OvfEnvironmentDocument(
    const std::vector<std::pair<std::string, std::string>>& properties) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Environment xmlns=\"http://schemas.dmtf.org/ovf/environment/1\"\n"
      "     xmlns:oe=\"http://schemas.dmtf.org/ovf/environment/1\"\n"
      "     xmlns:ve=\"http://www.vmware.com/schema/ovfenv\"\n"
      "     oe:id=\"\" ve:vCenterId=\"vm-42\">\n"
      "   <PlatformSection>\n"
      "      <Kind>VMware ESXi</Kind>\n"
      "      <Version>7.0.3</Version>\n"
      "      <Vendor>VMware, Inc.</Vendor>\n"
      "      <Locale>en_US</Locale>\n"
      "   </PlatformSection>\n"
      "   <PropertySection>\n";
  for (const auto& [k, v] : properties) {
    doc += "         <Property oe:key=\"" + xml::Escape(k) + "\" oe:value=\"" + xml::Escape(v) +
           "\"/>\n";
  }
  doc +=
      "   </PropertySection>\n"
      "</Environment>\n";
  return doc;
}

}  // namespace nuvra::fake_vmware
