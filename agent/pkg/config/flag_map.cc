/*
 * Turns flag settings into the command-line texts of components. GetFlagMapsFromSettings finds the
 * sections and fills one FlagMap for each through readFlag; later Append calls replace or extend
 * entries under the same key, and GenerateFlags renders the result through generateFlag. Input of
 * an unusable kind becomes an entry with empty text, which renders as nothing but still takes its
 * key, so it also switches off an earlier flag.
 */
#include "agent/pkg/config/flag_map.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/pkg/log/log.h"

namespace nuvra::config {

namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("config");
  return logger;
}

const RE2& SwitchPattern() {
  // The dot does not match a line break in RE2, so a text with one after the "=" does not match at
  // all and extractKey returns an empty name.
  static const RE2 re("^-*([^=]*)(=.*)?$");
  return re;
}

const RE2& NonKeyChar() {
  static const RE2 re("[^a-zA-Z0-9_]");
  return re;
}

const std::string* StringEntry(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  // The pointer refers into the map and is valid only while that entry stays unchanged.
  return v != nullptr && v->IsString() ? &v->AsString() : nullptr;
}

// The flag text and, for a multi-value flag, its values.
struct Flag readFlag(const Value& value) {
  struct Flag out;
  if (value.IsString()) {
    out.Flag = value.AsString();
    return out;
  }
  if (!value.IsMap()) return out;
  if (const std::string* head = StringEntry(value, "flag")) out.Flag = *head;
  const Value* values = value.Find("values");
  // Values stays unset here, which makes the entry a single-value flag.
  if (values == nullptr || !values->IsMap()) return out;
  std::map<std::string, FlagValue> parsed;
  for (const auto& [name, entry] : values->AsMap()) {
    if (name.empty()) continue;
    FlagValue fv;
    if (entry.IsString()) {
      fv.Value = entry.AsString();
    } else if (entry.IsMap()) {
      if (const std::string* v = StringEntry(entry, "value")) fv.Value = *v;
      if (const std::string* o = StringEntry(entry, "order")) fv.Order = *o;
    }
    // The name stands in for a missing order. Letters follow digits bytewise, so "plain" lands
    // after "999".
    if (fv.Order.empty()) fv.Order = name;
    parsed[name] = std::move(fv);
  }
  out.Values = std::move(parsed);
  return out;
}

}  // namespace

std::string extractKey(std::string_view text) {
  std::string name;
  if (!RE2::FullMatch(text, SwitchPattern(), &name)) return "";
  return name;
}

std::string normalizeKey(std::string_view text) {
  std::string key = extractKey(text);
  RE2::GlobalReplace(&key, NonKeyChar(), "_");
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

std::string generateFlag(const std::string& flag,
                         const std::optional<std::map<std::string, FlagValue>>& values) {
  // An empty head switches the whole flag off, even when it still has values.
  if (!values || flag.empty()) return flag;
  // The views and pointers borrow from values, which outlives this list.
  std::vector<std::pair<std::string_view, const FlagValue*>> items;
  for (const auto& [name, fv] : *values) {
    if (name.empty() || fv.Value.empty()) continue;
    items.emplace_back(fv.Order.empty() ? std::string_view(name) : std::string_view(fv.Order),
                       &fv);
  }
  // Equal orders fall back to the names (the map's order, kept by the stable
  // sort), so that one configuration always renders one command line and so
  // one digest.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = flag;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i].second->Value;
  }
  return out;
}

FlagMap& FlagMap::AppendConfigFlags(const Value& settings) {
  if (!settings.IsMap()) return *this;
  // An entry replaces the earlier one entirely; its values are not merged with the old ones.
  for (const auto& [name, value] : settings.AsMap()) entries_[name] = readFlag(value);
  return *this;
}

FlagMap& FlagMap::AppendFlag(std::string key, const std::string& flag) {
  if (key.empty()) key = normalizeKey(flag);
  if (key.empty()) return *this;
  entries_[key] = {flag, std::nullopt};
  return *this;
}

FlagMap& FlagMap::AppendFlagValue(std::string key, const std::string& flag, std::string valueKey,
                                  const std::string& value, const std::string& order) {
  if (key.empty()) key = normalizeKey(flag);
  if (valueKey.empty()) valueKey = normalizeKey(value);
  if (key.empty() || valueKey.empty()) return *this;
  std::map<std::string, FlagValue> values;
  // A single-value entry has no values to carry over, so it turns into a multi-value flag that
  // starts empty.
  if (auto it = entries_.find(key); it != entries_.end() && it->second.Values) {
    values = *it->second.Values;
  }
  FlagValue fv{value, order};
  if (fv.Order.empty()) {
    auto old = values.find(valueKey);
    // A given order wins, then the one the value already had, then its name.
    fv.Order = old != values.end() && !old->second.Order.empty() ? old->second.Order : valueKey;
  }
  values[valueKey] = std::move(fv);
  entries_[key] = {flag, std::move(values)};
  return *this;
}

std::vector<std::string> FlagMap::GenerateFlags(const std::vector<std::string>& order) const {
  std::vector<std::string> out;
  // The keys are views into entries_, which this const method does not change.
  std::map<std::string_view, std::string> rendered;
  for (const auto& [key, f] : entries_) {
    if (!key.empty()) rendered[key] = generateFlag(f.Flag, f.Values);
  }
  // Unlisted flags go first, so those named in order end up last on the command line.
  for (const auto& [key, text] : rendered) {
    if (text.empty()) continue;
    if (std::find(order.begin(), order.end(), key) != order.end()) continue;
    out.push_back(text);
  }
  for (const auto& key : order) {
    if (key.empty()) continue;
    auto it = rendered.find(key);
    if (it != rendered.end() && !it->second.empty()) out.push_back(it->second);
  }
  return out;
}

std::vector<struct Flag> FlagMap::FindFlagsBySwitch(std::string_view switchName) const {
  std::vector<struct Flag> out;
  for (const auto& [key, f] : entries_) {
    // The flag text is compared and not the key, since a key may be chosen freely.
    if (extractKey(f.Flag) == switchName) out.push_back(f);
  }
  return out;
}

std::map<std::string, FlagMap> GetFlagMapsFromSettings(const Value& allSettings) {
  std::map<std::string, FlagMap> out;
  const Value* nuvra = allSettings.Find("nuvra");
  if (nuvra == nullptr || !nuvra->IsMap()) return out;
  constexpr std::string_view kSuffix = "_flag";
  for (const auto& [name, section] : nuvra->AsMap()) {
    // The suffix is matched with its case: "etcd_flag" gives "etcd", while "Proxy_FLAG" is passed
    // over.
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string component = name.substr(0, name.size() - kSuffix.size());
    // Indexing creates the component even if its section is not a map, so it is present with no
    // flags.
    out[component].AppendConfigFlags(section);
    Logger().Debugf("Flags added: %s", component);
  }
  return out;
}

}  // namespace nuvra::config
