/*
 * Pins down how Value behaves as a dynamic document tree: map order, copying, type names and
 * equality. The last test contrasts == with SameDocument on the same values, with NaN as the case
 * that separates them.
 */
#include "base/value.h"

#include <gtest/gtest.h>

#include <limits>

namespace nuvra {
namespace {

TEST(Value, MapsKeepKeysSortedAndCopiesAreIndependent) {
  Value m;
  m["zeta"] = 1;
  m["Alpha"] = "x";
  // Indexing a missing key creates it, so "beta" becomes a map here.
  m["beta"]["inner"] = true;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.AsMap()) keys.push_back(k);
  // Byte order, not insertion order: 'A' (65) sorts before 'b' (98).
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  Value copy = m;
  // Writing two levels down shows that the copy is deep.
  copy["beta"]["inner"] = false;
  EXPECT_TRUE(m.Find("beta")->Find("inner")->AsBool());
  EXPECT_EQ(m.String(), "map[Alpha:x beta:map[inner:true] zeta:1]");
}

TEST(Value, KindsAndTypeNames) {
  EXPECT_EQ(Value().TypeName(), "<nil>");
  EXPECT_EQ(Value(1).TypeName(), "int");
  EXPECT_EQ(Value(1.5).TypeName(), "float64");
  EXPECT_EQ(Value("s").TypeName(), "string");
  EXPECT_EQ(Value::MakeList().TypeName(), "[]interface {}");
  EXPECT_EQ(Value::MakeMap().TypeName(), "map[string]interface {}");
  EXPECT_TRUE(Value(true).IsBool());
  // The number's kind counts in ==, so int 1 differs from float64 1.0.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(std::vector<std::string>{"a"}), Value(Value::List{"a"}));
}

TEST(Value, SameDocumentTakesNaNAsItself) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value a;
  a["x"]["r"] = nan;
  a["l"] = Value::List{1, nan, "s"};
  const Value b = a;
  EXPECT_NE(a, b) << "== stays IEEE";
  EXPECT_TRUE(SameDocument(a, b));
  struct Case {
    Value x, y;
  } differ[] = {
      {Value(nan), Value(1.0)},
      {Value(1), Value(1.0)},
      {Value(Value::List{nan}), Value(Value::List{nan, nan})},
      {Value(Value::Map{{"a", nan}}), Value(Value::Map{{"b", nan}})},
      {Value("NaN"), Value(nan)},
  };
  for (const auto& c : differ) EXPECT_FALSE(SameDocument(c.x, c.y)) << c.x.String();
}

}  // namespace
}  // namespace nuvra
