#include "base/value.h"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

TEST(Value, MapsKeepKeysSortedAndCopiesAreIndependent) {
  Value m;
  m["zeta"] = 1;
  m["Alpha"] = "x";
  m["beta"]["inner"] = true;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.AsMap()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  Value copy = m;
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
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(std::vector<std::string>{"a"}), Value(Value::List{"a"}));
}

}  // namespace
}  // namespace nuvra
