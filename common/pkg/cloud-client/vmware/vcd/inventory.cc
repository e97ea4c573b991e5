/*
 * Reads the inventory of a vCD organisation and turns it into the package's own structs or plain
 * lists of names. Listings run through query(), which walks the result pages and hands each to a
 * callback that collects the records; uniqueArray drops entries whose HREF has been seen. Networks
 * need a second step, because their query records are not used for the ID or the static ranges:
 * each network is loaded by name to fill these in. The VdcClient methods share the stored `vdc`,
 * whose name limits the queries and which the gateway lookup replaces with a fresh copy.
 */
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "common/pkg/cloud-client/vmware/vcd/internal.h"
#include "common/pkg/cloud-client/vmware/vcd/vcd.h"
#include "common/pkg/util/util.h"
#include "platform/http/url.h"
#include "platform/xml/fields.h"
#include "platform/xml/xml.h"

namespace nuvra::vcd {
namespace {

// Kept as text because it goes straight into the query parameters. A listing of 300 records takes
// three requests: 128, 128 and 44.
constexpr const char* kPageSize = "128";

// An empty filter is left out altogether, so the query covers every record of the type that the
// session can see, as the template listing does.
std::vector<std::pair<std::string, std::string>> Params(const std::string& type,
                                                        const std::string& filter) {
  std::vector<std::pair<std::string, std::string>> p = {
      {"type", type},          {"format", "records"}, {"filterEncoded", "true"},
      {"pageSize", kPageSize}, {"sortAsc", "name"},
  };
  if (!filter.empty()) p.emplace_back("filter", filter);
  return p;
}

// The records' names, one per distinct HREF, over all pages.
Result<std::vector<std::string>> Names(const std::function<Status(const PageHandler&)>& run) {
  // Lives outside the callback so that a record repeated on a later page is still recognised.
  // Returning true asks for the next page.
  uniqueArray names;
  auto done = run([&](const vcdapi::QueryResultRecords& page) {
    for (const vcdapi::QueryRecord& r : page.Records) {
      names.appendUniqueValueByHREF(r.Get("href"), r.Get("name"));
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return names.strings();
}

std::string LinkTypeName(const std::string& linkType) {
  if (linkType == "0") return "direct";
  if (linkType == "1") return "routed";
  if (linkType == "2") return "isolates";
  return "unknown";
}

// Leaves the key out for an empty string, so a reader of the map sees a missing field and not a
// blank one.
void PutIfNotEmpty(Value::Map& m, const char* key, const std::string& v) {
  if (!v.empty()) m[key] = Value(v);
}

}  // namespace

// The first value for an HREF wins, and the order of arrival is kept. Values themselves may
// repeat: (a, x), (a, y), (b, x) gives x, x.
void uniqueArray::appendUniqueValueByHREF(const std::string& href, const std::string& value) {
  if (!unique_.insert(href).second) return;
  values_.push_back(value);
}

bool byRelNextPage(const vcdapi::Link& link) { return link.Rel == "nextPage"; }

// Fetches page after page until the handler returns false, a request fails or no further page is
// linked. A stop by the handler returns success too, so a handler that stops because of an error
// must keep that error itself.
Status query(vcdapi::Client& client, std::vector<std::pair<std::string, std::string>> params,
             const PageHandler& handler) {
  // Added last so that the loop can rewrite the page number through back(). Nothing may be
  // appended after it.
  params.emplace_back("page", "");
  for (int64_t page = 1;; ++page) {
    params.back().second = std::to_string(page);
    auto records = client.Query(params);
    if (!records) return std::unexpected(records.error());
    if (!handler(*records)) return {};
    // The end is told by the missing nextPage link, not by a short or empty page.
    if (std::none_of(records->Links.begin(), records->Links.end(), byRelNextPage)) return {};
  }
}

Status queryVdcNetworks(vcdapi::Client& client, const std::string& vdcName,
                        const PageHandler& handler) {
  return query(client, Params("orgVdcNetwork", Sprintf("(vdcName==%s)", vdcName)), handler);
}

Status queryEdgeGateways(vcdapi::Client& client, const std::string& vdcName,
                         const PageHandler& handler) {
  // This record type is filtered by orgVdcName, unlike the networks and storage profiles, which
  // use vdcName.
  return query(client, Params("edgeGateway", Sprintf("(orgVdcName==%s)", vdcName)), handler);
}

Status queryVdcStorageProfiles(vcdapi::Client& client, const std::string& vdcName,
                               const PageHandler& handler) {
  return query(client, Params("orgVdcStorageProfile", Sprintf("(vdcName==%s)", vdcName)), handler);
}

// Returns the fourth of exactly four parts split at colons: "urn:vcloud:network:<id>" gives <id>.
// Any other number of parts gives an empty string, which loadNetworksStaticIPRanges takes as a
// parse failure.
std::string GetUUIDFromURN(std::string_view urn) {
  if (urn.empty()) return "";
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t colon = urn.find(':', start);
    // For the last part colon is npos, so the length is far too large and substr cuts it to what
    // is left. A trailing colon therefore adds an empty part.
    parts.push_back(urn.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4) return "";
  static const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  if (parts[0] == "urn" ||
      RE2::FullMatch(re2::StringPiece(parts[3].data(), parts[3].size()), uuid)) {
    return std::string(parts[3]);
  }
  return "";
}

// The default address is compared as text, so another spelling of the same address can match only
// through a range. Without ranges the default address is the only match.
bool EdgeGatewayNetwork::HasIP(std::string_view ip) const {
  if (ip == DefaultIP) return true;
  return std::any_of(IPRanges.begin(), IPRanges.end(), [&](const IPRange& r) {
    return util::IntervalContainsIP(r.StartAddress, r.EndAddress, ip);
  });
}

Value ToValue(const VAppTemplate& t) {
  return Value(Value::Map{{"catalogName", Value(t.CatalogName)},
                          {"templateName", Value(t.TemplateName)},
                          {"numberOfVMs", Value(t.NumberOfVMs)},
                          {"numberOfCpus", Value(t.NumberOfCpus)},
                          {"memoryAllocationMB", Value(t.MemoryAllocationMB)}});
}

Value ToValue(const IPRange& r) {
  return Value(
      Value::Map{{"startAddress", Value(r.StartAddress)}, {"endAddress", Value(r.EndAddress)}});
}

// Empty fields are left out. Ranges that were never set and ranges that are set but empty look the
// same in the result, as both drop the key.
Value ToValue(const OrgNetwork& n) {
  Value::Map m;
  PutIfNotEmpty(m, "id", n.ID);
  PutIfNotEmpty(m, "type", n.Type);
  PutIfNotEmpty(m, "edgeGateway", n.EdgeGateway);
  PutIfNotEmpty(m, "name", n.Name);
  PutIfNotEmpty(m, "gateway", n.Gateway);
  PutIfNotEmpty(m, "netmask", n.Netmask);
  PutIfNotEmpty(m, "dns1", n.DNS1);
  PutIfNotEmpty(m, "dns2", n.DNS2);
  if (n.StaticIPRanges && !n.StaticIPRanges->empty()) {
    Value::List ranges;
    for (const IPRange& r : *n.StaticIPRanges) ranges.push_back(ToValue(r));
    m["staticIpRanges"] = Value(std::move(ranges));
  }
  return Value(std::move(m));
}

// Unlike the organisation network above, the four plain fields are written even when empty; only
// ipRanges may be missing.
Value ToValue(const EdgeGatewayNetwork& n) {
  Value::Map m{{"name", Value(n.Name)},
               {"netmask", Value(n.Netmask)},
               {"useAsDefault", Value(n.UseAsDefault)},
               {"defaultIp", Value(n.DefaultIP)}};
  if (!n.IPRanges.empty()) {
    Value::List ranges;
    for (const IPRange& r : n.IPRanges) ranges.push_back(ToValue(r));
    m["ipRanges"] = Value(std::move(ranges));
  }
  return Value(std::move(m));
}

// Takes the names from the links of the stored organisation and sends no query of its own, so the
// list is as fresh as that object.
Result<std::vector<std::string>> Client::GetVdcs() {
  if (auto alive = reconnectIfNeeded(); !alive) return std::unexpected(alive.error());
  uniqueArray names;
  for (const vcdapi::Link& l : org.Links) {
    if (l.Type == vcdapi::kMimeVdc) names.appendUniqueValueByHREF(l.HREF, l.Name);
  }
  return names.strings();
}

Result<std::vector<VAppTemplate>> Client::GetVAppTemplates() {
  std::vector<VAppTemplate> out;
  xml::Fields f;
  auto number = [&f](const vcdapi::QueryRecord& r, const char* name) {
    // A number that does not parse becomes 0 for the moment, while f remembers the failure.
    return f.Int(name, r.Get(name)).value_or(0);
  };
  auto done =
      query(*vcdClient, Params("vAppTemplate", ""), [&](const vcdapi::QueryResultRecords& page) {
        for (const vcdapi::QueryRecord& r : page.Records) {
          out.push_back({r.Get("catalogName"), r.Get("name"), number(r, "numberOfVMs"),
                         number(r, "numberOfCpus"), number(r, "memoryAllocationMB")});
        }
        // Stops paging once a number has failed to parse. query() reports success in that case, so
        // f has to be checked separately after it.
        return f.ok();
      });
  if (!done) return std::unexpected(done.error());
  if (!f.ok()) return std::unexpected(f.status().error());
  // The server sorts by name alone, so templates of different catalogs arrive mixed. This groups
  // them by catalog first.
  std::sort(out.begin(), out.end(), [](const VAppTemplate& a, const VAppTemplate& b) {
    if (a.CatalogName != b.CatalogName) return a.CatalogName < b.CatalogName;
    return a.TemplateName < b.TemplateName;
  });
  return out;
}

Result<std::vector<std::string>> VdcClient::GetEdgeGateways() {
  return Names(
      [&](const PageHandler& h) { return queryEdgeGateways(*client->vcdClient, vdc.Name, h); });
}

Result<std::vector<std::string>> VdcClient::GetVdcStorageProfiles() {
  return Names([&](const PageHandler& h) {
    return queryVdcStorageProfiles(*client->vcdClient, vdc.Name, h);
  });
}

// Applies the filter here, after the server has sent every network of the VDC. ID and
// StaticIPRanges stay unset until loadNetworksStaticIPRanges has run on the result.
Result<std::vector<OrgNetwork>> VdcClient::loadOrgNetworks(
    const std::function<bool(const vcdapi::QueryRecord&)>& filter) {
  std::vector<OrgNetwork> out;
  auto done =
      queryVdcNetworks(*client->vcdClient, vdc.Name, [&](const vcdapi::QueryResultRecords& page) {
        for (const vcdapi::QueryRecord& r : page.Records) {
          if (!filter(r)) continue;
          OrgNetwork n;
          n.Type = LinkTypeName(r.Get("linkType"));
          n.EdgeGateway = r.Get("connectedTo");
          n.Name = r.Get("name");
          n.Gateway = r.Get("defaultGateway");
          n.Netmask = r.Get("netmask");
          n.DNS1 = r.Get("dns1");
          n.DNS2 = r.Get("dns2");
          out.push_back(std::move(n));
        }
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Sends one lookup per network and fills the entries in place. The first failure ends it with
// later entries untouched, so callers must drop the list on error, as both here do.
Status VdcClient::loadNetworksStaticIPRanges(std::vector<OrgNetwork>& networks) {
  for (OrgNetwork& n : networks) {
    auto net = client->vcdClient->GetOrgVdcNetworkByName(vdc, n.Name);
    if (!net) return std::unexpected(net.error());
    n.ID = GetUUIDFromURN(net->ID);
    if (n.ID.empty())
      return std::unexpected(Errorf("could not parse VDC network URN: %s", net->ID));
    // A network without scopes keeps StaticIPRanges unset, while one whose scopes hold no ranges
    // gets an empty list.
    if (net->IpScopes.empty()) continue;
    n.StaticIPRanges.emplace();
    for (const vcdapi::IpScope& scope : net->IpScopes) {
      for (const vcdapi::IpRange& r : scope.IpRanges) {
        n.StaticIPRanges->push_back({r.StartAddress, r.EndAddress});
      }
    }
  }
  return {};
}

// Keeps link types 1 and 2; direct networks (0) are left out before the costly lookups start.
Result<std::vector<OrgNetwork>> VdcClient::GetOrgNetworks() {
  auto networks = loadOrgNetworks([](const vcdapi::QueryRecord& r) {
    const std::string t = r.Get("linkType");
    return t == "1" || t == "2";
  });
  if (!networks) return networks;
  if (auto loaded = loadNetworksStaticIPRanges(*networks); !loaded) {
    return std::unexpected(loaded.error());
  }
  return networks;
}

// Filters by name first, so only matching networks cost a further lookup. The link type is not
// checked, so a direct network can be found here although GetOrgNetworks leaves it out. If several
// match, the first is returned.
Result<OrgNetwork> VdcClient::GetOrgNetworkByName(const std::string& name) {
  auto networks =
      loadOrgNetworks([&](const vcdapi::QueryRecord& r) { return r.Get("name") == name; });
  if (!networks) return std::unexpected(networks.error());
  if (networks->empty())
    return std::unexpected(Errorf("Could not find VCD orgNetwork with name %s", name));
  if (auto loaded = loadNetworksStaticIPRanges(*networks); !loaded) {
    return std::unexpected(loaded.error());
  }
  return std::move((*networks)[0]);
}

Result<std::vector<std::string>> VdcClient::GetOrgNetworkAllocatedAddresses(
    const std::string& networkID) {
  if (auto alive = client->reconnectIfNeeded(); !alive) return std::unexpected(alive.error());
  vcdapi::Client& api = *client->vcdClient;
  // The ID is encoded so that a slash or question mark in it cannot change which resource the URL
  // names.
  auto doc = api.GetXML(api.Endpoint() + "/network/" + http::PercentEncode(networkID) +
                        "/allocatedAddresses");
  if (!doc) {
    return std::unexpected(Error::Wrap(doc.error(), "error retrieving allocated addresses"));
  }
  AllocatedIPAddresses answer;
  // The same element name is used on two levels: the outer IpAddress is an entry, and the inner
  // ones hold the address text. An entry with no inner element adds nothing to the result.
  for (const pugi::xml_node& entry : xml::Children(doc->document_element(), "IpAddress")) {
    std::vector<std::string> texts;
    for (const pugi::xml_node& a : xml::Children(entry, "IpAddress"))
      texts.push_back(a.text().get());
    answer.IPAddressesList.push_back(std::move(texts));
  }
  std::vector<std::string> out;
  for (const auto& entry : answer.IPAddressesList)
    out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

// Gives an empty list, not an error, when the VDC cannot be refreshed, the gateway is not found or
// it has no interfaces. Callers cannot tell these from a gateway without uplinks.
Result<std::vector<EdgeGatewayNetwork>> VdcClient::GetEdgeGatewayUplinkNetworks(
    const std::string& gatewayName) {
  vcdapi::Client& api = *client->vcdClient;
  // Called on the spot, so that a failure of either request ends up in the one value tested below.
  auto gateway = [&]() -> Result<vcdapi::EdgeGateway> {
    auto fresh = api.GetVdc(vdc.HREF);
    if (!fresh) return std::unexpected(fresh.error());
    vdc = std::move(*fresh);
    return api.GetEdgeGatewayByName(vdc, gatewayName);
  }();
  std::vector<EdgeGatewayNetwork> out;
  if (!gateway || !gateway->Configuration || !gateway->Configuration->GatewayInterfaces) return out;
  for (const vcdapi::GatewayInterface& i : *gateway->Configuration->GatewayInterfaces) {
    if (i.InterfaceType != "uplink") continue;
    EdgeGatewayNetwork n;
    n.Name = i.Name;
    // Both the interface and one of its subnets must be marked for the default route. If several
    // subnets are, the last one sets DefaultIP. IPRanges is not filled here, so HasIP on these
    // results goes by DefaultIP alone.
    if (i.UseForDefaultRoute) {
      for (const vcdapi::SubnetParticipation& s : i.Subnets) {
        if (!s.UseForDefaultRoute) continue;
        n.UseAsDefault = true;
        n.DefaultIP = s.IpAddress;
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

// Offers doubling steps from 1024 that stay below the largest memory limit, then the limit itself.
// A limit of 10000 gives 1024, 2048, 4096, 8192, 10000; 8192 gives 1024, 2048, 4096, 8192 with no
// repeat, because the loop stops short of it; 512 gives just 512.
Result<std::vector<std::string>> VdcClient::GetVdcRAMSizes() {
  if (auto alive = client->reconnectIfNeeded(); !alive) return std::unexpected(alive.error());
  int64_t largest = 0;
  for (const vcdapi::ComputeCapacityType& c : vdc.ComputeCapacity) {
    if (c.Memory) largest = std::max(largest, c.Memory->Limit);
  }
  std::vector<std::string> out;
  for (int64_t v = 1024; v < largest; v *= 2) out.push_back(std::to_string(v));
  out.push_back(std::to_string(largest));
  return out;
}

// Finds the vApp, then the first child whose name matches exactly. The two error texts differ, so
// the log shows whether the vApp or only the VM was missing.
Result<vcdapi::Vm> VdcClient::GetVirtualMachine(const std::string& vAppName,
                                                const std::string& vmName) {
  if (auto alive = client->reconnectIfNeeded(); !alive) return std::unexpected(alive.error());
  logger.Printf("GetVirtualMachine: vAppName=%s, vmName=%s", vAppName, vmName);
  auto vapp = findVApp(vAppName);
  if (!vapp) {
    return std::unexpected(
        Error::Wrap(vapp.error(), Sprintf("cannot find vApp: vAppName=%s", vAppName)));
  }
  for (const vcdapi::Vm& vm : vapp->Children) {
    if (vm.Name == vmName) return vm;
  }
  return std::unexpected(Error::Wrap(
      vcdapi::NotFound(), Sprintf("cannot find VM: vAppName=%s, vmName=%s", vAppName, vmName)));
}

}  // namespace nuvra::vcd
