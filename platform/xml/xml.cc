/*
 * Wraps pugixml for reading: Parse turns text into a document, and the lookups compare names
 * without their prefixes. The nodes they return are handles into that document, which must outlive
 * them. A lookup that finds nothing returns an empty handle, and pugixml reads an empty handle as
 * empty text, so lookups can be chained without checks between them.
 */
#include "platform/xml/xml.h"

#include "base/format.h"

namespace nuvra::xml {

Result<pugi::xml_document> Parse(std::string_view text) {
  pugi::xml_document doc;
  // By default pugixml skips a document type declaration silently. parse_doctype keeps it as a
  // node, which the loop below needs in order to refuse it.
  const pugi::xml_parse_result r = doc.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!r) {
    return std::unexpected(Errorf("XML syntax error at offset %d: %s",
                                  static_cast<int64_t>(r.offset), r.description()));
  }
  for (const pugi::xml_node& n : doc.children()) {
    if (n.type() == pugi::node_doctype) {
      return std::unexpected(Error("XML document type declarations are not accepted"));
    }
  }
  if (!doc.document_element()) return std::unexpected(Error("XML document has no root element"));
  return doc;
}

std::string_view LocalName(std::string_view qualifiedName) {
  const size_t colon = qualifiedName.rfind(':');
  return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& node, std::string_view localName) {
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == localName) return c;
  }
  return {};
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view localName) {
  std::vector<pugi::xml_node> out;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == localName) out.push_back(c);
  }
  return out;
}

pugi::xml_node Find(const pugi::xml_node& node, std::string_view localName) {
  if (node.type() == pugi::node_element && LocalName(node.name()) == localName) return node;
  // Iterative walk: a deeply nested document cannot exhaust the stack.
  for (pugi::xml_node n = node.first_child(); n;) {
    if (n.type() == pugi::node_element && LocalName(n.name()) == localName) return n;
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != node) n = n.parent();
    if (!n || n == node) break;
    n = n.next_sibling();
  }
  return {};
}

namespace {

pugi::xml_attribute Attribute(const pugi::xml_node& node, std::string_view localName) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    const std::string_view name = a.name();
    // Namespace declarations are not attributes of the data.
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;
    if (LocalName(name) == localName) return a;
  }
  return {};
}

}  // namespace

std::string Attr(const pugi::xml_node& node, std::string_view localName) {
  return Attribute(node, localName).value();
}

bool HasAttr(const pugi::xml_node& node, std::string_view localName) {
  // Tells a present but empty attribute from a missing one, which Attr cannot.
  return static_cast<bool>(Attribute(node, localName));
}

std::string ChildText(const pugi::xml_node& node, std::string_view localName) {
  return Child(node, localName).text().get();
}

// Both kinds of quote are escaped, so the result fits an attribute value in either.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace nuvra::xml
