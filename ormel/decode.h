#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/value.h"

// Decoding generic values (what the registry holds) into typed records.
//
// A record type describes its fields by specialising RecordFields in the
// package that decodes it, so the record's own header needs nothing from the
// registry:
//
//   template <>
//   struct nuvra::ormel::RecordFields<RegistryAuth> {
//     static auto Fields() {
//       return std::tuple{ormel::Field{"registry", &RegistryAuth::Registry},
//                         ormel::Field{"username", &RegistryAuth::Username}};
//     }
//   };
//
// Supported member types: std::string, bool, the integer types, float and
// double, Duration, Value (copied as it is), std::optional<T>,
// std::vector<T>, std::map<std::string, T> and other records.
//
// A map key matches a field when it equals the field's name, or else when it
// equals it ignoring letter case. A null or absent input leaves the target
// unchanged. All failures are collected into one error whose lines name the
// key path ("'[0].password' expected type 'string', got unconvertible type
// 'int'") but never the value: the decoded sections hold credentials.
namespace nuvra::ormel {

struct DecoderConfig {
  // Bools, numbers and strings convert into one another; a single value
  // becomes a one-element list and an empty map an empty list.
  bool WeaklyTypedInput = false;
  // A map key that matches no field of a record is an error.
  bool ErrorUnused = false;
  // A string decoded into a Duration is parsed with mandatory units ("30s").
  bool StringToDurationHook = false;
  // A string decoded into a list is split at every "," ("" is empty).
  bool StringToSliceHook = false;
};

using DecoderConfigOption = std::function<void(DecoderConfig&)>;

// The lenient configuration of the registry's Unmarshal operations: weak
// typing and both hooks on, then the caller's options in order.
DecoderConfig LenientDecoderConfig(const std::vector<DecoderConfigOption>& options = {});

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
};
// GCC deduces this from the aggregate itself; clang 16 does not yet.
template <class R, class M>
Field(std::string_view, M R::*) -> Field<R, M>;

template <class T>
struct RecordFields;

template <class T>
concept Record = requires {
  RecordFields<T>::Fields();
};

class Decoder {
 public:
  explicit Decoder(DecoderConfig config) : config_(config) {}

  template <class T>
  [[nodiscard]] Status Decode(const Value& in, T& out) {
    errors_.clear();
    Into("", in, out);
    return Finish();
  }

  const DecoderConfig& config() const { return config_; }
  void AddError(std::string text) { errors_.push_back(std::move(text)); }

  template <class T>
  void Into(const std::string& name, const Value& in, T& out);

 private:
  Status Finish();

  template <class R>
  void IntoRecord(const std::string& name, const Value& in, R& out);

  DecoderConfig config_;
  std::vector<std::string> errors_;
};

template <class T>
[[nodiscard]] Status Decode(const Value& in, T& out, const DecoderConfig& config = {}) {
  Decoder d(config);
  return d.Decode(in, out);
}

namespace decode_internal {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class E, class C, class A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

void String(Decoder& d, const std::string& name, const Value& in, std::string& out);
void Bool(Decoder& d, const std::string& name, const Value& in, bool& out);
void Signed(Decoder& d, const std::string& name, const Value& in, int64_t& out, int64_t min,
            int64_t max, std::string_view type);
void Unsigned(Decoder& d, const std::string& name, const Value& in, uint64_t& out, uint64_t max,
              std::string_view type);
void Float(Decoder& d, const std::string& name, const Value& in, double& out);
void DurationValue(Decoder& d, const std::string& name, const Value& in, Duration& out);
// The list that a list-typed target receives, after the hooks and the weak
// rules; nullopt (with an error recorded) when the input cannot be a list.
std::optional<Value::List> ListInput(Decoder& d, const std::string& name, const Value& in);
// The maps whose entries a map-typed target receives (one map, or under weak
// typing the maps of a list); nullopt with an error when none.
std::optional<std::vector<const Value::Map*>> MapInput(Decoder& d, const std::string& name,
                                                       const Value& in);
// The entry of a record's input map for a field, exact name first, then
// ignoring case; marks it used.
const Value* FindField(const Value::Map& m, std::string_view field, std::vector<bool>& used);
void CheckUnused(Decoder& d, const std::string& name, const Value::Map& m,
                 const std::vector<bool>& used);
std::string Join(const std::string& name, std::string_view field);
std::string Index(const std::string& name, std::string_view index);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, int>) return "int32";
  if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) return "int";
  if constexpr (std::is_same_v<T, short>) return "int16";
  if constexpr (std::is_same_v<T, signed char>) return "int8";
  if constexpr (std::is_same_v<T, unsigned>) return "uint32";
  if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) {
    return "uint";
  }
  if constexpr (std::is_same_v<T, unsigned short>) return "uint16";
  if constexpr (std::is_same_v<T, unsigned char>) return "uint8";
  return "int";
}

}  // namespace decode_internal

template <class R>
void Decoder::IntoRecord(const std::string& name, const Value& in, R& out) {
  if (!in.IsMap()) {
    AddError(Sprintf("'%s' expected a map, got '%s'", name,
                     in.IsList()    ? "slice"
                     : in.IsFloat() ? "float64"
                                    : in.TypeName()));
    return;
  }
  const Value::Map& m = in.AsMap();
  std::vector<bool> used(m.size(), false);
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const Value* v = decode_internal::FindField(m, field.name, used);
              if (v != nullptr)
                Into(decode_internal::Join(name, field.name), *v, out.*(field.member));
            }(),
            ...);
      },
      RecordFields<R>::Fields());
  if (config_.ErrorUnused) decode_internal::CheckUnused(*this, name, m, used);
}

template <class T>
void Decoder::Into(const std::string& name, const Value& in, T& out) {
  namespace di = decode_internal;
  if (in.IsNull()) return;
  if constexpr (std::is_same_v<T, Value>) {
    out = in;
  } else if constexpr (std::is_same_v<T, std::string>) {
    di::String(*this, name, in, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    di::Bool(*this, name, in, out);
  } else if constexpr (std::is_same_v<T, Duration>) {
    di::DurationValue(*this, name, in, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = static_cast<double>(out);
    di::Float(*this, name, in, d);
    out = static_cast<T>(d);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = static_cast<int64_t>(out);
    di::Signed(*this, name, in, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
               di::TypeName<T>());
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = static_cast<uint64_t>(out);
    di::Unsigned(*this, name, in, v, std::numeric_limits<T>::max(), di::TypeName<T>());
    out = static_cast<T>(v);
  } else if constexpr (di::IsOptional<T>::value) {
    if (!out) out.emplace();
    Into(name, in, *out);
  } else if constexpr (di::IsVector<T>::value) {
    auto list = di::ListInput(*this, name, in);
    if (!list) return;
    T items(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      Into(di::Index(name, std::to_string(i)), (*list)[i], items[i]);
    }
    out = std::move(items);
  } else if constexpr (di::IsStringMap<T>::value) {
    auto maps = di::MapInput(*this, name, in);
    if (!maps) return;
    for (const Value::Map* m : *maps) {
      for (const auto& [k, v] : *m) Into(di::Index(name, k), v, out[k]);
    }
  } else if constexpr (Record<T>) {
    IntoRecord(name, in, out);
  } else {
    static_assert(sizeof(T) == 0, "no decoding for this type; specialise ormel::RecordFields");
  }
}

}  // namespace nuvra::ormel
