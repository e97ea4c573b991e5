/*
 * Converts generic values into typed targets, one converter for each family of target types. The
 * templates in the header choose a converter from the static type and recurse into lists, maps and
 * records, passing along the key path used in messages. A scalar converter switches on the kind of
 * the input and either writes the target or records an error on the shared Decoder and leaves the
 * target alone. Decoding therefore carries on after a failure, and Finish turns everything
 * recorded into one status. The configuration decides which conversions between kinds are allowed.
 */
#include "ormel/decode.h"

#include <algorithm>
#include <cmath>

#include "ormel/cast.h"

namespace nuvra::ormel {

DecoderConfig LenientDecoderConfig(const std::vector<DecoderConfigOption>& options) {
  DecoderConfig c;
  c.WeaklyTypedInput = true;
  c.StringToDurationHook = true;
  c.StringToSliceHook = true;
  // The options run after the defaults, so a caller can switch any of them off again.
  for (const auto& o : options) {
    // Calling an empty std::function throws std::bad_function_call, so empty options are skipped.
    if (o) o(c);
  }
  return c;
}

Status Decoder::Finish() {
  if (errors_.empty()) return OkStatus();
  // Sorting makes the message independent of the order in which fields were visited. The order is
  // that of plain text, so "[10]" comes before "[2]".
  std::vector<std::string> sorted = errors_;
  std::sort(sorted.begin(), sorted.end());
  std::string text = Sprintf("%d error(s) decoding:\n", sorted.size());
  for (const auto& e : sorted) text += "\n* " + e;
  return std::unexpected(Error(text, ErrorKind::kInvalid));
}

namespace decode_internal {
namespace {

// Go's reflect kind names, as the decoder's messages use them.
std::string KindText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList:
      return "slice";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kNull:
      return "invalid";
    default:
      return v.TypeName();
  }
}

// The common ending of the scalar converters, reached when the kind of the input has no conversion
// to the target or needs weak typing that is off.
void Unconvertible(Decoder& d, const std::string& name, std::string_view want, const Value& in) {
  d.AddError(
      Sprintf("'%s' expected type '%s', got unconvertible type '%s'", name, want, in.TypeName()));
}

}  // namespace

// The root has an empty name, so a top-level field gets no leading dot: "password" at the root,
// "[0].password" inside the first list element.
std::string Join(const std::string& name, std::string_view field) {
  return name.empty() ? std::string(field) : name + "." + std::string(field);
}

std::string Index(const std::string& name, std::string_view index) {
  return name + "[" + std::string(index) + "]";
}

void String(Decoder& d, const std::string& name, const Value& in, std::string& out) {
  const bool weak = d.config().WeaklyTypedInput;
  switch (in.kind()) {
    case Value::Kind::kString:
      out = in.AsString();
      return;
    case Value::Kind::kBool:
      if (weak) {
        // A bool becomes "1" or "0" here, not the "true" or "false" that ToString gives, so it
        // must not share the number branch below.
        out = in.AsBool() ? "1" : "0";
        return;
      }
      break;
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
      if (weak) {
        out = ToString(in);
        return;
      }
      break;
    default:
      break;
  }
  Unconvertible(d, name, "string", in);
}

void Bool(Decoder& d, const std::string& name, const Value& in, bool& out) {
  const bool weak = d.config().WeaklyTypedInput;
  switch (in.kind()) {
    case Value::Kind::kBool:
      out = in.AsBool();
      return;
    case Value::Kind::kInt:
      if (weak) {
        out = in.AsInt() != 0;
        return;
      }
      break;
    case Value::Kind::kFloat:
      if (weak) {
        // Every nonzero float is true, 0.5 included; ToBool gives false for floats.
        out = in.AsFloat() != 0;
        return;
      }
      break;
    case Value::Kind::kString:
      if (weak) {
        // Empty text counts as false and is handled before parsing, so that it is not reported as
        // bad syntax.
        if (in.AsString().empty()) {
          out = false;
          return;
        }
        if (auto b = ParseBoolText(in.AsString())) {
          out = *b;
          return;
        }
        d.AddError(Sprintf("cannot parse '%s' as bool: invalid syntax", name));
        return;
      }
      break;
    default:
      break;
  }
  Unconvertible(d, name, "bool", in);
}

// Works in 64 bits for every signed width; the caller passes the limits of its own type and
// narrows afterwards. An empty v after the switch means that no conversion applied.
void Signed(Decoder& d, const std::string& name, const Value& in, int64_t& out, int64_t min,
            int64_t max, std::string_view type) {
  const bool weak = d.config().WeaklyTypedInput;
  std::optional<int64_t> v;
  switch (in.kind()) {
    case Value::Kind::kInt:
      v = in.AsInt();
      break;
    case Value::Kind::kFloat: {
      // Numbers of either kind fill integers; the fraction is cut off.
      double f = in.AsFloat();
      // The test must come before the cast, since casting a double outside the int64 range is
      // undefined. The upper literal rounds to 2^63, one above the largest int64, hence ">=",
      // while -2^63 is exact and allowed. NaN fails both comparisons and needs its own test.
      if (std::isnan(f) || f >= 9.223372036854775807e18 || f < -9.223372036854775808e18) {
        d.AddError(Sprintf("cannot parse '%s' as %s: value out of range", name, type));
        return;
      }
      v = static_cast<int64_t>(f);
      break;
    }
    case Value::Kind::kBool:
      if (weak) v = in.AsBool() ? 1 : 0;
      break;
    case Value::Kind::kString:
      if (weak) {
        if (in.AsString().empty()) {
          v = 0;
          break;
        }
        v = ParseIntText(in.AsString());
        if (!v) {
          d.AddError(Sprintf("cannot parse '%s' as %s: invalid syntax", name, type));
          return;
        }
      }
      break;
    default:
      break;
  }
  if (!v) {
    Unconvertible(d, name, type, in);
    return;
  }
  // Without this check the caller's narrowing would change the number: 300 for an 8-bit target
  // would become 44.
  if (*v < min || *v > max) {
    d.AddError(Sprintf("cannot parse '%s' as %s: value out of range", name, type));
    return;
  }
  out = *v;
}

void Unsigned(Decoder& d, const std::string& name, const Value& in, uint64_t& out, uint64_t max,
              std::string_view type) {
  const bool weak = d.config().WeaklyTypedInput;
  std::optional<uint64_t> v;
  // Numbers are accepted with or without weak typing; only bools and strings depend on it.
  switch (in.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kFloat: {
      auto u = ToUint64E(in);
      if (!u) {
        d.AddError(Sprintf("cannot parse '%s' as %s: value out of range", name, type));
        return;
      }
      v = u;
      break;
    }
    case Value::Kind::kBool:
      if (weak) v = in.AsBool() ? 1 : 0;
      break;
    case Value::Kind::kString:
      if (weak) {
        if (in.AsString().empty()) {
          v = 0;
          break;
        }
        // A leading minus is turned away before parsing, so "-5" is reported as invalid syntax for
        // an unsigned target.
        v = in.AsString().starts_with('-') ? std::nullopt : ParseUintText(in.AsString());
        if (!v) {
          d.AddError(Sprintf("cannot parse '%s' as %s: invalid syntax", name, type));
          return;
        }
      }
      break;
    default:
      break;
  }
  if (!v) {
    Unconvertible(d, name, type, in);
    return;
  }
  // As with signed targets, this guards the caller's cast: 70000 would become 4464 in 16 bits.
  if (*v > max) {
    d.AddError(Sprintf("cannot parse '%s' as %s: value out of range", name, type));
    return;
  }
  out = *v;
}

void Float(Decoder& d, const std::string& name, const Value& in, double& out) {
  const bool weak = d.config().WeaklyTypedInput;
  switch (in.kind()) {
    case Value::Kind::kInt:
      // Ints are accepted even without weak typing. Beyond 2^53 a double cannot hold every
      // integer, so large values may be rounded.
      out = static_cast<double>(in.AsInt());
      return;
    case Value::Kind::kFloat:
      out = in.AsFloat();
      return;
    case Value::Kind::kBool:
      if (weak) {
        out = in.AsBool() ? 1 : 0;
        return;
      }
      break;
    case Value::Kind::kString:
      if (weak) {
        if (in.AsString().empty()) {
          out = 0;
          return;
        }
        if (auto f = ParseFloatText(in.AsString())) {
          out = *f;
          return;
        }
        d.AddError(Sprintf("cannot parse '%s' as float: invalid syntax", name));
        return;
      }
      break;
    default:
      break;
  }
  Unconvertible(d, name, "float64", in);
}

void DurationValue(Decoder& d, const std::string& name, const Value& in, Duration& out) {
  // The hook applies to strings only; numbers go on to the nanosecond path below even when it is
  // on.
  if (in.IsString() && d.config().StringToDurationHook) {
    auto parsed = ParseDuration(in.AsString());
    if (!parsed) {
      d.AddError(Sprintf("error decoding '%s': %s", name, parsed.error().text()));
      return;
    }
    out = *parsed;
    return;
  }
  // Without the hook a span of time is a count of nanoseconds.
  int64_t ns = out.ns;
  Signed(d, name, in, ns, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
         "time.Duration");
  out.ns = ns;
}

// The order of the tests matters: with the hook on, a string is split before weak typing could
// wrap it whole as a single element.
std::optional<Value::List> ListInput(Decoder& d, const std::string& name, const Value& in) {
  const DecoderConfig& c = d.config();
  if (in.IsList()) return in.AsList();
  if (in.IsString() && c.StringToSliceHook) {
    Value::List items;
    const std::string& s = in.AsString();
    // Without this return the loop would add one empty item for empty text.
    if (s.empty()) return items;
    size_t start = 0;
    // Each round adds the text up to the next comma, and the last round adds the rest. Empty
    // pieces are kept, so "a,,b" gives three items and "a," gives two.
    while (true) {
      size_t comma = s.find(',', start);
      items.emplace_back(
          s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return items;
  }
  if (c.WeaklyTypedInput) {
    // A map with entries is not wrapped; it falls through to the error even under weak typing.
    if (in.IsMap()) {
      if (in.size() == 0) return Value::List{};
    } else {
      return Value::List{in};
    }
  }
  d.AddError(Sprintf("'%s': source data must be an array or slice, got %s", name, KindText(in)));
  return std::nullopt;
}

// The pointers refer to maps inside the input, which must outlive them. The caller applies the
// maps in order, so for a repeated key a later scalar overwrites an earlier one.
std::optional<std::vector<const Value::Map*>> MapInput(Decoder& d, const std::string& name,
                                                       const Value& in) {
  if (in.IsMap()) return std::vector<const Value::Map*>{&in.AsMap()};
  if (in.IsList() && d.config().WeaklyTypedInput) {
    std::vector<const Value::Map*> maps;
    // One element that is not a map rejects the whole list. An empty list succeeds with no maps
    // and so leaves the target unchanged.
    bool ok = true;
    for (const auto& e : in.AsList()) {
      if (e.IsMap()) {
        maps.push_back(&e.AsMap());
      } else {
        ok = false;
      }
    }
    if (ok) return maps;
  }
  d.AddError(Sprintf("'%s' expected a map, got '%s'", name, KindText(in)));
  return std::nullopt;
}

// Entries are marked by their position in the map's iteration order, the same count CheckUnused
// uses, so used needs one slot per entry and the map must not change between the calls.
const Value* FindField(const Value::Map& m, std::string_view field, std::vector<bool>& used) {
  size_t i = 0;
  auto exact = m.find(field);
  if (exact != m.end()) {
    used[static_cast<size_t>(std::distance(m.begin(), exact))] = true;
    return &exact->second;
  }
  const std::string want = ToLower(field);
  // If several keys differ only in case, the first in iteration order wins. The others stay
  // unmarked and are reported when unused keys are errors.
  for (const auto& [k, v] : m) {
    if (ToLower(k) == want) {
      used[i] = true;
      return &v;
    }
    ++i;
  }
  return nullptr;
}

void CheckUnused(Decoder& d, const std::string& name, const Value::Map& m,
                 const std::vector<bool>& used) {
  std::string keys;
  size_t i = 0;
  for (const auto& [k, v] : m) {
    // The position advances for every key, used or not, to stay in step with the marks.
    if (!used[i++]) keys += (keys.empty() ? "" : ", ") + k;
  }
  if (!keys.empty()) d.AddError(Sprintf("'%s' has invalid keys: %s", name, keys));
}

}  // namespace decode_internal
}  // namespace nuvra::ormel
