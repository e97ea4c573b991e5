#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/value.h"

// The lenient conversions behind the typed getters. None of them fails: a
// value that does not convert gives the zero value of the result type. The
// *E forms report the failure for callers (the list getters, the decoder)
// that must tell "0" from "not a number".
namespace nuvra::ormel {

using Time = std::chrono::system_clock::time_point;

// Strings unchanged; bools "true"/"false"; ints in decimal; floats in the
// shortest decimal text without exponent; null, lists and maps "".
std::string ToString(const Value& v);
// Bools; ints true when not 0; "1", "t", "T", "TRUE", "true", "True" and
// their false counterparts; everything else false.
bool ToBool(const Value& v);
std::optional<bool> ParseBoolText(std::string_view s);

// Ints; floats truncated toward zero; bools 1/0; strings parsed whole with an
// optional base prefix (0x, 0o or leading 0, 0b).
std::optional<int64_t> ToInt64E(const Value& v);
int64_t ToInt64(const Value& v);
// Go's strconv.ParseInt(s, 0, 64) without "_" separators.
std::optional<int64_t> ParseIntText(std::string_view s);
std::optional<uint64_t> ParseUintText(std::string_view s);
// As ToInt64, with negative numbers and "-" strings giving 0.
uint64_t ToUint64(const Value& v);
std::optional<uint64_t> ToUint64E(const Value& v);
// Numbers; bools 1/0; decimal float text (exponent allowed).
double ToFloat64(const Value& v);
std::optional<double> ParseFloatText(std::string_view s);

// Ints and floats as nanoseconds; a string with none of the letters n, s, u,
// µ, m, h as nanoseconds ("30" is 30ns); other strings as Go durations.
Duration ToDuration(const Value& v);

// Ints as seconds since the epoch; strings in RFC 3339 and the other usual
// date layouts; anything else the zero time (the epoch).
Time ToTime(const Value& v);

std::vector<std::string> ToStringSlice(const Value& v);
std::vector<int64_t> ToIntSlice(const Value& v);
// Maps as copies; a string holding a JSON object is decoded; else empty.
Value::Map ToStringMap(const Value& v);
std::map<std::string, std::string> ToStringMapString(const Value& v);
std::map<std::string, std::vector<std::string>> ToStringMapStringSlice(const Value& v);
// "10kb" -> 10240, "10B" -> 10, "1b" -> 0, "-5mb" -> 0.
uint64_t ParseSizeInBytes(std::string_view text);

// One record of comma-separated fields (double quotes group a field, "" is
// a quote inside one), as list-valued command-line flags are written. An
// empty text is an empty record; a malformed one gives nullopt.
std::optional<std::vector<std::string>> ReadCsvRecord(std::string_view text);

// Full Unicode lower-casing, rune by rune (Go's strings.ToLower).
std::string ToLower(std::string_view s);

}  // namespace nuvra::ormel
