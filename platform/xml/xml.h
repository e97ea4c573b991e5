#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// XML from outside the process (cloud APIs, the hypervisor), read through
// pugixml with elements and attributes matched by their local names, so that
// namespace prefixes play no part.
namespace nuvra::xml {

// Parses a whole document. A document type declaration is refused, so no
// entity that a document defines is ever expanded; only the five predefined
// entities and character references are. A document without a root element
// (an empty text) fails.
[[nodiscard]] Result<pugi::xml_document> Parse(std::string_view text);

// The part of a qualified name after its prefix ("ovf:key" -> "key").
std::string_view LocalName(std::string_view qualifiedName);

// The first child element with that local name; an empty node when none.
pugi::xml_node Child(const pugi::xml_node& node, std::string_view localName);
// Every child element with that local name, in document order.
std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view localName);
// The first element at or below node, depth first, with that local name.
pugi::xml_node Find(const pugi::xml_node& node, std::string_view localName);
// The value of the first attribute with that local name; empty when none.
std::string Attr(const pugi::xml_node& node, std::string_view localName);
// Whether node has an attribute of that local name.
bool HasAttr(const pugi::xml_node& node, std::string_view localName);
// The text of the first child element with that local name; empty when none.
std::string ChildText(const pugi::xml_node& node, std::string_view localName);

// Text escaped for an attribute value or element content.
std::string Escape(std::string_view text);

}  // namespace nuvra::xml
