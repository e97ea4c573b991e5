#pragma once

#include <string>

#include "base/error.h"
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

}  // namespace nuvra::json
