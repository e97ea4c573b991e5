/*
 * Pins down the XML helpers from the outside: which input Parse refuses and with what message, how
 * lookups by local name treat prefixes, what Escape emits, and how Fields turns text into numbers
 * and truth values. Error texts are compared in full, so rewording one breaks a test here. Fields
 * carries state from call to call, since its first failure decides the status, which is why the
 * failing cases each start with a new one.
 */
#include "platform/xml/xml.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/xml/fields.h"

namespace nuvra::xml {
namespace {

TEST(Parse, RefusesDocumentTypesAndBrokenDocuments) {
  // Offsets count bytes from zero: three blanks fail at 3, the end of the input, and the
  // mismatched tag fails at 8, the name inside "</a>". A document type is refused for being there
  // at all, even when the body uses no entity.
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
    // ASSERT leaves the test here, because error() may only be read from a result that holds no
    // value.
    ASSERT_FALSE(doc) << in;
    EXPECT_EQ(doc.error().text(), want) << in;
  }
  // An entity the document never declared stays as written.
  auto doc = Parse("<a x=\"&amp;&#65;&undeclared;\"/>");
  ASSERT_TRUE(doc) << doc.error().text();
  // "&amp;" and the character reference 65 ("A") are decoded, while the unknown entity is copied
  // through.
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
  // The indexing below relies on exactly two: "e:Item" and "Item" both match, "Other" does not.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Attr(items[0], "key"), "a");
  EXPECT_EQ(Attr(items[1], "value"), "2");
  EXPECT_FALSE(HasAttr(items[0], "missing"));
  // Attr gives the same empty text for a missing attribute as for an empty one, so only HasAttr
  // can tell them apart.
  EXPECT_EQ(Attr(items[0], "missing"), "");
  // A namespace declaration is not an attribute named after its prefix.
  EXPECT_FALSE(HasAttr(root, "key"));
  EXPECT_EQ(ChildText(Child(items[1], "Deep"), "Leaf"), "t");
  // Find searches all levels below root, whereas Child, checked last, sees direct children only
  // and returns a null node for the same name.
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

namespace nuvra::xml {
namespace {

TEST(Fields, NumbersAndTruthValuesOrTheFirstWrongField) {
  Fields f;
  EXPECT_EQ(f.Int("size", "+12"), 12);
  EXPECT_EQ(f.Int("size", "-3"), -3);
  // Empty text yields no value but is not an error; ok() below still holds after it.
  EXPECT_EQ(f.Int("size", ""), std::nullopt);
  EXPECT_EQ(f.Int32("lun", "2147483647"), 2147483647);
  EXPECT_EQ(f.Bool("primary", "1"), true);
  EXPECT_EQ(f.Bool("primary", "false"), false);
  EXPECT_TRUE(f.ok());

  struct Case {
    std::string name;
    std::function<void(Fields&)> read;
    std::string want;
  };
  // The numeric limits are missed by one: 2147483647 was accepted above, 2147483648 is not. Quoted
  // text is cut to 64 characters plus "...".
  const std::vector<Case> cases = {
      {"words", [](Fields& g) { (void)g.Int("size", "ten"); },
       R"(xml: cannot unmarshal "ten" into field size of type int64)"},
      {"past int64", [](Fields& g) { (void)g.Int("size", "9223372036854775808"); },
       R"(xml: cannot unmarshal "9223372036854775808" into field size of type int64)"},
      {"past int32", [](Fields& g) { (void)g.Int32("key", "2147483648"); },
       R"(xml: cannot unmarshal "2147483648" into field key of type int32)"},
      {"a fraction", [](Fields& g) { (void)g.Int("size", "1.5"); },
       R"(xml: cannot unmarshal "1.5" into field size of type int64)"},
      {"a lone sign", [](Fields& g) { (void)g.Int("size", "+"); },
       R"(xml: cannot unmarshal "+" into field size of type int64)"},
      {"yes", [](Fields& g) { (void)g.Bool("primary", "yes"); },
       R"(xml: cannot unmarshal "yes" into field primary of type bool)"},
      {"long text is cut", [](Fields& g) { (void)g.Bool("primary", std::string(100, 'x')); },
       "xml: cannot unmarshal \"" + std::string(64, 'x') + "...\" into field primary of type bool"},
      {"the first of two",
       [](Fields& g) {
         (void)g.Bool("primary", "maybe");
         (void)g.Int("size", "x");
       },
       R"(xml: cannot unmarshal "maybe" into field primary of type bool)"},
  };
  for (const auto& c : cases) {
    Fields g;
    c.read(g);
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(g.status().error().text(), c.want) << c.name;
    // After a failure even a valid "1" gives nothing.
    EXPECT_EQ(g.Int("later", "1"), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::xml
