/*
 * Runs tables of input values through the typed getters of a registry and compares each result
 * with the lenient conversion it should give. A value is stored as the default of key "k" in a
 * registry built for that one call, then read back, so the lookup and the conversion are checked
 * together. Most failure messages print the input, which tells the rows of a table apart. The CSV
 * and lower-casing tests at the end need no registry and call their functions directly.
 */
#include "ormel/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ormel/ormel.h"

namespace nuvra {
// Readable failure messages for values.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << " " << v.String(); }
}  // namespace nuvra

namespace nuvra::ormel {
namespace {

// These two stand for inputs that have no scalar form. The scalar tables expect the zero value of
// the result type for them, not an error.
const Value kList(Value::List{"a", 1});
const Value kMap(Value::Map{{"k", "v"}});

// Every getter reads through Get, so the tables go through a registry.
template <class F>
auto Through(const Value& v, F getter) {
  // A fresh registry per call keeps one row's value from reaching the next. The deduced return
  // type is never a reference, so the result outlives this local registry.
  Ormel o;
  o.SetDefault("k", v);
  return getter(o);
}

TEST(Getters, String) {
  // The 1e21 row pins plain digits where many formatters switch to an exponent, and the 1.0 row
  // pins that no ".0" is added.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value("x"), "x"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-12), "-12"},
      {Value(1.5), "1.5"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1.0), "1"},
      {Value(0.1), "0.1"},
      {Value(), ""},
      {kList, ""},
      {kMap, ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetString("k"); }), want) << in.String();
  }
}

TEST(Getters, Bool) {
  // Only the listed spellings count as true, so "tRUE", "yes" and "on" are false. The float 1.0 is
  // false too, although the int 1 is true; the decoder's weak typing differs here and accepts any
  // nonzero float.
  const std::vector<std::pair<Value, bool>> cases = {
      {Value(true), true},    {Value(false), false},   {Value(1), true},      {Value(0), false},
      {Value(-3), true},      {Value("1"), true},      {Value("t"), true},    {Value("T"), true},
      {Value("TRUE"), true},  {Value("true"), true},   {Value("True"), true}, {Value("0"), false},
      {Value("f"), false},    {Value("False"), false}, {Value("yes"), false}, {Value("on"), false},
      {Value("tRUE"), false}, {Value(1.0), false},     {Value(), false},      {kList, false},
      {kMap, false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetBool("k"); }), want) << in.String();
  }
}

TEST(Getters, Ints) {
  // The text rows follow the base prefixes: "010" is octal 8, while "08" gives 0 because 8 is no
  // octal digit. Text must parse whole, so a blank on either side gives 0, and "1.5" gives 0
  // although the float 1.9 is cut to 1.
  const std::vector<std::pair<Value, int64_t>> cases = {
      {Value(42), 42},     {Value(-42), -42},   {Value(1.9), 1},     {Value(-1.9), -1},
      {Value(true), 1},    {Value(false), 0},   {Value("010"), 8},   {Value("08"), 0},
      {Value("0x1F"), 31}, {Value("0o17"), 15}, {Value("0b101"), 5}, {Value("-12"), -12},
      {Value("+7"), 7},    {Value("1.5"), 0},   {Value(" 1"), 0},    {Value("1 "), 0},
      {Value(""), 0},      {Value("abc"), 0},   {Value(), 0},        {kList, 0},
      {kMap, 0},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetInt("k"); }), want) << in.String();
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetInt64("k"); }), want) << in.String();
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetInt32("k"); }), static_cast<int32_t>(want));
  }
  // Widths wrap as a Go conversion does.
  EXPECT_EQ(Through(Value(int64_t{1} << 32 | 5), [](Ormel& o) { return o.GetInt32("k"); }), 5);
}

TEST(Getters, Uints) {
  // Negative inputs clamp to 0 and do not wrap to a huge unsigned number, whether they come as an
  // int, a float or text.
  const std::vector<std::pair<Value, uint64_t>> cases = {
      {Value(42), 42},     {Value(-1), 0},  {Value(-1.5), 0}, {Value(2.7), 2}, {Value("-5"), 0},
      {Value("0x10"), 16}, {Value("7"), 7}, {Value(true), 1}, {Value("x"), 0}, {Value(), 0},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetUint("k"); }), want) << in.String();
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetUint64("k"); }), want) << in.String();
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetUint32("k"); }), static_cast<uint32_t>(want));
  }
}

TEST(Getters, Float64) {
  const std::vector<std::pair<Value, double>> cases = {
      {Value(2), 2.0},
      {Value(2.5), 2.5},
      {Value(true), 1.0},
      {Value("1e3"), 1000},
      {Value("-0.25"), -0.25},
      {Value("x"), 0},
      {Value(""), 0},
      {Value(), 0},
      {kList, 0},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetFloat64("k"); }), want) << in.String();
  }
  // Infinity is accepted as number text, unlike "x", which falls back to 0.
  EXPECT_TRUE(std::isinf(Through(Value("+Inf"), [](Ormel& o) { return o.GetFloat64("k"); })));
}

TEST(Getters, Duration) {
  // Unit letters decide how text is read. "1.5" has none, so it is a count of nanoseconds cut to
  // 1, while "s" has one, is read as a Go duration and gives 0 for want of digits. A bool gives 0
  // here, although the integer getters turn true into 1.
  const std::vector<std::pair<Value, int64_t>> cases = {
      {Value("30"), 30},
      {Value(30), 30},
      {Value(30.9), 30},
      {Value("30s"), 30 * Duration::kSecond},
      {Value("1h30m"), 90 * Duration::kMinute},
      {Value("1.5h"), 90 * Duration::kMinute},
      {Value("-2m"), -2 * Duration::kMinute},
      {Value("300ms"), 300 * Duration::kMillisecond},
      {Value("10us"), 10 * Duration::kMicrosecond},
      {Value("10\xc2\xb5s"), 10 * Duration::kMicrosecond},
      {Value("1m30.5s"), 90 * Duration::kSecond + 500 * Duration::kMillisecond},
      {Value("0"), 0},
      {Value("30x"), 0},
      {Value("s"), 0},
      {Value("1.5"), 1},
      {Value(true), 0},
      {Value(), 0},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Through(in, [](Ormel& o) { return o.GetDuration("k"); }).ns, want) << in.String();
  }
}

TEST(Getters, Time) {
  using std::chrono::seconds;
  // Reduces the time to whole seconds since the epoch, so the expectations don't depend on the
  // tick length of the system clock.
  auto at = [](const Value& v) {
    return std::chrono::duration_cast<seconds>(
               Through(v, [](Ormel& o) { return o.GetTime("k"); }).time_since_epoch())
        .count();
  };
  EXPECT_EQ(at(Value(86400)), 86400);
  EXPECT_EQ(at(Value("2021-03-16T13:26:07Z")), 1615901167);
  // 14:26:07 at +01:00 is the same instant as 13:26:07Z, so the offset must be subtracted.
  EXPECT_EQ(at(Value("2021-03-16T14:26:07+01:00")), 1615901167);
  // Text without a zone is read as UTC, not local time; otherwise the result would vary with the
  // machine.
  EXPECT_EQ(at(Value("2021-03-16 13:26:07")), 1615901167);
  // A bare date means midnight UTC: 1615901167 less 13h26m07s (48367 seconds) is 1615852800.
  EXPECT_EQ(at(Value("2021-03-16")), 1615852800);
  EXPECT_EQ(at(Value("yesterday")), 0);
}

TEST(Getters, Lists) {
  auto strings = [](const Value& v) {
    return Through(v, [](Ormel& o) { return o.GetStringSlice("k"); });
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(strings(Value(Value::List{"a", 1, true, 1.5})), (S{"a", "1", "true", "1.5"}));
  // Text is split at runs of whitespace, so the two blanks yield no empty item between "a" and
  // "b".
  EXPECT_EQ(strings(Value("a  b\tc")), (S{"a", "b", "c"}));
  EXPECT_EQ(strings(Value(7)), (S{"7"}));
  EXPECT_EQ(strings(Value(false)), (S{"false"}));
  EXPECT_EQ(strings(kMap), S{});
  EXPECT_EQ(strings(Value()), S{});

  auto ints = [](const Value& v) {
    return Through(v, [](Ormel& o) { return o.GetIntSlice("k"); });
  };
  using I = std::vector<int64_t>;
  EXPECT_EQ(ints(Value(Value::List{1, "2", 3.7})), (I{1, 2, 3}));
  // One element that does not convert empties the whole list; the good 1 is not kept.
  EXPECT_EQ(ints(Value(Value::List{1, "x"})), I{});
  // Unlike the string list getter, the int list getter does not split text.
  EXPECT_EQ(ints(Value("1 2")), I{});
}

TEST(Getters, Maps) {
  Value nested(Value::Map{{"a", 1}, {"b", Value::List{"x", 2}}, {"c", kMap}});
  auto sm = Through(nested, [](Ormel& o) { return o.GetStringMap("k"); });
  EXPECT_EQ(Value(sm), nested);
  auto from_json =
      Through(Value(R"({"a": 1, "b": "x"})"), [](Ormel& o) { return o.GetStringMap("k"); });
  EXPECT_EQ(Value(from_json), Value(Value::Map{{"a", 1.0}, {"b", "x"}}));
  EXPECT_TRUE(Through(Value("[1]"), [](Ormel& o) { return o.GetStringMap("k"); }).empty());
  EXPECT_TRUE(Through(Value(5), [](Ormel& o) { return o.GetStringMap("k"); }).empty());

  auto sms = Through(nested, [](Ormel& o) { return o.GetStringMapString("k"); });
  // Values that are already in a map are converted one by one, so the int becomes "1", and the
  // list and the inner map become "" but keep their keys.
  EXPECT_EQ(sms, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", ""}}));
  auto sms_json =
      Through(Value(R"({"a": "x"})"), [](Ormel& o) { return o.GetStringMapString("k"); });
  EXPECT_EQ(sms_json, (std::map<std::string, std::string>{{"a", "x"}}));
  // JSON text is stricter than a stored map: a single value that is not a string gives an empty
  // result, where the stored int above became "1".
  EXPECT_TRUE(
      Through(Value(R"({"a": 1})"), [](Ormel& o) { return o.GetStringMapString("k"); }).empty());

  auto smss = Through(nested, [](Ormel& o) { return o.GetStringMapStringSlice("k"); });
  using SS = std::map<std::string, std::vector<std::string>>;
  // The inner map under "c" becomes a list holding one empty string, not an empty list as
  // GetStringSlice gives for a map.
  EXPECT_EQ(smss, (SS{{"a", {"1"}}, {"b", {"x", "2"}}, {"c", {""}}}));
  auto smss_json = Through(Value(R"({"a": ["x", "y"]})"),
                           [](Ormel& o) { return o.GetStringMapStringSlice("k"); });
  EXPECT_EQ(smss_json, (SS{{"a", {"x", "y"}}}));
  EXPECT_TRUE(Through(Value(1), [](Ormel& o) { return o.GetStringMapStringSlice("k"); }).empty());
}

TEST(Getters, SizeInBytes) {
  // The number may carry a base prefix: "0x10kb" is 16 * 1024 = 16384. The last row is about
  // 1.07e23 bytes, beyond the 64-bit limit of about 1.8e19, and must give 0, not a wrapped
  // product.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"10kb", 10240}, {"10KB", 10240},  {"10B", 10},         {"1b", 0},
      {"-5mb", 0},     {"2mb", 2097152}, {"1gb", 1073741824}, {" 3 kb ", 3072},
      {"100", 100},    {"abc", 0},       {"0x10kb", 16384},   {"99999999999999gb", 0},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Through(Value(in), [](Ormel& o) { return o.GetSizeInBytes("k"); }), want) << in;
  }
}

TEST(Csv, Records) {
  using S = std::vector<std::string>;
  EXPECT_EQ(*ReadCsvRecord("a,b"), (S{"a", "b"}));
  // Empty text is a record without fields, not a record with one empty field.
  EXPECT_EQ(*ReadCsvRecord(""), S{});
  EXPECT_EQ(*ReadCsvRecord("\"a,b\",c"), (S{"a,b", "c"}));
  EXPECT_EQ(*ReadCsvRecord("\"say \"\"hi\"\"\""), (S{"say \"hi\""}));
  EXPECT_EQ(*ReadCsvRecord("a,,b"), (S{"a", "", "b"}));
  // Blanks around a comma belong to the fields and are kept.
  EXPECT_EQ(*ReadCsvRecord(" a , b"), (S{" a ", " b"}));
  // The three malformed shapes are a quote left open, a quote inside an unquoted field, and text
  // after a closing quote.
  EXPECT_FALSE(ReadCsvRecord("\"open").has_value());
  EXPECT_FALSE(ReadCsvRecord("a\"b").has_value());
  EXPECT_FALSE(ReadCsvRecord("\"a\"b").has_value());
}

TEST(Lower, Unicode) {
  EXPECT_EQ(ToLower("MiXeD.Key_1"), "mixed.key_1");
  // The last sigma becomes the ordinary "σ", not the word-final "ς", because each rune is mapped
  // without looking at its neighbours.
  EXPECT_EQ(ToLower("ÄÖÜ ΣΑΣ"), "äöü σασ");
  // A byte that is not valid UTF-8 passes through unchanged and is not replaced by U+FFFD.
  EXPECT_EQ(ToLower("bad\xff"), "bad\xff");
}

}  // namespace
}  // namespace nuvra::ormel
