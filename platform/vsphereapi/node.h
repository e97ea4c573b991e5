#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/xml/fields.h"

// Values of the vSphere Web Services API as the server writes them: one
// element with its local name, its xsi:type, its text, its plain
// attributes and its child elements, in document order. Callers read the
// fields they know and keep the rest, so that an object can be sent back
// as it came.
namespace nuvra::vsphereapi {

// A reference to a managed object on the server, "VirtualMachine:vm-42".
struct ManagedObjectReference {
  std::string Type;
  std::string Value;

  bool empty() const { return Type.empty() && Value.empty(); }
  std::string String() const { return Type + ":" + Value; }
  friend bool operator==(const ManagedObjectReference&, const ManagedObjectReference&) = default;
  friend auto operator<=>(const ManagedObjectReference&, const ManagedObjectReference&) = default;
};

// "[Type:value Type:value]", the form lists of references take in messages.
std::string FormatReferences(const std::vector<ManagedObjectReference>& refs);

struct Node {
  std::string Name;  // local name, without a namespace prefix
  std::string Type;  // the xsi:type as written ("VirtualDisk", "xsd:int"); empty when absent
  std::string Text;  // the text of an element without children
  std::vector<std::pair<std::string, std::string>> Attributes;  // unprefixed ones ("type")
  std::vector<Node> Children;

  // The xsi:type without a namespace prefix ("int" for "xsd:int").
  std::string TypeName() const;
  // The first child of that name; null when there is none.
  const Node* Child(std::string_view name) const;
  // Every child of that name, in order.
  std::vector<const Node*> All(std::string_view name) const;
  // The text of the first child of that name; empty when there is none.
  std::string ChildText(std::string_view name) const;
  // The child's text as a number (within [min, max]) or truth value; none
  // when the child is missing or empty. Text of another kind is the error
  // of fields, which names the child, and reads as none.
  std::optional<int64_t> ChildInt(std::string_view name, xml::Fields& fields,
                                  int64_t min = INT64_MIN, int64_t max = INT64_MAX) const;
  std::optional<bool> ChildBool(std::string_view name, xml::Fields& fields) const;
  // The child at a dotted path ("summary.config.numCpu"); null when any
  // step is missing.
  const Node* Path(std::string_view dotted) const;
  std::string Attribute(std::string_view name) const;
  // This element read as a managed object reference (its "type" attribute
  // and its text).
  ManagedObjectReference Ref() const;
  // The child of that name read as a reference; none when it is missing.
  std::optional<ManagedObjectReference> ChildRef(std::string_view name) const;
};

// Reads an XML document (through the shared reader, which refuses document
// type declarations) into the Node of its root element. Names lose their
// namespace prefixes; the xsi:type (any prefixed attribute named "type")
// goes to Type; other prefixed attributes and namespace declarations are
// dropped; an element's text is its character data. Documents nested
// deeper than 200 elements are refused.
[[nodiscard]] Result<Node> ParseXml(std::string_view text);

// Reads the text of a number or truth value of the XML Schema types.
std::optional<int64_t> ParseInt(std::string_view text);
std::optional<bool> ParseBool(std::string_view text);

}  // namespace nuvra::vsphereapi
