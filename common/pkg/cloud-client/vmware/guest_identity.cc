/*
 * Reads a VMware guest's UUID from the product serial file and its OVF environment through a
 * hypervisor call. GetVMUUID passes the file's text to extractVMUUID; GetOvfEnv fetches the
 * variable with get and hands it to parseOvfEnv. Both take their file path and hypervisor from one
 * process-wide source guarded by a mutex.
 */
#include "common/pkg/cloud-client/vmware/guest_identity.h"

#include <mutex>

#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "base/unicode.h"
#include "platform/fs/fs.h"
#include "platform/vmwareguest/guest.h"
#include "platform/xml/xml.h"

namespace nuvra::vmware {
namespace {

const log::PlainLogger logger = log::NewPlain("vmwareutil ");

std::mutex sourceMu;
GuestSource& Source() {
  static GuestSource source;  // guarded by sourceMu
  return source;
}

// Returns a copy, so the lock is not held during file reads or guest calls, and the copied pointer
// keeps the hypervisor object alive if SetGuestSource replaces it meanwhile.
GuestSource Current() {
  std::lock_guard lock(sourceMu);
  return Source();
}

}  // namespace

void SetGuestSource(GuestSource source) {
  std::lock_guard lock(sourceMu);
  Source() = std::move(source);
}

Result<std::string> GetVMUUID() {
  const GuestSource source = Current();
  auto serial = fs::Os().ReadFile(source.ProductSerialPath);
  if (!serial) {
    return std::unexpected(Error::Wrap(
        serial.error(), Sprintf("unable to read vm uuid path: %s", source.ProductSerialPath)));
  }
  return extractVMUUID(*serial);
}

Result<std::string> extractVMUUID(std::string_view serial) {
  const std::string_view trimmed = TrimSpace(serial);
  constexpr std::string_view prefix = "VMware-";
  if (!trimmed.starts_with(prefix)) {
    return std::unexpected(Errorf("prefix does not match expected, UUID is %v", serial));
  }
  std::string hex;
  // Drops only spaces and dashes and does not check for hex digits. Sixteen pairs joined by colons
  // keep 15 colons, giving 47 characters, and fail the length check.
  for (char c : trimmed.substr(prefix.size())) {
    if (c != ' ' && c != '-') hex += c;
  }
  if (hex.size() != 32) {
    return std::unexpected(Errorf("length check failed, UUID is %v", serial));
  }
  return Sprintf("%s-%s-%s-%s-%s", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                 hex.substr(16, 4), hex.substr(20));
}

Result<std::string> get(std::string_view key) {
  logger.Printf("readConfig: key=%s", key);
  const GuestSource source = Current();
  const std::shared_ptr<vmwareguest::Hypervisor> guest =
      source.Guest ? source.Guest
                   : std::shared_ptr<vmwareguest::Hypervisor>(vmwareguest::SystemHypervisor());
  constexpr const char* kNotVMware =
      "cannot connect to hypervisor... are you running on virtualized hardware?";
  auto vmware = guest->IsVMware();
  if (!vmware) return std::unexpected(Error::Wrap(vmware.error(), kNotVMware));
  if (!*vmware) return std::unexpected(Error(kNotVMware));

  auto reply = guest->Rpc(Sprintf("info-get guestinfo.%s", key));
  std::optional<Error> failure;
  if (!reply) {
    failure = reply.error();
  } else if (reply->starts_with("1 ") || *reply == "1") {
    // Cuts the status and its space: "1 abc" gives "abc", while "1" and "1 " give an empty text.
    return reply->size() > 2 ? reply->substr(2) : std::string();
  } else if (*reply == "0 No value found") {
    // An unset variable is not an error here; GetOvfEnv then fails because an empty document does
    // not parse.
    return std::string();
  } else {
    failure = Errorf("guest RPC refused: %q", reply->starts_with("0 ") ? reply->substr(2) : *reply);
  }
  return std::unexpected(Error::Wrap(*failure, Sprintf("cannot get guestInfo.%s", key)));
}

Result<OvfEnvironment> parseOvfEnv(std::string_view document) {
  auto doc = xml::Parse(document);
  if (!doc) return std::unexpected(Error::Wrap(doc.error(), "cannot unmarshal ovfEnv data"));
  const pugi::xml_node root = doc->document_element();
  OvfEnvironment env;
  // The root's name is not checked. With several sections, a later one overwrites only the fields
  // it contains.
  for (const pugi::xml_node& platform : xml::Children(root, "PlatformSection")) {
    const std::pair<const char*, std::string*> fields[] = {
        {"Kind", &env.PlatformInfo.Kind},
        {"Version", &env.PlatformInfo.Version},
        {"Vendor", &env.PlatformInfo.Vendor},
        {"Locale", &env.PlatformInfo.Locale},
    };
    for (const auto& [name, field] : fields) {
      if (const pugi::xml_node n = xml::Child(platform, name)) *field = n.text().get();
    }
  }
  for (const pugi::xml_node& section : xml::Children(root, "PropertySection")) {
    // Visits direct children only, so a Property nested in another element is ignored. A missing
    // key attribute is stored under "".
    for (const pugi::xml_node& p : xml::Children(section, "Property")) {
      env.Properties[xml::Attr(p, "key")] = xml::Attr(p, "value");
    }
  }
  return env;
}

Result<OvfEnvironment> GetOvfEnv() {
  logger.Print("GetOvfEnv");
  auto data = get("ovfEnv");
  if (!data) return std::unexpected(data.error());
  auto env = parseOvfEnv(*data);
  if (!env) return env;
  // The document's values can hold passwords and tokens: only the keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : env->Properties) keys.push_back(k);
  logger.Printf("OvfEnv Data: property keys %v", keys);
  return env;
}

}  // namespace nuvra::vmware
