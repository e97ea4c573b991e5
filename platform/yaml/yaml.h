#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

// YAML reading and writing with one set of typing rules.
//
// The syntax comes from yaml-cpp; what a scalar means is decided here, YAML
// 1.1 style, because the configuration merge drops a value whose type differs
// from the default's: a scalar typed differently from what the author meant
// silently loses the setting. Reader and writer share the resolver, so
// whatever the writer leaves unquoted reads back as the same value.
namespace nuvra::yaml {

// The type of an untagged plain scalar:
//   null:   "", ~, null, Null, NULL
//   bool:   true/false, yes/no, on/off, y/n in lower, Capitalised and UPPER case
//   int:    decimal, 0x hex, 0o or leading-0 octal, 0b binary, optional sign,
//           "_" anywhere after the first character is ignored
//   float:  digits with "." or an exponent (1.5, .5, 1., 1e5, -2.5E-3),
//           .inf/.Inf/.INF with optional sign, .nan/.NaN/.NAN
//   anything else is a string.
// An integer that does not fit in 64 signed bits reads as a float when it is
// written in decimal and as a string otherwise.
Value ResolvePlain(std::string_view text);

// A key that one mapping of a document holds more than once. Of equal keys
// the mapping keeps the later value, so the earlier one is lost without a
// word unless the caller reports it.
struct RepeatedKey {
  // The keys from the top of the document down to the mapping, as written;
  // a list item adds its index to the key before it ("hosts[2]").
  std::vector<std::string> parents;
  std::string first;   // the key as written at its earlier place
  std::string second;  // ... and at the later one
  int first_line = 0;  // 1-based
  int second_line = 0;
};

struct ReadOptions {
  // Upper bound on the values a document may produce, aliases expanded.
  // Guards against documents whose anchors multiply (the "billion laughs").
  size_t max_nodes = 1'000'000;
  // When set, every repeat of a key is added here in document order, each
  // against the place where the key was last seen (three equal keys give
  // two repeats), up to the first 100; a key of more than 200 bytes is
  // named by its start and "...". Nothing else about the reading changes.
  std::vector<RepeatedKey>* repeated_keys = nullptr;
  // How repeats are found: keys are equal when their texts are, or, with
  // this set, when the texts it makes of them are (a caller whose keys are
  // one whatever their letter case passes its lower-casing). Keys that are
  // equal only this way stay two entries of the mapping.
  std::function<std::string(std::string_view)> fold_key;
};

// Reads the first document of the text into a Value: mappings become maps
// with string keys (a key's text is its resolved value in the text form of
// GetString: 1 -> "1", true -> "true", 0x10 -> "16", null -> ""), sequences
// become lists, scalars are typed by ResolvePlain unless quoted (then always
// strings) or tagged (!!str, !!int, !!float, !!bool, !!null, !!map, !!seq are
// honoured, and !!binary gives the bytes of its Base64; other tags are
// ignored). A plain "<<" key merges the mapping (or
// the list of mappings) it holds into its own mapping, whose own keys win.
// Of a key repeated in one mapping the later value is kept (see
// ReadOptions::repeated_keys). An empty document gives null. Later
// documents are not looked at. Malformed input gives an error, never a crash.
[[nodiscard]] Result<Value> ReadAny(std::string_view text, const ReadOptions& options = {});

// ReadAny for configuration documents: the top level must be a mapping; an
// empty document gives an empty map.
[[nodiscard]] Result<Value::Map> ReadMap(std::string_view text, const ReadOptions& options = {});

// True when the string cannot be written as a plain scalar: it would read back
// as another type (under ResolvePlain, and under the number, base-60 and date
// forms of other YAML 1.1 readers), or YAML syntax would take part of it for
// an indicator (leading/trailing blanks, ": ", " #", a leading special
// character, document markers, the empty string), or it holds characters that
// a plain scalar cannot carry (line breaks, tabs, control characters).
bool NeedsQuotes(std::string_view s);

// Writes a value as a YAML document in block style: map keys sorted (the map
// order), "{}" and "[]" for empty containers, list items under a key at the
// key's indentation, a line break at the end. Strings for which NeedsQuotes
// holds are double-quoted (keys too), except multi-line strings of printable
// text, which become literal blocks ("|", "|-" or "|+" by their trailing line
// breaks). Floats are always written so that they read back as floats: 1.0
// is "1.0" and 1e+21 is "1.0e+21", never the "1" that would read as an int.
// A string that is not valid UTF-8 is written as "!!binary" and its Base64,
// and a key too long to stand before its ":" follows an explicit "? ".
std::string Write(const Value& value);

}  // namespace nuvra::yaml
