/*
 * Supplies the function table that templated configuration values are rendered with. A caller gets
 * the installed table if there is one, otherwise a built-in table made once on first use.
 * Installing swaps in a whole new immutable table through an atomic pointer, so a caller still
 * holding the old one keeps it alive.
 */
#include "agent/pkg/config/template_funcs.h"

#include <atomic>

#include "platform/semver/semver.h"

namespace nuvra::config {
namespace {

// Empty as the template helpers see it: null, false, zero, and empty texts,
// lists and maps.
bool IsEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() == 0;
    case Value::Kind::kFloat:
      return v.AsFloat() == 0;
    default:
      return v.size() == 0;
  }
}

std::string Text(const Value& v) { return v.IsString() ? v.AsString() : v.String(); }

texttemplate::FuncMap DefaultFuncs() {
  texttemplate::FuncMap f;
  // The first argument that is not empty wins, so 0, "" and "x" give "x"; with none left the
  // result is null, not an error.
  f["coalesce"] = [](texttemplate::Args args) -> Result<Value> {
    for (const Value& a : args) {
      if (!IsEmpty(a)) return a;
    }
    return Value();
  };
  f["isSemver"] = texttemplate::Function(
      [](texttemplate::Args args) -> Result<Value> {
        return Value(semver::NewVersion(Text(args[0])).has_value());
      },
      1, false);
  f["semverCompare"] = texttemplate::Function(
      [](texttemplate::Args args) -> Result<Value> {
        // The constraint comes first and the version second. Text that does not parse fails the
        // call, where isSemver would answer false.
        auto c = semver::Constraints::Parse(Text(args[0]));
        if (!c) return std::unexpected(c.error());
        auto v = semver::NewVersion(Text(args[1]));
        if (!v) return std::unexpected(v.error());
        return Value(c->Check(*v));
      },
      2, false);
  return f;
}

std::atomic<std::shared_ptr<const texttemplate::FuncMap>> installed;

}  // namespace

std::shared_ptr<const texttemplate::FuncMap> TemplateFuncs() {
  if (auto funcs = installed.load()) return funcs;
  static const auto fallback = std::make_shared<const texttemplate::FuncMap>(DefaultFuncs());
  return fallback;
}

void SetTemplateFuncs(texttemplate::FuncMap funcs) {
  installed.store(std::make_shared<const texttemplate::FuncMap>(std::move(funcs)));
}

}  // namespace nuvra::config
