/*
 * Converts parsed XML into self-contained Node trees and provides the lookups and number readers
 * used on them. ParseXml copies everything out of the parser's document, so a Node outlives both
 * that document and the input text. Lookups search direct children in document order and return
 * pointers into the tree, which hold only while the tree stays alive and its Children vectors are
 * unchanged.
 */
#include "platform/vsphereapi/node.h"

#include <charconv>

#include "base/format.h"
#include "platform/xml/xml.h"

namespace nuvra::vsphereapi {
namespace {

// Bounds the recursion of ToNode, so that a deeply nested answer cannot exhaust the stack. The
// root element is depth 0.
constexpr int kMaxDepth = 200;

Result<Node> ToNode(const pugi::xml_node& e, int depth) {
  if (depth > kMaxDepth) return std::unexpected(Error("the XML document is nested too deeply"));
  Node n;
  n.Name = std::string(xml::LocalName(e.name()));
  for (const pugi::xml_attribute& a : e.attributes()) {
    const std::string_view name = a.name();
    // Declarations are skipped before the colon test, or "xmlns:type" would be taken for the
    // instance type.
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;
    if (name.find(':') != std::string_view::npos) {
      // The API writes no prefixed attribute but the instance type.
      if (xml::LocalName(name) == "type") n.Type = a.value();
      continue;
    }
    n.Attributes.emplace_back(std::string(name), a.value());
  }
  for (const pugi::xml_node& c : e.children()) {
    if (c.type() == pugi::node_element) {
      auto child = ToNode(c, depth + 1);
      if (!child) return child;
      n.Children.push_back(std::move(*child));
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      // Text and CDATA runs are joined in order, so "a<![CDATA[b]]>" gives "ab". Whatever the
      // parser keeps between child elements ends up here too.
      n.Text += c.value();
    }
  }
  return n;
}

}  // namespace

Result<Node> ParseXml(std::string_view text) {
  auto doc = xml::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return ToNode(doc->document_element(), 0);
}

std::string FormatReferences(const std::vector<ManagedObjectReference>& refs) {
  std::string out = "[";
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ' ';
    out += refs[i].String();
  }
  return out + "]";
}

std::optional<int64_t> ParseInt(std::string_view text) {
  // XML Schema integers may begin with a plus sign, which from_chars does not accept.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be used up, so "42x" and "42 " give none, as do an empty text, a lone
  // "+" and a value beyond 64 bits.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

std::string Node::TypeName() const {
  const size_t colon = Type.find(':');
  return colon == std::string::npos ? Type : Type.substr(colon + 1);
}

const Node* Node::Child(std::string_view name) const {
  for (const Node& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::vector<const Node*> Node::All(std::string_view name) const {
  std::vector<const Node*> out;
  for (const Node& c : Children) {
    if (c.Name == name) out.push_back(&c);
  }
  return out;
}

std::string Node::ChildText(std::string_view name) const {
  const Node* c = Child(name);
  return c != nullptr ? c->Text : std::string();
}

std::optional<int64_t> Node::ChildInt(std::string_view name, xml::Fields& fields, int64_t min,
                                      int64_t max) const {
  const Node* c = Child(name);
  if (c == nullptr) return std::nullopt;
  // A missing child returns above without an error; only text that is present can put one into
  // fields.
  return fields.Int(name, c->Text, min, max);
}

std::optional<bool> Node::ChildBool(std::string_view name, xml::Fields& fields) const {
  const Node* c = Child(name);
  if (c == nullptr) return std::nullopt;
  return fields.Bool(name, c->Text);
}

const Node* Node::Path(std::string_view dotted) const {
  const Node* at = this;
  // For "summary.config.numCpu" each round takes one name and goes one child deeper, choosing the
  // first child of that name. An empty path returns this node.
  while (at != nullptr && !dotted.empty()) {
    const size_t dot = dotted.find('.');
    at = at->Child(dotted.substr(0, dot));
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  return at;
}

std::string Node::Attribute(std::string_view name) const {
  for (const auto& [k, v] : Attributes) {
    if (k == name) return v;
  }
  return std::string();
}

ManagedObjectReference Node::Ref() const { return {Attribute("type"), Text}; }

std::optional<ManagedObjectReference> Node::ChildRef(std::string_view name) const {
  const Node* c = Child(name);
  if (c == nullptr) return std::nullopt;
  return c->Ref();
}

}  // namespace nuvra::vsphereapi
