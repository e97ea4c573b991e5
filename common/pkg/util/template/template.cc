/*
 * Defines the system's own template functions and merges them with the generic and filter
 * libraries. OwnFuncs wraps each function in a closure that checks its argument types, Compose
 * settles name clashes, and compositeFuncMap turns a clash it cannot settle into the end of the
 * process. SharedFuncMap runs that chain once and keeps the result, which FuncMap exposes by
 * reference.
 */
#include "common/pkg/util/template/template.h"

#include "base/format.h"
#include "base/must.h"
#include "platform/digest/digest.h"
#include "platform/semver/semver.h"
#include "platform/tmplfuncs/tmplfuncs.h"
#include "platform/yaml/yaml.h"

namespace nuvra::templatefuncs {
namespace {

using texttemplate::Args;
using texttemplate::Function;

// The value without empty texts and nulls at any depth; lists and maps stay,
// also when they end up empty; booleans and numbers stay, also false and 0.
// nullopt when the value itself is removed.
std::optional<Value> Clean(const Value& v) {
  // Works from the leaves up: {a: "", b: [null, 0], c: {d: ""}} becomes {b: [0], c: {}}. The map
  // under c stays although its only entry went, because emptiness is tested for texts alone.
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::nullopt;
    case Value::Kind::kString:
      if (v.AsString().empty()) return std::nullopt;
      return v;
    case Value::Kind::kList: {
      Value::List out;
      for (const Value& e : v.AsList()) {
        // A removed element leaves no gap, so later elements move to lower positions.
        if (auto c = Clean(e)) out.push_back(std::move(*c));
      }
      return Value(std::move(out));
    }
    case Value::Kind::kMap: {
      Value::Map out;
      for (const auto& [k, e] : v.AsMap()) {
        if (auto c = Clean(e)) out.emplace(k, std::move(*c));
      }
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

// Unlike Text below, this reports a wrong type as an error, so a bad path argument fails the call
// instead of being passed over.
Result<std::string> PathArg(const Value& v) {
  if (v.IsString()) return v.AsString();
  return std::unexpected(Error("wrong type for value; expected string; got " + v.TypeName()));
}

// The text-taking predicates and URL functions answer false or "" for
// anything that is not a text, as for a text that is no address.
const std::string* Text(const Value& v) { return v.IsString() ? &v.AsString() : nullptr; }

}  // namespace

texttemplate::FuncMap OwnFuncs() {
  texttemplate::FuncMap f;
  f["toYaml"] = Function([](Args a) -> Result<Value> { return yaml::Write(a[0]); }, 1, false);
  f["toYamlN"] = Function(
      [](Args a) -> Result<Value> {
        // A null argument gives empty text and does not reach the YAML writer.
        if (a[0].IsNull()) return std::string();
        // Clean returns nullopt for an empty text, and a default Value is then written in its
        // place.
        return yaml::Write(Clean(a[0]).value_or(Value()));
      },
      1, false);
  f["sha256"] = Function(
      [](Args a) -> Result<Value> {
        std::vector<std::string> texts;
        // A non-text argument counts as an empty text instead of being dropped, so the number and
        // positions of the arguments are kept.
        for (const Value& v : a) texts.push_back(v.IsString() ? v.AsString() : std::string());
        return digest::DoubleSha256SumSliceStr(texts);
      },
      0, true);
  f["sha256Files"] = Function(
      [](Args a) -> Result<Value> {
        std::map<std::string, std::string> files;
        for (const Value& v : a) {
          auto p = PathArg(v);
          if (!p) return std::unexpected(p.error());
          // Keying by path means a path given twice is entered once, and the map's sorted order
          // makes the order of the arguments irrelevant.
          files[*p] = *p;
        }
        auto d = digest::DoubleSha256SumFileMap(true, files);
        if (!d) return std::unexpected(d.error());
        return d->Sum;
      },
      0, true);
  f["isIP"] = Function(
      [](Args a) -> Result<Value> {
        const std::string* s = Text(a[0]);
        return s != nullptr && IsIP(*s);
      },
      1, false);
  f["isSemver"] = Function(
      [](Args a) -> Result<Value> {
        const std::string* s = Text(a[0]);
        return s != nullptr && semver::IsVersion(*s);
      },
      1, false);
  f["urlHostname"] = Function(
      [](Args a) -> Result<Value> {
        const std::string* s = Text(a[0]);
        return s == nullptr ? std::string() : ParseURL(*s).host;
      },
      1, false);
  f["urlPort"] = Function(
      [](Args a) -> Result<Value> {
        const std::string* s = Text(a[0]);
        if (s == nullptr) return std::string();
        const URLParts u = ParseURL(*s);
        if (!u.port.empty()) return u.port;
        if (u.scheme == "http") return std::string("80");
        if (u.scheme == "https") return std::string("443");
        return std::string();
      },
      1, false);
  return f;
}

Result<texttemplate::FuncMap> Compose(const texttemplate::FuncMap& generic,
                                      const texttemplate::FuncMap& filters,
                                      const texttemplate::FuncMap& own) {
  texttemplate::FuncMap out = generic;
  for (const auto& [name, fn] : filters) {
    // The generic library keeps its names. If both libraries define "join", the plain name stays
    // generic and the filter becomes "gtf_join".
    if (!out.contains(name)) {
      out.emplace(name, fn);
      continue;
    }
    const std::string prefixed = "gtf_" + name;
    // The check runs against everything merged so far, including filters added earlier in this
    // loop; emplace alone would silently keep the old function.
    if (out.contains(prefixed)) {
      return std::unexpected(
          Errorf("template function %q of the filter library is already defined, also as %q", name,
                 prefixed));
    }
    out.emplace(prefixed, fn);
  }
  // Own functions come last and are not renamed, so they are checked against generic names, filter
  // names and prefixed ones alike.
  for (const auto& [name, fn] : own) {
    if (out.contains(name)) {
      return std::unexpected(Errorf("template function %q is already defined", name));
    }
    out.emplace(name, fn);
  }
  return out;
}

texttemplate::FuncMap compositeFuncMap(const texttemplate::FuncMap& own) {
  auto merged = Compose(tmplfuncs::GenericFuncMap(), tmplfuncs::FilterFuncMap(), own);
  if (!merged) MustFail(merged.error().text());
  return std::move(*merged);
}

std::shared_ptr<const texttemplate::FuncMap> SharedFuncMap() {
  // Initialization of a local static runs once even when several threads arrive together; later
  // calls only copy the pointer.
  static const auto funcs =
      std::make_shared<const texttemplate::FuncMap>(compositeFuncMap(OwnFuncs()));
  return funcs;
}

// The reference outlives the temporary pointer because the static in SharedFuncMap also owns the
// map.
const texttemplate::FuncMap& FuncMap() { return *SharedFuncMap(); }

}  // namespace nuvra::templatefuncs
