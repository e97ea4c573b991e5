// Resolution of the templated configuration values.
#include "agent/pkg/config/template_vars.h"

#include <algorithm>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "common/pkg/util/template/template.h"

namespace nuvra::config {
namespace {

const log::Logger logger = log::New("config");

// A chain of references resolves one link per pass; more links than this
// are taken for a loop.
constexpr int kMaxPasses = 5;

}  // namespace

std::string getTemplateVarString(std::string_view key, const std::string& text, const Value& data) {
  // Without an action the text renders to itself; nothing to parse.
  if (text.find("{{") == std::string::npos) return text;
  texttemplate::Template t("t");
  t.Funcs(templatefuncs::SharedFuncMap());
  if (auto st = t.Parse(text); !st) {
    // The text may be a secret that merely looks like a template, and the
    // parser's message may quote parts of it: only the key is named.
    logger.Debugf("Error (ignored) when processing template string of key %q: it does not parse",
                  key);
    return text;
  }
  auto out = t.Execute(data);
  if (!out) return text;
  return std::move(*out);
}

Value processTemplateVarsRecursively(std::string_view key, const Value& value, const Value& data,
                                     bool& changed) {
  switch (value.kind()) {
    case Value::Kind::kString: {
      std::string out = getTemplateVarString(key, value.AsString(), data);
      if (out != value.AsString()) changed = true;
      return Value(std::move(out));
    }
    case Value::Kind::kList: {
      Value::List out;
      out.reserve(value.size());
      for (const Value& item : value.AsList()) {
        out.push_back(processTemplateVarsRecursively(key, item, data, changed));
      }
      return Value(std::move(out));
    }
    case Value::Kind::kMap: {
      Value::Map out;
      for (const auto& [k, v] : value.AsMap()) {
        out.emplace(k, processTemplateVarsRecursively(key, v, data, changed));
      }
      return Value(std::move(out));
    }
    default:
      return value;
  }
}

Status Config::processTemplateVars() {
  std::vector<std::string> keys = AllKeys();
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    // Every value of a pass renders against the state at its start, so each
    // pass follows one more link of a chain of references.
    const Value data(AllSettings());
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> changedKeys;
    for (const std::string& key : keys) {
      // Inline extension contents are template files of their own,
      // rendered later with other data.
      if (key.starts_with("extensions^") && key.ends_with("^content")) continue;
      bool changed = false;
      Value rendered = processTemplateVarsRecursively(key, Get(key), data, changed);
      if (!changed) continue;
      SetMerge(key, rendered);
      changedKeys.push_back(key);
    }
    if (changedKeys.empty()) return OkStatus();
    keys = std::move(changedKeys);
  }
  // The error cannot say which values loop; the keys can (never the values,
  // which may be secrets).
  std::string names;
  for (const std::string& key : keys) names += (names.empty() ? "" : ", ") + key;
  logger.Errorf("Templated values still changing after %d passes: %s", kMaxPasses, names);
  return std::unexpected(Errorf(
      "Configuration values contain expressions with loops too deep, iteration %q", kMaxPasses));
}

}  // namespace nuvra::config
