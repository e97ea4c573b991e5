/*
 * Answers questions about settings from several layers kept side by side: explicit overrides,
 * flags, environment variables, the configuration document, a remote store and defaults. A key is
 * normalised, resolved through the aliases and split at the delimiter, and then find asks the
 * layers in that order and stops at the first value. Documents come in through unmarshalReader,
 * which picks a reader by type, and go out through marshalConfig, which writes the merged view of
 * all layers. The methods that list keys walk the layers in the same order of precedence as find,
 * so the two have to be changed together. File and remote watches refill the same layer maps that
 * lookups read.
 */
#include "ormel/ormel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/nesting.h"
#include "platform/fs/path.h"
#include "platform/yaml/yaml.h"

namespace nuvra::ormel {

// The order matters: findConfigFile tries the extensions in this sequence, so within one directory
// a .json file is taken before a .yaml one. A type added here needs a branch in both
// unmarshalReader and marshalConfig, which otherwise handle it as an empty document.
const std::vector<std::string> kSupportedConfigTypes = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};
// addRemoteProvider accepts these names alone, compared exactly.
const std::vector<std::string> kRemoteProviderNames = {"etcd", "consul", "firestore"};

namespace {

bool IsSupported(const std::string& type) {
  return std::find(kSupportedConfigTypes.begin(), kSupportedConfigTypes.end(), type) !=
         kSupportedConfigTypes.end();
}

// Walks m down the first n parts of the path and leaves it at the map reached, creating levels as
// needed. A value in the way is replaced: with path {a, b, c}, n = 2 and {a: 1}, the layer becomes
// {a: {b: {}}} and m points to the map of b, ready for the caller to write c. With n = 0 m stays
// where it is.
void DeepSearch(Value::Map*& m, const std::vector<std::string>& path, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // For an absent key the lookup inserts a null Value, so the check below covers both a missing
    // level and a scalar one.
    Value& next = (*m)[path[i]];
    if (!next.IsMap()) next = Value::MakeMap();
    m = &next.AsMap();
  }
}

Value LayerText(const std::map<std::string, std::string>& m) {
  Value::Map out;
  for (const auto& [k, v] : m) out[k] = v;
  return Value(std::move(out));
}

}  // namespace

Ormel::Ormel() : fs_(fs::NewOsFs()), environment_(OsEnvironment()) {}

std::unique_ptr<Ormel> New() { return std::make_unique<Ormel>(); }

// Options run in the order given, so a later one can override an earlier one. An empty option is
// skipped.
std::unique_ptr<Ormel> NewWithOptions(const std::vector<Option>& options) {
  auto o = New();
  for (const auto& opt : options) {
    if (opt) opt(*o);
  }
  return o;
}

Option Ormel::KeyDelimiter(std::string delimiter) {
  return [delimiter = std::move(delimiter)](Ormel& o) { o.keyDelim_ = delimiter; };
}

// Replaces the lower-casing with an identity function. Keys already stored are not converted, so
// this belongs before the first value is set.
Option Ormel::KeyPreserveCase() {
  return
      [](Ormel& o) { o.keyNormalizeHook_ = [](std::string_view key) { return std::string(key); }; };
}

std::string Ormel::keyNormalize(std::string_view key) const {
  return keyNormalizeHook_ ? keyNormalizeHook_(key) : ToLower(key);
}

// The result has at least one part, which callers rely on when they use back() and size() - 1.
// Empty parts are kept: "a..b" gives {a, "", b} and an empty key gives {""}.
std::vector<std::string> Ormel::SplitPath(std::string_view key) const {
  std::vector<std::string> path;
  // An empty delimiter would match at every position without moving forward, and the loop below
  // would not end. The whole key is taken as one part instead.
  if (keyDelim_.empty()) {
    path.emplace_back(key);
    return path;
  }
  size_t start = 0;
  while (true) {
    size_t pos = key.find(keyDelim_, start);
    if (pos == std::string_view::npos) {
      path.emplace_back(key.substr(start));
      return path;
    }
    path.emplace_back(key.substr(start, pos - start));
    start = pos + keyDelim_.size();
  }
}

// Joins the first n parts again, or fewer if the path is shorter: {a, b, c} with n = 2 gives
// "a.b". It is used to name the parents of a key.
std::string Ormel::JoinPath(const std::vector<std::string>& path, size_t n) const {
  std::string out;
  for (size_t i = 0; i < n && i < path.size(); ++i) {
    if (i > 0) out += keyDelim_;
    out += path[i];
  }
  return out;
}

// Follows a chain of aliases to its end: with x standing for y and y for z, x gives z. The table
// holds normalised names, so callers normalise first where letter case matters.
std::string Ormel::realKey(std::string_view key) const {
  std::string k(key);
  // Registration refuses cycles; the bound only guards against a broken map.
  for (size_t i = 0; i <= aliases_.size(); ++i) {
    auto it = aliases_.find(k);
    if (it == aliases_.end()) break;
    k = it->second;
  }
  return k;
}

// Follows the path one map per part, without trying joined keys; n = 0 means the whole path. The
// pointer leads into m and lasts until that entry is changed. It may point to a null value, which
// is different from nullptr, so callers that need a real value test for null as well.
const Value* Ormel::searchMap(const Value::Map& m, const std::vector<std::string>& path,
                              size_t n) const {
  if (n == 0) n = path.size();
  const Value::Map* cur = &m;
  for (size_t i = 0; i < n; ++i) {
    auto it = cur->find(path[i]);
    if (it == cur->end()) return nullptr;
    if (i + 1 == n) return &it->second;
    if (!it->second.IsMap()) return nullptr;
    cur = &it->second.AsMap();
  }
  return nullptr;
}

// Finds values whose keys contain the delimiter themselves, such as the flat entries of an INI
// file. The longest joined key is tried first: for {log, level} that is "log.level", then "log"
// with level looked up inside it. "from" marks where the part of the path not yet used begins.
const Value* Ormel::searchMapWithPathPrefixes(const Value::Map& m,
                                              const std::vector<std::string>& path,
                                              size_t from) const {
  for (size_t i = path.size(); i > from; --i) {
    std::string prefix;
    for (size_t k = from; k < i; ++k) {
      if (k > from) prefix += keyDelim_;
      prefix += path[k];
    }
    auto it = m.find(keyNormalize(prefix));
    if (it == m.end()) continue;
    if (i == path.size()) return &it->second;
    if (it->second.IsMap()) {
      // A miss inside this map is not final; the loop goes on with a shorter prefix, which may
      // lead to the value by another route.
      if (const Value* v = searchMapWithPathPrefixes(it->second.AsMap(), path, i)) return v;
    }
  }
  return nullptr;
}

// Tells whether some parent of the path holds a plain value, which hides whatever lower layers
// have beneath it. For a.b.c and {a: 1} the answer is true. A missing or null parent hides
// nothing.
bool Ormel::isPathShadowedInDeepMap(const std::vector<std::string>& path,
                                    const Value::Map& m) const {
  for (size_t i = 1; i < path.size(); ++i) {
    const Value* parent = searchMap(m, path, i);
    if (parent == nullptr || parent->IsNull()) return false;
    if (!parent->IsMap()) return true;
  }
  return false;
}

// Flags hand over their values as text, and the type name decides the conversion. A text that is
// no integer gives 0 for the integer types, and types not named here stay strings.
Value Ormel::flagValue(const FlagValue& flag) const {
  const std::string type = flag.ValueType();
  const std::string text = flag.ValueString();
  if (type == "int" || type == "int8" || type == "int16" || type == "int32" || type == "int64") {
    return Value(ParseIntText(text).value_or(0));
  }
  if (type == "bool") return Value(ToBool(Value(text)));
  if (type == "stringSlice" || type == "intSlice") {
    // Lists are printed as "[a,b]": one bracket is taken off at either end and the rest is read as
    // a CSV record, so a quoted field may contain a comma.
    std::string_view s = text;
    if (s.starts_with('[')) s.remove_prefix(1);
    if (s.ends_with(']')) s.remove_suffix(1);
    auto fields = ReadCsvRecord(s);
    Value::List out;
    if (!fields) return Value(std::move(out));
    for (const auto& f : *fields) {
      if (type == "stringSlice") {
        out.emplace_back(f);
        continue;
      }
      auto i = ParseIntText(f);
      // One field that is no integer empties the whole list, so a caller does not get a list with
      // elements silently missing.
      if (!i) return Value::MakeList();
      out.emplace_back(*i);
    }
    return Value(std::move(out));
  }
  return Value(text);
}

// Expects a normalised key. Each map layer is asked for a value and then whether it shadows the
// path: with {a: 1} among the overrides and {a: {b: 2}} in the configuration, a.b yields nothing,
// because the override turned a into a plain value. Nulls count as absent and let the next layer
// answer. flagDefault says whether a flag nobody has changed may answer at the very end.
std::optional<Value> Ormel::find(const std::string& lcaseKey, bool flagDefault) const {
  std::vector<std::string> path = SplitPath(lcaseKey);
  // An alias stands for a whole key. A path that starts below one, such as x.b with x an alias, is
  // not found.
  if (path.size() > 1 && aliases_.contains(path[0])) return std::nullopt;

  const std::string key = realKey(lcaseKey);
  path = SplitPath(key);
  const bool nested = path.size() > 1;

  if (const Value* v = searchMap(override_, path); v && !v->IsNull()) return *v;
  if (nested && isPathShadowedInDeepMap(path, override_)) return std::nullopt;

  auto flag = pflags_.find(key);
  // A flag counts this high up only once it has been changed; its built-in default must not beat
  // the environment or the configuration.
  if (flag != pflags_.end() && flag->second->HasChanged()) return flagValue(*flag->second);

  // The automatic name is derived from the key on every lookup, so a prefix set later takes effect
  // at once. It goes before names bound explicitly.
  if (automaticEnvApplied_) {
    if (auto v = getEnv(mergeWithEnvPrefix(key))) return Value(std::move(*v));
    if (nested && isPathShadowedInAutoEnv(path)) return std::nullopt;
  }
  if (auto bound = env_.find(key); bound != env_.end()) {
    if (auto v = getEnv(bound->second)) return Value(std::move(*v));
  }

  // This layer alone is searched with joined keys, since it is where formats with flat keys end
  // up.
  if (const Value* v = searchMapWithPathPrefixes(config_, path, 0); v && !v->IsNull()) return *v;
  if (nested && isPathShadowedInDeepMap(path, config_)) return std::nullopt;

  if (const Value* v = searchMap(kvstore_, path); v && !v->IsNull()) return *v;
  if (nested && isPathShadowedInDeepMap(path, kvstore_)) return std::nullopt;

  if (const Value* v = searchMap(defaults_, path); v && !v->IsNull()) return *v;
  if (nested && isPathShadowedInDeepMap(path, defaults_)) return std::nullopt;

  // The default of an unchanged flag comes last, after the values of SetDefault.
  if (flagDefault && flag != pflags_.end()) return flagValue(*flag->second);
  return std::nullopt;
}

// An absent key and a null value both give a null Value. With typing by default switched on, the
// result takes the kind of the default: a default of 10 and an environment text "25" give the
// integer 25. Without a default, the found value's own kind is used.
Value Ormel::Get(std::string_view key) const {
  const std::string lcaseKey = keyNormalize(key);
  std::optional<Value> v = find(lcaseKey, true);
  if (!v) return Value();
  if (typeByDefValue_) {
    const Value* def = searchMap(defaults_, SplitPath(lcaseKey));
    const Value& typed = def != nullptr ? *def : *v;
    switch (typed.kind()) {
      case Value::Kind::kBool:
        return Value(ToBool(*v));
      case Value::Kind::kString:
        return Value(ToString(*v));
      case Value::Kind::kInt:
        return Value(ToInt64(*v));
      case Value::Kind::kFloat:
        return Value(ToFloat64(*v));
      // Lists, maps and nulls have no conversion here and are returned as found.
      default:
        break;
    }
  }
  return std::move(*v);
}

// Passes false so that a bound flag left at its default does not make the key look set.
bool Ormel::IsSet(std::string_view key) const { return find(keyNormalize(key), false).has_value(); }

// Asks for one whole key at the top level of the configuration layer. "s.k" matches a flat INI
// entry, while a document {s: {k: v}} answers for "s".
bool Ormel::InConfig(std::string_view key) const { return config_.contains(realKey(key)); }

// Stores a value where find will look for it. The alias is resolved after normalising, because the
// table holds normalised names; keys of maps inside the value are normalised too. Setting a.b when
// a holds a plain value replaces a with a map.
void Ormel::setInLayer(Value::Map& layer, std::string_view key, const Value& value) {
  std::string k = keyNormalize(key);
  Value v = toNormalizedValue(value);
  k = realKey(k);
  std::vector<std::string> path = SplitPath(k);
  Value::Map* m = &layer;
  DeepSearch(m, path, path.size() - 1);
  (*m)[keyNormalize(path.back())] = std::move(v);
}

void Ormel::Set(std::string_view key, const Value& value) { setInLayer(override_, key, value); }

void Ormel::SetDefault(std::string_view key, const Value& value) {
  setInLayer(defaults_, key, value);
}

// The first registration of an alias stands. Comparing with realKey catches longer circles: once a
// stands for b, registering b for a is refused, because a already resolves to b.
void Ormel::RegisterAlias(std::string_view aliasIn, std::string_view keyIn) {
  const std::string alias = keyNormalize(aliasIn);
  const std::string key = keyNormalize(keyIn);
  // A circular alias is refused; the warning about it is below what the
  // registry shows.
  if (alias == key || alias == realKey(key)) return;
  if (aliases_.contains(alias)) return;
  // Values stored under the alias move to the real key, since lookups go there from now on and
  // would not see them again. A value already under the real key in the same layer is overwritten.
  for (Value::Map* layer : {&config_, &kvstore_, &defaults_, &override_}) {
    auto it = layer->find(alias);
    if (it == layer->end()) continue;
    // The value has to be moved out before the erase, which ends the life of the entry.
    Value v = std::move(it->second);
    layer->erase(it);
    (*layer)[key] = std::move(v);
  }
  aliases_[alias] = key;
}

// Adds the full names of all plain values below m. A prefix that is already listed belongs to a
// plain value in a higher layer, so the subtree is skipped: {a: 1} above {a: {b: 2}} lists a and
// not a.b. An empty map contributes no name.
void Ormel::flattenAndMergeMap(std::map<std::string, bool>& shadow, const Value::Map& m,
                               const std::string& prefix) const {
  if (!prefix.empty() && shadow.contains(prefix)) return;
  const std::string lead = prefix.empty() ? "" : prefix + keyDelim_;
  for (const auto& [k, v] : m) {
    std::string full = lead + k;
    if (v.IsMap()) {
      flattenAndMergeMap(shadow, v.AsMap(), full);
    } else {
      shadow[keyNormalize(full)] = true;
    }
  }
}

// The same rule for names that come as flat lists: "a.b" is left out when "a" is already there.
void Ormel::mergeFlatMap(std::map<std::string, bool>& shadow,
                         const std::vector<std::string>& keys) const {
  for (const auto& k : keys) {
    std::vector<std::string> path = SplitPath(k);
    bool skip = false;
    for (size_t i = 1; i < path.size() && !skip; ++i) skip = shadow.contains(JoinPath(path, i));
    if (!skip) shadow[keyNormalize(k)] = true;
  }
}

// The layers are added from the highest precedence down, because a name can hide just those added
// after it. The map serves as a sorted set, so the result is in order and without duplicates.
// Variables found by automatic lookup are not listed unless their key is known from elsewhere, as
// they are derived from a key and not the other way round.
std::vector<std::string> Ormel::AllKeys() const {
  std::map<std::string, bool> shadow;
  std::vector<std::string> alias_keys;
  for (const auto& [a, k] : aliases_) alias_keys.push_back(a);
  mergeFlatMap(shadow, alias_keys);
  flattenAndMergeMap(shadow, override_, "");
  std::vector<std::string> flag_keys;
  for (const auto& [k, f] : pflags_) flag_keys.push_back(k);
  mergeFlatMap(shadow, flag_keys);
  std::vector<std::string> env_keys;
  for (const auto& [k, name] : env_) env_keys.push_back(k);
  mergeFlatMap(shadow, env_keys);
  flattenAndMergeMap(shadow, config_, "");
  flattenAndMergeMap(shadow, kvstore_, "");
  flattenAndMergeMap(shadow, defaults_, "");
  std::vector<std::string> out;
  out.reserve(shadow.size());
  for (const auto& [k, b] : shadow) out.push_back(k);
  return out;
}

// Looks every known key up again through Get, so the values follow precedence and typing, and
// nests them by the delimiter. A key whose value is null is left out, along with parents that hold
// nothing else.
Value::Map Ormel::AllSettings() const {
  Value::Map out;
  for (const auto& k : AllKeys()) {
    Value v = Get(k);
    if (v.IsNull()) continue;
    std::vector<std::string> path = SplitPath(k);
    Value::Map* m = &out;
    DeepSearch(m, path, path.size() - 1);
    (*m)[keyNormalize(path.back())] = std::move(v);
  }
  return out;
}

// The new instance holds the map as its configuration layer and starts with default options;
// overrides, environment bindings and aliases do not carry over. The map is taken from the first
// layer that has one and is not merged over the layers. A missing key or a plain value gives
// nullptr.
std::unique_ptr<Ormel> Ormel::Sub(std::string_view key) const {
  Value v = Get(key);
  if (!v.IsMap()) return nullptr;
  auto child = New();
  child->config_ = std::move(v.AsMap());
  return child;
}

// The layers are gathered into one text and written at once, which keeps the dump together among
// other output.
void Ormel::Debug() const {
  Value::Map flags;
  for (const auto& [k, f] : pflags_) flags[k] = f->ValueString();
  std::string out;
  out += "Aliases:\n" + LayerText(aliases_).String() + "\n";
  out += "Override:\n" + Value(override_).String() + "\n";
  out += "PFlags:\n" + Value(flags).String() + "\n";
  out += "Env:\n" + LayerText(env_).String() + "\n";
  out += "Key/Value Store:\n" + Value(kvstore_).String() + "\n";
  out += "Config:\n" + Value(config_).String() + "\n";
  out += "Defaults:\n" + Value(defaults_).String() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Builds a second map because the keys of a map cannot be changed in place. If two keys normalise
// to the same name, the one later in map order wins. Maps inside lists are left as they are.
void Ormel::normalizeMap(Value::Map& m) const {
  Value::Map out;
  for (auto& [k, v] : m) {
    if (v.IsMap()) normalizeMap(v.AsMap());
    out[keyNormalize(k)] = std::move(v);
  }
  m = std::move(out);
}

Value::Map Ormel::copyAndNormalizeMap(const Value::Map& m) const {
  Value::Map out;
  for (const auto& [k, v] : m) {
    out[keyNormalize(k)] = v.IsMap() ? Value(copyAndNormalizeMap(v.AsMap())) : v;
  }
  return out;
}

Value Ormel::toNormalizedValue(const Value& v) const {
  if (v.IsMap()) return Value(copyAndNormalizeMap(v.AsMap()));
  return v;
}

// --- configuration files ---

void Ormel::SetConfigFile(std::string_view path) {
  // An empty path changes nothing. A path set here spares getConfigFile the search.
  if (!path.empty()) configFile_ = path;
}

void Ormel::SetConfigName(std::string_view name) {
  if (name.empty()) return;
  configName_ = name;
  // The remembered path belongs to the old name; without clearing it the search for the new name
  // would not take place.
  configFile_.clear();
}

void Ormel::SetConfigType(std::string_view type) {
  if (!type.empty()) configType_ = type;
}

// Turns the entry into an absolute, cleaned path, so that the list does not depend on a later
// change of the working directory. A variable that is not set expands to nothing, which turns
// "$X/conf" into "/conf".
void Ormel::AddConfigPath(std::string_view in) {
  if (in.empty()) return;
  std::string dir(in);
  // "$HOME" is five characters long, so the rest starts at index 5 and keeps its slash.
  if (dir.starts_with("$HOME")) {
    dir = environment_->Lookup("HOME").value_or("") + dir.substr(5);
  }
  if (dir.starts_with("$")) {
    // "$NAME/rest" takes NAME from the environment; without a "/" the whole
    // text after "$" names the variable.
    size_t slash = dir.find('/');
    // The count leaves out the "$": in "$NAME/rest" the slash is at 5 and the name has 4
    // characters.
    std::string name = dir.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    dir = environment_->Lookup(name).value_or("") +
          (slash == std::string::npos ? std::string() : dir.substr(slash));
  }
  if (dir.starts_with("/")) {
    dir = fs::Clean(dir);
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      Error err = Error::Errno(errno, "getwd");
      LogError("Couldn't discover absolute path");
      LogError(err.text());
      dir.clear();
    } else {
      dir = fs::Clean(std::string(cwd) + "/" + dir);
    }
  }
  // The position in the list is the search priority, so adding a directory again keeps its first
  // place.
  if (std::find(configPaths_.begin(), configPaths_.end(), dir) == configPaths_.end()) {
    configPaths_.push_back(dir);
  }
}

// Directories come before extensions: any match in the first directory beats all those in the
// second. A directory that happens to have the right name is not accepted as a file.
Result<std::string> Ormel::findConfigFile() const {
  auto exists = [this](const std::string& p) {
    auto st = fs_->Stat(p);
    return st.has_value() && !st->IsDir();
  };
  for (const auto& dir : configPaths_) {
    for (const auto& ext : kSupportedConfigTypes) {
      std::string candidate = fs::Join(dir, configName_ + "." + ext);
      if (exists(candidate)) return candidate;
    }
    // A file without an extension does not tell its format, so the bare name is tried only when a
    // type has been set.
    if (!configType_.empty()) {
      std::string candidate = fs::Join(dir, configName_);
      if (exists(candidate)) return candidate;
    }
  }
  return std::unexpected(ConfigFileNotFoundError(configName_, configPaths_));
}

// The first hit is remembered, so later reads and writes keep to one file even if a better match
// appears. A failed search is not remembered and runs again on the next call.
Result<std::string> Ormel::getConfigFile() {
  if (!configFile_.empty()) return configFile_;
  auto found = findConfigFile();
  if (!found) return std::unexpected(found.error());
  configFile_ = *found;
  return configFile_;
}

// A type set explicitly beats the extension. The extension is looked for after the last slash, so
// "/etc/app.d/conf" has none and does not give "d/conf". A name ending in a dot counts as having
// none.
std::string Ormel::getConfigType() {
  if (!configType_.empty()) return configType_;
  auto file = getConfigFile();
  if (!file) return "";
  std::string_view f = *file;
  size_t slash = f.rfind('/');
  std::string_view base = slash == std::string_view::npos ? f : f.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= base.size()) return "";
  return std::string(base.substr(dot + 1));
}

// Adds the document's entries to a map that may already hold some. A top-level key in both is
// replaced as a whole, not merged; for properties the replacement is per value, since their parts
// are written into the map directly. Repeated keys are reported for YAML alone, and only when the
// caller passes a list.
Status Ormel::unmarshalReader(std::string_view content, Value::Map& into,
                              std::vector<yaml::RepeatedKey>* repeatedKeys) {
  const std::string type = ToLower(getConfigType());
  Result<Value::Map> m = Value::Map{};
  if (type == "yaml" || type == "yml") {
    yaml::ReadOptions options;
    if (repeatedKeys != nullptr) {
      options.repeated_keys = repeatedKeys;
      // MergeMaps matches keys by this same lower-casing.
      options.fold_key = [](std::string_view key) { return ToLower(key); };
    }
    m = yaml::ReadMap(content, options);
  } else if (type == "json") {
    m = ReadJson(content);
  } else if (type == "toml") {
    m = ReadToml(content);
  } else if (type == "hcl") {
    m = ReadHcl(content);
  } else if (type == "dotenv" || type == "env") {
    m = ReadDotenv(content);
  } else if (type == "ini") {
    m = ReadIni(content);
  } else if (type == "properties" || type == "props" || type == "prop") {
    auto doc = Properties::Load(content);
    if (!doc) return std::unexpected(ConfigParseError(doc.error()));
    // Property keys are always split at ".", whatever the delimiter.
    for (const auto& key : doc->Keys()) {
      std::vector<std::string> path;
      size_t start = 0;
      while (true) {
        size_t dot = key.find('.', start);
        path.push_back(key.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      // Each part but the last is a map within the document's own.
      if (path.size() > static_cast<size_t>(kMaxNesting)) {
        return std::unexpected(ConfigParseError(
            Errorf("properties: key %q: the document nests more than %d levels deep",
                   key.substr(0, 64) + "...", kMaxNesting)));
      }
      Value::Map* at = &into;
      DeepSearch(at, path, path.size() - 1);
      (*at)[keyNormalize(path.back())] = Value(doc->Get(key));
    }
    // Kept so that marshalConfig can write the same comments and key order again.
    properties_ = std::move(*doc);
  } else {
    // A type without a reader adds nothing and is no error here; ReadConfigFile turns such types
    // away before it reads.
    return OkStatus();
  }
  if (!m) return std::unexpected(ConfigParseError(m.error()));
  for (auto& [k, v] : *m) into[k] = std::move(v);
  // Runs over the whole target, because the parent parts of property keys have been stored just as
  // written.
  normalizeMap(into);
  return OkStatus();
}

// Parses into a separate document and leaves the configuration layer to the callers, who replace
// or merge it once everything has succeeded.
Result<Ormel::ConfigFileContent> Ormel::ReadConfigFile() {
  auto file = getConfigFile();
  if (!file) return std::unexpected(file.error());
  const std::string type = getConfigType();
  if (!IsSupported(type)) return std::unexpected(UnsupportedConfigError(type));
  // A configuration file is small; anything larger (a device such as
  // /dev/zero, a wrong file) is refused before it can exhaust memory.
  auto content = fs_->ReadFileAtMost(*file, kMaxConfigFileBytes);
  // The plain system error would not tell the user about the limit, so this case gets a message of
  // its own. The shift by 20 turns bytes into MiB.
  if (!content && content.error().errnum() == EFBIG) {
    return std::unexpected(Errorf("Config file %q is larger than %d MiB, the most it may hold",
                                  *file, kMaxConfigFileBytes >> 20));
  }
  if (!content) return std::unexpected(content.error());
  ConfigFileContent out{std::move(*content), {}, {}};
  if (auto s = unmarshalReader(out.bytes, out.document, &out.repeatedKeys); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

Status Ormel::ReadInConfig() {
  auto content = ReadConfigFile();
  if (!content) return std::unexpected(content.error());
  // Reached after a successful parse, so a broken file leaves the earlier settings in force, which
  // matters when a watch reloads it halfway through an edit.
  config_ = std::move(content->document);
  return OkStatus();
}

Status Ormel::MergeInConfig() {
  auto content = ReadConfigFile();
  if (!content) return std::unexpected(content.error());
  return MergeConfigMap(std::move(content->document));
}

// Clears the layer first: after a failure the old configuration is gone, unlike with ReadInConfig.
Status Ormel::ReadConfig(std::string_view content) {
  config_.clear();
  return unmarshalReader(content, config_);
}

// Parses into a map of its own, so a document that fails to read changes nothing in the
// configuration layer.
Status Ormel::MergeConfig(std::string_view content) {
  Value::Map m;
  if (auto s = unmarshalReader(content, m); !s) return s;
  return MergeConfigMap(std::move(m));
}

Status Ormel::MergeConfigMap(Value::Map map) {
  normalizeMap(map);
  MergeMaps(map, config_);
  return OkStatus();
}

// The extension decides the format and the set type is just the fallback, the reverse of
// getConfigType. Saving a YAML configuration to "x.json" therefore writes JSON. "force" allows an
// existing file to be replaced.
Status Ormel::writeConfig(const std::string& path, bool force) {
  std::string type;
  std::string_view base = path;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos && dot + 1 < base.size()) {
    type = base.substr(dot + 1);
  } else {
    type = configType_;
  }
  if (type.empty())
    return std::unexpected(Errorf("config type could not be determined for %s", path));
  if (!IsSupported(type)) return std::unexpected(UnsupportedConfigError(type));
  // The document is made before the file is opened, so that a writer's
  // failure never truncates an existing file.
  auto content = marshalConfig(type);
  if (!content) return std::unexpected(ConfigMarshalError(content.error()));
  return fs_->WriteFile(path, *content, configPermissions_, {.exclusive = !force, .sync = true});
}

// Nested formats are written from AllSettings; dotenv, properties and INI have flat names and go
// through AllKeys. All of them see the merged layers, so values from flags, environment and
// defaults are written too.
Result<std::string> Ormel::marshalConfig(const std::string& type) const {
  if (type == "yaml" || type == "yml") return yaml::Write(Value(AllSettings()));
  if (type == "json") return WriteJson(AllSettings());
  if (type == "toml") return WriteToml(AllSettings());
  if (type == "hcl") return WriteHcl(AllSettings());
  if (type == "dotenv" || type == "env") {
    std::vector<DotenvEntry> entries;
    for (const auto& key : AllKeys()) {
      std::string name = key;
      // A dot has no place in a usual variable name, so a.b is written as A_B; on reading it comes
      // back as the single key a_b.
      std::replace(name.begin(), name.end(), '.', '_');
      entries.push_back({ToUpper(name), Get(key).String()});
    }
    return WriteDotenv(entries);
  }
  if (type == "properties" || type == "props" || type == "prop") {
    // Starts from the document last loaded, or from an empty one, and sets the current values in
    // it; new keys go to the end.
    Properties doc = properties_.value_or(Properties());
    for (const auto& key : AllKeys()) doc.Set(key, GetString(key));
    return doc.Write();
  }
  if (type == "ini") {
    std::vector<IniEntry> entries;
    for (const auto& key : AllKeys()) entries.push_back({key, GetString(key)});
    return WriteIni(entries);
  }
  return std::string();
}

Status Ormel::WriteConfig() {
  auto file = getConfigFile();
  if (!file) return std::unexpected(file.error());
  return writeConfig(*file, true);
}

Status Ormel::SafeWriteConfig() {
  if (configPaths_.empty()) return std::unexpected(Error("missing configuration for 'configPath'"));
  return SafeWriteConfigAs(fs::Join(configPaths_[0], configName_ + "." + configType_));
}

Status Ormel::WriteConfigAs(std::string_view path) { return writeConfig(std::string(path), true); }

Status Ormel::SafeWriteConfigAs(std::string_view path) {
  const std::string p(path);
  // Gives the caller a precise error. The exclusive mode asked for below covers a file that
  // appears between this check and the write.
  if (fs_->Stat(p).has_value()) return std::unexpected(ConfigFileAlreadyExistsError(p));
  return writeConfig(p, false);
}

// Merges src into tgt, with src winning where the kinds agree. {a: {y: 2}} merged into {a: {x: 1}}
// gives {a: {x: 1, y: 2}}. Lists are replaced whole, and the target keeps its own spelling of a
// key.
void MergeMaps(const Value::Map& src, Value::Map& tgt) {
  for (const auto& [sk, sv] : src) {
    // Keys match without regard to letter case, whatever the instance's
    // normaliser; the first target key in map order wins.
    const std::string lower = ToLower(sk);
    auto match = tgt.end();
    // A search by key would miss other spellings, so the whole target is gone through for each
    // source key.
    for (auto it = tgt.begin(); it != tgt.end(); ++it) {
      if (ToLower(it->first) == lower) {
        match = it;
        break;
      }
    }
    if (match == tgt.end() || match->first.empty()) {
      tgt[sk] = sv;
      continue;
    }
    Value& tv = match->second;
    // A different kind is logged and skipped rather than stored, so a value that callers read as
    // an integer does not turn into a string or a float. The rest of the merge goes on.
    if (tv.kind() != sv.kind()) {
      LogError(Sprintf("svType != tvType; key=%s, st=%v, tt=%v", sk, sv.TypeName(), tv.TypeName()));
      continue;
    }
    if (tv.IsMap()) {
      MergeMaps(sv.AsMap(), tv.AsMap());
    } else {
      tv = sv;
    }
  }
}

// --- flags ---

Status Ormel::BindFlagValue(std::string_view key, std::shared_ptr<FlagValue> flag) {
  if (!flag) return std::unexpected(Errorf("flag for %q is nil", key));
  // The flag object itself is kept, not its present text, so a value it is given later is seen by
  // the next lookup. Binding the same key again replaces the earlier flag.
  pflags_[keyNormalize(key)] = std::move(flag);
  return OkStatus();
}

Status Ormel::BindFlagValues(const FlagValueSet& flags) {
  flags.VisitAll([this](std::shared_ptr<FlagValue> f) {
    if (f) (void)BindFlagValue(f->Name(), f);
  });
  return OkStatus();
}

// --- environment ---

std::string Ormel::mergeWithEnvPrefix(std::string_view key) const {
  if (!envPrefix_.empty()) return ToUpper(envPrefix_ + "_" + std::string(key));
  return ToUpper(key);
}

// An empty variable counts as not set unless empty ones were allowed, so that the next layer can
// answer.
std::optional<std::string> Ormel::getEnv(const std::string& in) const {
  const std::string name = envKeyReplacer_ ? envKeyReplacer_->Replace(in) : in;
  std::optional<std::string> v = environment_->Lookup(name);
  if (!v || (v->empty() && !allowEmptyEnv_)) return std::nullopt;
  return v;
}

// The environment's form of shadowing: if A is set, a is a plain value and a.b is not looked for
// in lower layers.
bool Ormel::isPathShadowedInAutoEnv(const std::vector<std::string>& path) const {
  for (size_t i = 1; i < path.size(); ++i) {
    if (getEnv(mergeWithEnvPrefix(JoinPath(path, i)))) return true;
  }
  return false;
}

Status Ormel::BindEnv() { return std::unexpected(Error("missing key to bind to")); }

Status Ormel::BindEnv(std::string_view key) {
  std::string k = keyNormalize(key);
  // The prefix is applied now, so one set afterwards does not change this binding.
  env_[k] = mergeWithEnvPrefix(k);
  return OkStatus();
}

Status Ormel::BindEnv(std::string_view key, std::string_view name) {
  // A name given explicitly is stored as it is, with neither prefix nor upper-casing.
  env_[keyNormalize(key)] = std::string(name);
  return OkStatus();
}

void Ormel::SetEnvPrefix(std::string_view prefix) {
  if (!prefix.empty()) envPrefix_ = prefix;
}

// --- watching ---

void Ormel::WatchConfig() {
  auto watcher = ConfigWatcher::New();
  if (!watcher) {
    LogStderr(watcher.error().text());
    // Failing to create a watcher at all ends the process; the failures further down are logged
    // and leave the instance running without a watch.
    std::exit(1);
  }
  auto file = getConfigFile();
  if (!file) {
    LogStderr(Sprintf("error: %v", file.error()));
    return;
  }
  const std::string path = fs::Clean(*file);
  // One watch per instance: the earlier one ends before the new one starts,
  // so no change is reported twice.
  tasks_.StopWatcher();
  auto started = (*watcher)->Start(path, [this](const FileEvent& ev) {
    // If reading fails, the old settings stay and the change callback is still called, so a
    // listener must not take the call as proof of new values.
    if (auto s = ReadInConfig(); !s) LogStderr(Sprintf("error reading config file: %v", s.error()));
    if (onConfigChange_) onConfigChange_(ev);
  });
  if (!started) {
    LogStderr(Sprintf("watcher error: %v", started.error()));
    return;
  }
  // Handing the watcher over keeps it alive beyond this function. It happens after a successful
  // start, so a failed one is released on return.
  tasks_.SetWatcher(std::move(*watcher));
}

// --- remote sources ---

Status Ormel::addRemoteProvider(std::string_view provider, std::string_view endpoint,
                                std::string_view path, std::string_view secretkeyring) {
  if (std::find(kRemoteProviderNames.begin(), kRemoteProviderNames.end(), provider) ==
      kRemoteProviderNames.end()) {
    return std::unexpected(UnsupportedRemoteProviderError(provider));
  }
  // A missing endpoint is accepted without an error, but nothing is added.
  if (provider.empty() || endpoint.empty()) return OkStatus();
  DefaultRemoteProvider rp{std::string(provider), std::string(endpoint), std::string(path),
                           std::string(secretkeyring)};
  // The same source with equal fields is kept once, so it is not asked twice. The cast passes over
  // providers of other types.
  for (const auto& known : remoteProviders_) {
    const auto* d = dynamic_cast<const DefaultRemoteProvider*>(known.get());
    if (d != nullptr && *d == rp) return OkStatus();
  }
  remoteProviders_.push_back(std::make_shared<DefaultRemoteProvider>(std::move(rp)));
  return OkStatus();
}

Status Ormel::AddRemoteProvider(std::string_view provider, std::string_view endpoint,
                                std::string_view path) {
  return addRemoteProvider(provider, endpoint, path, "");
}

Status Ormel::AddSecureRemoteProvider(std::string_view provider, std::string_view endpoint,
                                      std::string_view path, std::string_view secretkeyring) {
  return addRemoteProvider(provider, endpoint, path, secretkeyring);
}

namespace {

constexpr std::string_view kNoRemoteClient =
    "Enable the remote features by installing a remote configuration client";

}  // namespace

// Asks the sources in the order they were added and stops at the first whose document can be
// parsed; one that fails to answer or to parse is skipped. Without any source the result is the
// same error as when all fail.
Status Ormel::getKeyValueConfig(bool watch) {
  auto client = GetRemoteConfigClient();
  if (!client) return std::unexpected(RemoteConfigError(kNoRemoteClient));
  for (const auto& rp : remoteProviders_) {
    auto doc = watch ? client->Watch(*rp) : client->Get(*rp);
    if (!doc) continue;
    // Parsing works on a copy, so a document that fails halfway leaves the store as it was. As the
    // copy starts from the present contents, top-level keys absent from the new document stay.
    Value::Map kv = kvstore_;
    if (!unmarshalReader(*doc, kv)) continue;
    kvstore_ = std::move(kv);
    return OkStatus();
  }
  return std::unexpected(RemoteConfigError("No Files Found"));
}

Status Ormel::ReadRemoteConfig() { return getKeyValueConfig(false); }

Status Ormel::WatchRemoteConfig() { return getKeyValueConfig(true); }

Status Ormel::WatchRemoteConfigOnChannel() {
  auto client = GetRemoteConfigClient();
  if (!client) return std::unexpected(RemoteConfigError(kNoRemoteClient));
  if (remoteProviders_.empty()) return std::unexpected(RemoteConfigError("No Files Found"));
  // Just the first source is watched this way. A response that carries an error or cannot be
  // parsed is dropped, and the last good values stay.
  auto stop = client->WatchChannel(*remoteProviders_[0], [this](const RemoteResponse& r) {
    if (r.Err) return;
    Value::Map kv = kvstore_;
    if (unmarshalReader(r.Value, kv)) kvstore_ = std::move(kv);
  });
  // The channel cannot be opened: the source counts as not answering.
  if (!stop) return std::unexpected(RemoteConfigError("No Files Found"));
  // The handle that ends the channel is kept with the instance's other background work, since the
  // callback uses this instance.
  tasks_.AddRemoteStop(std::move(*stop));
  return OkStatus();
}

}  // namespace nuvra::ormel
