#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/nesting.h"
#include "base/value.h"

// JSON writing with the byte layout other tools of the cluster produce for the
// same data, so that digests and diffs over written JSON stay stable: keys in
// byte order (the map order), floats in their shortest form without a
// fraction when whole (1.0 is 1, 1e21 is 1e+21, 1e-7 is 1e-7), and "<", ">",
// "&", U+2028 and U+2029 escaped unless escape_html is off.
namespace nuvra::json {

struct WriteOptions {
  // Writes "<", ">" and "&" as \u003c, \u003e and \u0026, so the text can
  // sit inside HTML.
  bool escape_html = true;
  // Empty for the compact form; otherwise each element on a line of its
  // own, indented by this text per level ("[]" and "{}" stay on one line).
  std::string indent;
};

// Fails only on a float that JSON cannot carry:
// "json: unsupported value: NaN" (or +Inf, -Inf). Invalid UTF-8 in strings
// becomes U+FFFD.
[[nodiscard]] Result<std::string> Write(const Value& value, const WriteOptions& options = {});

// The number forms on their own.
std::string FormatFloat(double f);

// Reading JSON into a Value: null, booleans, strings, lists and maps as
// themselves; every number a float64, as Go's decoder gives into an empty
// interface, unless wholeNumbersAsInt.
struct ReadOptions {
  // Integers written without a fraction or exponent become ints (test
  // data written as JSON wants them so).
  bool wholeNumbersAsInt = false;
};

// The one conversion of a parsed document; parsers that need nlohmann's
// own error positions parse first and convert here. A document nesting
// deeper than kMaxNesting fails with "json: the document nests more than
// 499 levels deep".
[[nodiscard]] Result<Value> ToValue(const nlohmann::json& j, const ReadOptions& options = {});

// Parses a whole document; text that is not JSON fails with
// "invalid JSON text", nesting deeper than kMaxNesting as ToValue does.
[[nodiscard]] Result<Value> Read(std::string_view text, const ReadOptions& options = {});

// Parses a whole document into nlohmann's form, for readers of a peer's
// answer: text that is not JSON fails with the parser's message, a
// document nesting deeper than kMaxNesting with "json: the document nests
// more than 499 levels deep", so that what reads an answer, or writes part
// of it back, never recurses without bound.
[[nodiscard]] Result<nlohmann::json> Parse(std::string_view text);

}  // namespace nuvra::json
