/*
 * Speaks the EC2 Query protocol: each operation turns its arguments into name/value pairs, and
 * call adds the action and version, form-encodes them and sends them through service_. Operations
 * that return data parse the XML answer and copy elements by name into plain structs; those that
 * return a Status drop the body. Missing elements read as empty strings, while numbers and truth
 * values go through an xml::Fields collector that is checked once the whole answer has been
 * walked.
 */
#include "platform/awsapi/ec2.h"

#include <pugixml.hpp>

#include "platform/xml/fields.h"

namespace nuvra::awsapi {
namespace {

// Works on its own copy and overwrites a SigningName the caller may have set. The constructor
// calls it in the initialiser list, so service_ is built with the final name.
ServiceOptions WithSigningName(ServiceOptions o) {
  o.SigningName = "ec2";
  return o;
}

// pugixml returns a null node for a missing child, and the text of a null node is "". Absent and
// empty elements therefore look alike, and callers can chain child() without testing each level.
std::string Text(const pugi::xml_node& n, const char* child) {
  return n.child(child).text().as_string();
}

std::vector<Tag> Tags(const pugi::xml_node& parent) {
  std::vector<Tag> out;
  // Without a tagSet the range is empty, and so is the result.
  for (auto item : parent.child("tagSet").children("item")) {
    out.push_back({Text(item, "key"), Text(item, "value")});
  }
  return out;
}

void AddList(std::vector<std::pair<std::string, std::string>>& params, const std::string& name,
             const std::vector<std::string>& values) {
  // The protocol numbers list members from 1: {"i-a", "i-b"} under "InstanceId" becomes
  // InstanceId.1=i-a and InstanceId.2=i-b. An empty list adds no parameter at all.
  for (size_t i = 0; i < values.size(); ++i) {
    params.emplace_back(name + "." + std::to_string(i + 1), values[i]);
  }
}

void AddFilters(std::vector<std::pair<std::string, std::string>>& params,
                const std::vector<Filter>& filters) {
  for (size_t i = 0; i < filters.size(); ++i) {
    // Filters and their values are numbered separately. A first filter "status" with values
    // "available" and "in-use" gives Filter.1.Name=status, Filter.1.Value.1=available and
    // Filter.1.Value.2=in-use.
    const std::string prefix = "Filter." + std::to_string(i + 1);
    params.emplace_back(prefix + ".Name", filters[i].Name);
    AddList(params, prefix + ".Value", filters[i].Values);
  }
}

// Checks only that the body is well-formed XML; the root element's name is left to the callers'
// lookups. The error names the action and leaves the body out.
Result<pugi::xml_document> ParseXML(const std::string& action, const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) {
    return std::unexpected(Error("SerializationError: failed to decode EC2 " + action + " answer"));
  }
  return doc;
}

// An answer whose numbers or truth values are not: the field is named.
Error Malformed(const std::string& action, const Error& cause) {
  return Error::Wrap(cause, "SerializationError: failed to decode EC2 " + action + " answer");
}

VolumeAttachment Attachment(const pugi::xml_node& n) {
  // Filled by position: the order must follow the fields of VolumeAttachment. All four are
  // strings, so a swap would still compile. The element "status" ends up in State.
  return {Text(n, "volumeId"), Text(n, "instanceId"), Text(n, "device"), Text(n, "status")};
}

}  // namespace

ApiError ParseEc2Error(const http::Response& response) {
  ApiError e;
  pugi::xml_document doc;
  // A body that is not XML leaves every field empty, so the caller gets a blank ApiError and not a
  // parse failure.
  if (doc.load_string(response.body.c_str())) {
    auto root = doc.child("Response");
    auto err = root.child("Errors").child("Error");
    e.Code = Text(err, "Code");
    e.Message = Text(err, "Message");
    e.RequestID = Text(root, "RequestID");
    // The id is accepted under either spelling, "RequestID" first; the second lookup runs only
    // when the first gave nothing.
    if (e.RequestID.empty()) e.RequestID = Text(root, "RequestId");
  }
  return e;
}

Ec2Client::Ec2Client(ServiceOptions options) : service_(WithSigningName(std::move(options))) {}

Result<std::string> Ec2Client::call(const std::string& action, Params params) {
  // Puts Action and Version ahead of the caller's pairs, whose own order is kept. Callers pass
  // only the operation's parameters.
  params.insert(params.begin(), {{"Action", action}, {"Version", kEc2APIVersion}});
  SigningRequest r;
  r.Method = "POST";
  r.Path = "/";
  r.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
  r.Body = EncodeQuery(params);
  // ParseEc2Error goes along with the request so that service_ can turn an EC2 failure answer into
  // an ApiError.
  auto response = service_.Send(std::move(r), ParseEc2Error);
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

Result<std::vector<Reservation>> Ec2Client::DescribeInstances(
    const std::vector<std::string>& instanceIDs) {
  Params p;
  // With no ids the request carries no InstanceId, which EC2 takes as a request for all instances
  // rather than none.
  AddList(p, "InstanceId", instanceIDs);
  auto body = call("DescribeInstances", std::move(p));
  if (!body) return std::unexpected(body.error());
  auto doc = ParseXML("DescribeInstances", *body);
  if (!doc) return std::unexpected(doc.error());
  std::vector<Reservation> out;
  auto root = doc->child("DescribeInstancesResponse");
  // EC2 groups instances by reservation, so the walk is two levels deep and the grouping is kept
  // in the result.
  for (auto res : root.child("reservationSet").children("item")) {
    Reservation r;
    r.ReservationID = Text(res, "reservationId");
    for (auto in : res.child("instancesSet").children("item")) {
      Instance i;
      i.InstanceID = Text(in, "instanceId");
      i.AvailabilityZone = in.child("placement").child("availabilityZone").text().as_string();
      i.PrivateDNSName = Text(in, "privateDnsName");
      i.PrivateIPAddress = Text(in, "privateIpAddress");
      i.State = in.child("instanceState").child("name").text().as_string();
      for (auto m : in.child("blockDeviceMapping").children("item")) {
        InstanceBlockDeviceMapping bdm;
        bdm.DeviceName = Text(m, "deviceName");
        // Ebs is set only when the element is there, so an empty optional means a mapping without
        // an EBS part, not a volume with a blank id.
        if (auto ebs = m.child("ebs"))
          bdm.Ebs = EbsInstanceBlockDevice{Text(ebs, "volumeId"), Text(ebs, "status")};
        i.BlockDeviceMappings.push_back(std::move(bdm));
      }
      i.Tags = Tags(in);
      r.Instances.push_back(std::move(i));
    }
    out.push_back(std::move(r));
  }
  return out;
}

Status Ec2Client::ModifyInstanceSourceDestCheck(const std::string& instanceID, bool value) {
  auto body =
      call("ModifyInstanceAttribute",
           {{"InstanceId", instanceID}, {"SourceDestCheck.Value", value ? "true" : "false"}});
  // Success is decided by call alone; the answer's body is not read.
  if (!body) return std::unexpected(body.error());
  return OkStatus();
}

Result<std::vector<Address>> Ec2Client::DescribeAddresses(
    const std::vector<std::string>& publicIPs) {
  Params p;
  AddList(p, "PublicIp", publicIPs);
  auto body = call("DescribeAddresses", std::move(p));
  if (!body) return std::unexpected(body.error());
  auto doc = ParseXML("DescribeAddresses", *body);
  if (!doc) return std::unexpected(doc.error());
  std::vector<Address> out;
  for (auto a : doc->child("DescribeAddressesResponse").child("addressesSet").children("item")) {
    // Also filled by position, from seven strings: the order must match the fields of Address. An
    // address that is not associated simply has an empty associationId.
    out.push_back({Text(a, "publicIp"), Text(a, "allocationId"), Text(a, "associationId"),
                   Text(a, "instanceId"), Text(a, "networkInterfaceId"),
                   Text(a, "privateIpAddress"), Text(a, "domain")});
  }
  return out;
}

Status Ec2Client::DisassociateAddress(const std::string& associationID) {
  auto body = call("DisassociateAddress", {{"AssociationId", associationID}});
  if (!body) return std::unexpected(body.error());
  return OkStatus();
}

Result<std::string> Ec2Client::AssociateAddress(const std::string& instanceID,
                                                const std::string& allocationID) {
  auto body =
      call("AssociateAddress", {{"AllocationId", allocationID}, {"InstanceId", instanceID}});
  if (!body) return std::unexpected(body.error());
  auto doc = ParseXML("AssociateAddress", *body);
  if (!doc) return std::unexpected(doc.error());
  // An answer without the element still counts as success and yields "".
  return Text(doc->child("AssociateAddressResponse"), "associationId");
}

Result<std::vector<NetworkInterface>> Ec2Client::DescribeNetworkInterfaces(
    const std::vector<Filter>& filters) {
  Params p;
  AddFilters(p, filters);
  auto body = call("DescribeNetworkInterfaces", std::move(p));
  if (!body) return std::unexpected(body.error());
  auto doc = ParseXML("DescribeNetworkInterfaces", *body);
  if (!doc) return std::unexpected(doc.error());
  std::vector<NetworkInterface> out;
  // One collector serves all items, so the loop runs to its end on stand-by values and the verdict
  // falls once, after it.
  xml::Fields f;
  for (auto n : doc->child("DescribeNetworkInterfacesResponse")
                    .child("networkInterfaceSet")
                    .children("item")) {
    NetworkInterface ni;
    ni.NetworkInterfaceID = Text(n, "networkInterfaceId");
    ni.MacAddress = Text(n, "macAddress");
    ni.PrivateIPAddress = Text(n, "privateIpAddress");
    if (auto set = n.child("privateIpAddressesSet")) {
      // Creates the list before reading any item: a set that is present but empty gives an empty
      // vector, a missing one leaves the optional unset.
      ni.PrivateIPAddresses.emplace();
      for (auto a : set.children("item")) {
        ni.PrivateIPAddresses->push_back(
            {Text(a, "privateIpAddress"), f.Bool("primary", Text(a, "primary")).value_or(false)});
      }
    }
    out.push_back(std::move(ni));
  }
  // One bad "primary" rejects the whole answer, so the false from value_or never reaches a caller
  // as if it had been read.
  if (!f.ok()) return std::unexpected(Malformed("DescribeNetworkInterfaces", f.status().error()));
  return out;
}

Status Ec2Client::AssignPrivateIPAddresses(const std::string& networkInterfaceID,
                                           const std::vector<std::string>& addresses,
                                           bool allowReassignment) {
  Params p{{"NetworkInterfaceId", networkInterfaceID},
           {"AllowReassignment", allowReassignment ? "true" : "false"}};
  AddList(p, "PrivateIpAddress", addresses);
  auto body = call("AssignPrivateIpAddresses", std::move(p));
  if (!body) return std::unexpected(body.error());
  return OkStatus();
}

Result<std::vector<Volume>> Ec2Client::DescribeVolumes(const std::vector<std::string>& volumeIDs,
                                                       const std::vector<Filter>& filters) {
  Params p;
  // Ids and filters are counted independently, so VolumeId.1 and Filter.1.Name can stand in the
  // same request.
  AddList(p, "VolumeId", volumeIDs);
  AddFilters(p, filters);
  auto body = call("DescribeVolumes", std::move(p));
  if (!body) return std::unexpected(body.error());
  auto doc = ParseXML("DescribeVolumes", *body);
  if (!doc) return std::unexpected(doc.error());
  std::vector<Volume> out;
  xml::Fields f;
  for (auto v : doc->child("DescribeVolumesResponse").child("volumeSet").children("item")) {
    Volume vol;
    vol.VolumeID = Text(v, "volumeId");
    vol.AvailabilityZone = Text(v, "availabilityZone");
    vol.State = Text(v, "status");
    // The 0 only keeps the loop going; a size that f rejects fails the call after the loop.
    vol.Size = f.Int("size", Text(v, "size")).value_or(0);
    for (auto a : v.child("attachmentSet").children("item"))
      vol.Attachments.push_back(Attachment(a));
    vol.Tags = Tags(v);
    out.push_back(std::move(vol));
  }
  if (!f.ok()) return std::unexpected(Malformed("DescribeVolumes", f.status().error()));
  return out;
}

Result<VolumeAttachment> Ec2Client::AttachVolume(const std::string& instanceID,
                                                 const std::string& volumeID,
                                                 const std::string& device) {
  auto body = call("AttachVolume",
                   {{"Device", device}, {"InstanceId", instanceID}, {"VolumeId", volumeID}});
  if (!body) return std::unexpected(body.error());
  auto doc = ParseXML("AttachVolume", *body);
  if (!doc) return std::unexpected(doc.error());
  // This answer carries the attachment's fields directly under its root, so the root is read just
  // like an item of an attachmentSet. EC2 attaches asynchronously: the State returned may still be
  // "attaching".
  return Attachment(doc->child("AttachVolumeResponse"));
}

}  // namespace nuvra::awsapi
