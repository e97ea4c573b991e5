#include "platform/vcdapi/types.h"

#include <charconv>
#include <pugixml.hpp>

#include "platform/xml/fields.h"
#include "platform/xml/xml.h"

namespace nuvra::vcdapi {
namespace {

int64_t IntAttr(xml::Fields& f, const pugi::xml_node& n, std::string_view name) {
  return f.Int(name, xml::Attr(n, name)).value_or(0);
}

int64_t IntChild(xml::Fields& f, const pugi::xml_node& n, std::string_view name) {
  return f.Int(name, xml::ChildText(n, name)).value_or(0);
}

bool BoolChild(xml::Fields& f, const pugi::xml_node& n, std::string_view name) {
  return f.Bool(name, xml::ChildText(n, name)).value_or(false);
}

std::optional<CapacityWithUsage> ReadCapacity(xml::Fields& f, const pugi::xml_node& n) {
  if (!n) return std::nullopt;
  return CapacityWithUsage{xml::ChildText(n, "Units"), IntChild(f, n, "Allocated"),
                           IntChild(f, n, "Limit"), IntChild(f, n, "Used")};
}

}  // namespace

int64_t Disk::Bytes() const { return SizeMb > 0 ? SizeMb * (int64_t{1} << 20) : Size; }

std::string QueryRecord::Get(const std::string& name) const {
  auto it = Attributes.find(name);
  return it == Attributes.end() ? std::string() : it->second;
}

Link ReadLink(const pugi::xml_node& n) {
  return {xml::Attr(n, "rel"), xml::Attr(n, "type"), xml::Attr(n, "name"), xml::Attr(n, "href")};
}

std::vector<Link> ReadLinks(const pugi::xml_node& n) {
  std::vector<Link> out;
  for (const pugi::xml_node& l : xml::Children(n, "Link")) out.push_back(ReadLink(l));
  return out;
}

Reference ReadReference(const pugi::xml_node& n) {
  return {xml::Attr(n, "href"), xml::Attr(n, "id"), xml::Attr(n, "type"), xml::Attr(n, "name")};
}

Org ReadOrg(const pugi::xml_node& n) {
  return {xml::Attr(n, "href"), xml::Attr(n, "id"), xml::Attr(n, "name"), ReadLinks(n)};
}

Result<Vdc> ReadVdc(const pugi::xml_node& n) {
  xml::Fields f;
  Vdc v{xml::Attr(n, "href"), xml::Attr(n, "id"), xml::Attr(n, "name"), ReadLinks(n), {}, {}, {}};
  for (const pugi::xml_node& e :
       xml::Children(xml::Child(n, "ResourceEntities"), "ResourceEntity")) {
    v.ResourceEntities.push_back(ReadReference(e));
  }
  for (const pugi::xml_node& e : xml::Children(xml::Child(n, "AvailableNetworks"), "Network")) {
    v.AvailableNetworks.push_back(ReadReference(e));
  }
  for (const pugi::xml_node& c : xml::Children(n, "ComputeCapacity")) {
    v.ComputeCapacity.push_back(
        {ReadCapacity(f, xml::Child(c, "Cpu")), ReadCapacity(f, xml::Child(c, "Memory"))});
  }
  return f.Finish(std::move(v));
}

Vm ReadVm(const pugi::xml_node& n) {
  return {xml::Attr(n, "href"), xml::Attr(n, "id"), xml::Attr(n, "name"), xml::Attr(n, "type")};
}

VApp ReadVApp(const pugi::xml_node& n) {
  VApp a{xml::Attr(n, "href"), xml::Attr(n, "id"), xml::Attr(n, "name"), {}};
  for (const pugi::xml_node& vm : xml::Children(xml::Child(n, "Children"), "Vm")) {
    a.Children.push_back(ReadVm(vm));
  }
  return a;
}

Result<Disk> ReadDisk(const pugi::xml_node& n) {
  xml::Fields f;
  Disk d{xml::Attr(n, "href"),    xml::Attr(n, "id"),    xml::Attr(n, "name"), xml::Attr(n, "type"),
         IntAttr(f, n, "sizeMb"), IntAttr(f, n, "size"), ReadLinks(n)};
  return f.Finish(std::move(d));
}

Task ReadTask(const pugi::xml_node& n) {
  return {xml::Attr(n, "href"),      xml::Attr(n, "id"),
          xml::Attr(n, "name"),      xml::Attr(n, "status"),
          xml::Attr(n, "operation"), xml::Attr(xml::Child(n, "Error"), "message")};
}

Result<QueryResultRecords> ReadQueryResultRecords(const pugi::xml_node& n) {
  xml::Fields f;
  QueryResultRecords r{xml::Attr(n, "name"),      IntAttr(f, n, "total"), IntAttr(f, n, "page"),
                       IntAttr(f, n, "pageSize"), ReadLinks(n),           {}};
  if (!f.ok()) return std::unexpected(f.status().error());
  for (const pugi::xml_node& c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view kind = xml::LocalName(c.name());
    if (kind == "Link" || !kind.ends_with("Record")) continue;
    QueryRecord rec{std::string(kind), {}};
    for (const pugi::xml_attribute& a : c.attributes()) {
      const std::string_view name = a.name();
      if (name == "xmlns" || name.starts_with("xmlns:")) continue;
      rec.Attributes[std::string(xml::LocalName(name))] = a.value();
    }
    r.Records.push_back(std::move(rec));
  }
  return r;
}

OrgVdcNetwork ReadOrgVdcNetwork(const pugi::xml_node& n) {
  const pugi::xml_node conf = xml::Child(n, "Configuration");
  OrgVdcNetwork net{xml::Attr(n, "href"),
                    xml::Attr(n, "id"),
                    xml::Attr(n, "name"),
                    xml::ChildText(conf, "FenceMode"),
                    {}};
  for (const pugi::xml_node& s : xml::Children(xml::Child(conf, "IpScopes"), "IpScope")) {
    IpScope scope{xml::ChildText(s, "Gateway"),
                  xml::ChildText(s, "Netmask"),
                  xml::ChildText(s, "Dns1"),
                  xml::ChildText(s, "Dns2"),
                  {}};
    for (const pugi::xml_node& r : xml::Children(xml::Child(s, "IpRanges"), "IpRange")) {
      scope.IpRanges.push_back(
          {xml::ChildText(r, "StartAddress"), xml::ChildText(r, "EndAddress")});
    }
    net.IpScopes.push_back(std::move(scope));
  }
  return net;
}

Result<EdgeGateway> ReadEdgeGateway(const pugi::xml_node& n) {
  xml::Fields f;
  EdgeGateway g{xml::Attr(n, "href"), xml::Attr(n, "id"), xml::Attr(n, "name"), std::nullopt};
  const pugi::xml_node conf = xml::Child(n, "Configuration");
  if (!conf) return g;
  g.Configuration.emplace();
  const pugi::xml_node ifaces = xml::Child(conf, "GatewayInterfaces");
  if (!ifaces) return g;
  g.Configuration->GatewayInterfaces.emplace();
  for (const pugi::xml_node& i : xml::Children(ifaces, "GatewayInterface")) {
    GatewayInterface gi{xml::ChildText(i, "Name"),
                        xml::ChildText(i, "DisplayName"),
                        xml::ChildText(i, "InterfaceType"),
                        BoolChild(f, i, "UseForDefaultRoute"),
                        {}};
    for (const pugi::xml_node& s : xml::Children(i, "SubnetParticipation")) {
      gi.Subnets.push_back({xml::ChildText(s, "Gateway"), xml::ChildText(s, "Netmask"),
                            xml::ChildText(s, "IpAddress"), BoolChild(f, s, "UseForDefaultRoute")});
    }
    g.Configuration->GatewayInterfaces->push_back(std::move(gi));
  }
  return f.Finish(std::move(g));
}

std::optional<Link> FindLink(const std::vector<Link>& links, const std::string& rel,
                             const std::string& type) {
  for (const Link& l : links) {
    if (l.Rel == rel && (type.empty() || l.Type == type)) return l;
  }
  return std::nullopt;
}

std::string DiskAttachOrDetachParams(const Disk& disk) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<DiskAttachOrDetachParams xmlns=\"http://www.vmware.com/vcloud/v1.5\">"
         "<Disk href=\"" +
         xml::Escape(disk.HREF) + "\" id=\"" + xml::Escape(disk.ID) + "\" type=\"" +
         xml::Escape(disk.Type) + "\" name=\"" + xml::Escape(disk.Name) +
         "\"/></DiskAttachOrDetachParams>";
}

}  // namespace nuvra::vcdapi
