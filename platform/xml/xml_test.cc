#include "platform/xml/xml.h"

#include <gtest/gtest.h>

namespace nuvra::xml {
namespace {

TEST(Parse, RefusesDocumentTypesAndBrokenDocuments) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "XML syntax error at offset 0: No document element found"},
      {"   ", "XML syntax error at offset 3: No document element found"},
      {"<a><b></a>", "XML syntax error at offset 8: Start-end tags mismatch"},
      {"<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
       "XML document type declarations are not accepted"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
       "\"&lol;&lol;&lol;&lol;\">]><lolz>&lol2;</lolz>",
       "XML document type declarations are not accepted"},
      {"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
       "XML document type declarations are not accepted"},
  };
  for (const auto& [in, want] : cases) {
    auto doc = Parse(in);
    ASSERT_FALSE(doc) << in;
    EXPECT_EQ(doc.error().text(), want) << in;
  }
  // An entity the document never declared stays as written.
  auto doc = Parse("<a x=\"&amp;&#65;&undeclared;\"/>");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(Attr(doc->document_element(), "x"), "&A&undeclared;");
}

TEST(LocalNames, PrefixesPlayNoPart) {
  auto doc = Parse(R"(<e:Root xmlns:e="urn:e" xmlns:key="urn:k">
      <e:Item e:key="a" value="1"/><Item key="b" e:value="2"><Deep><e:Leaf>t</e:Leaf></Deep></Item>
      <Other/></e:Root>)");
  ASSERT_TRUE(doc) << doc.error().text();
  const pugi::xml_node root = doc->document_element();
  EXPECT_EQ(LocalName(root.name()), "Root");
  const auto items = Children(root, "Item");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Attr(items[0], "key"), "a");
  EXPECT_EQ(Attr(items[1], "value"), "2");
  EXPECT_FALSE(HasAttr(items[0], "missing"));
  EXPECT_EQ(Attr(items[0], "missing"), "");
  // A namespace declaration is not an attribute named after its prefix.
  EXPECT_FALSE(HasAttr(root, "key"));
  EXPECT_EQ(ChildText(Child(items[1], "Deep"), "Leaf"), "t");
  EXPECT_EQ(std::string(Find(root, "Leaf").text().get()), "t");
  EXPECT_EQ(LocalName(Find(root, "Other").name()), "Other");
  EXPECT_FALSE(Find(root, "Nowhere"));
  EXPECT_FALSE(Child(root, "Leaf"));
}

TEST(Escape, MarkupCharacters) {
  EXPECT_EQ(Escape(R"(a<b>&"c'd)"), "a&lt;b&gt;&amp;&quot;c&apos;d");
}

}  // namespace
}  // namespace nuvra::xml
