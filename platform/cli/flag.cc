/*
 * Turns command-line text into typed flag values and gives them back as typed values, as text and
 * as help lines. A FlagSet creates and owns the flags, and Flag::Set converts text through the
 * strconv helpers. Readers use a FlagView, a name-sorted list of pointers to the same flags, so a
 * value set later shows through a view taken earlier. One text form serves the current value, the
 * default and the check for a zero default.
 */
#include "platform/cli/flag.h"

#include <algorithm>

#include "base/format.h"
#include "base/must.h"
#include "platform/cli/strconv.h"

namespace nuvra::cli {
namespace {

// Each type in Flag::Value needs an overload here. A list becomes a CSV record in brackets: {"a",
// "c,d"} gives [a,"c,d"] and an empty list gives [].
std::string valueText(const Flag::Value& v) {
  struct {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint32_t u) const { return std::to_string(u); }
    std::string operator()(const std::vector<std::string>& l) const {
      return "[" + WriteCsvRecord(l) + "]";
    }
  } visitor;
  return std::visit(visitor, v);
}

std::string_view typeName(FlagType t) {
  switch (t) {
    case FlagType::kBool:
      return "bool";
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    case FlagType::kUint32:
      return "uint32";
    case FlagType::kStringSlice:
      return "stringSlice";
  }
  return "";
}

// The word that stands for the value in a help line.
std::string_view valueWord(FlagType t) {
  switch (t) {
    case FlagType::kBool:
      return "";
    case FlagType::kStringSlice:
      return "strings";
    default:
      return typeName(t);
  }
}

// Compares text made by valueText, so these constants must match its output for false, 0 and an
// empty list. FlagUsages shows a default only when this returns false.
bool defaultIsZero(const Flag& f) {
  switch (f.Type()) {
    case FlagType::kBool:
      return f.DefValue() == "false";
    case FlagType::kString:
      return f.DefValue().empty();
    case FlagType::kInt:
    case FlagType::kUint32:
      return f.DefValue() == "0";
    case FlagType::kStringSlice:
      return f.DefValue() == "[]";
  }
  return false;
}

}  // namespace

// The type is the index of the alternative held by def, so FlagType must keep the order of the
// types in Flag::Value: a uint32_t default has index 3, which is kUint32. Members are initialized
// in declaration order, so type_ must stay declared before value_, which moves from def, and
// def_value_ after value_, whose text it takes.
Flag::Flag(std::string name, std::string shorthand, std::string usage, Value def)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      type_(static_cast<FlagType>(def.index())),
      value_(std::move(def)),
      def_value_(valueText(value_)) {}

std::string_view Flag::TypeName() const { return typeName(type_); }

std::string Flag::ValueString() const { return valueText(value_); }

bool Flag::BoolValue() const {
  // Checking first names the flag in the failure, where std::get alone would throw a bare
  // exception. The other accessors do the same.
  if (type_ != FlagType::kBool) MustFail("flag " + name_ + " is not a bool flag");
  return std::get<bool>(value_);
}
const std::string& Flag::StringValue() const {
  if (type_ != FlagType::kString) MustFail("flag " + name_ + " is not a string flag");
  return std::get<std::string>(value_);
}
int64_t Flag::IntValue() const {
  if (type_ != FlagType::kInt) MustFail("flag " + name_ + " is not an int flag");
  return std::get<int64_t>(value_);
}
uint32_t Flag::Uint32Value() const {
  if (type_ != FlagType::kUint32) MustFail("flag " + name_ + " is not a uint32 flag");
  return std::get<uint32_t>(value_);
}
const std::vector<std::string>& Flag::StringSliceValue() const {
  if (type_ != FlagType::kStringSlice) MustFail("flag " + name_ + " is not a stringSlice flag");
  return std::get<std::vector<std::string>>(value_);
}

// Each case stores a value only after its conversion succeeded, so bad text leaves both the value
// and changed_ as they were.
Status Flag::Set(std::string_view text) {
  std::optional<Error> failure;
  switch (type_) {
    case FlagType::kBool:
      if (auto b = ParseBool(text))
        value_ = *b;
      else
        failure = b.error();
      break;
    case FlagType::kString:
      value_ = std::string(text);
      break;
    case FlagType::kInt:
      if (auto i = ParseInt(text, 64))
        value_ = *i;
      else
        failure = i.error();
      break;
    case FlagType::kUint32:
      // The 32-bit limit makes 4294967296 a range error, so the cast can't drop bits.
      if (auto u = ParseUint(text, 32))
        value_ = static_cast<uint32_t>(*u);
      else
        failure = u.error();
      break;
    case FlagType::kStringSlice:
      if (auto l = ReadCsvRecord(text)) {
        auto& list = std::get<std::vector<std::string>>(value_);
        // changed_ is still false on the first successful use, which drops the default. With
        // default {x}, "a,b" gives {a,b} and then "c" gives {a,b,c}. Empty text has no fields, so
        // as a first use it leaves an empty list.
        if (!changed_) list.clear();
        list.insert(list.end(), l->begin(), l->end());
      } else {
        failure = l.error();
      }
      break;
  }
  if (failure) {
    std::string shown = shorthand_.empty() ? "--" + name_ : "-" + shorthand_ + ", --" + name_;
    return std::unexpected(Error(
        "invalid argument " + Quote(text) + " for " + Quote(shown) + " flag: " + failure->text(),
        ErrorKind::kInvalid));
  }
  // Must come after the switch, because the list case reads the old value.
  changed_ = true;
  return {};
}

// Takes usage before def, the reverse of the public methods. The duplicate check covers the names
// in this set only.
Flag& FlagSet::add(std::string name, std::string shorthand, std::string usage, Flag::Value def) {
  if (Lookup(name) != nullptr) MustFail("flag redefined: " + name);
  if (shorthand.size() > 1)
    MustFail("flag " + name + " has a shorthand of more than one letter: " + shorthand);
  // Each flag is its own heap object, so references returned earlier stay valid when the vector
  // grows.
  flags_.push_back(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage),
                                          std::move(def)));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage) {
  return add(std::move(name), std::move(shorthand), std::move(usage), def);
}
Flag& FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage) {
  return add(std::move(name), std::move(shorthand), std::move(usage), std::move(def));
}
// The parameter's exact type selects the variant alternative and with it the flag type: int64_t
// gives kInt here, uint32_t gives kUint32 below.
Flag& FlagSet::Int(std::string name, std::string shorthand, int64_t def, std::string usage) {
  return add(std::move(name), std::move(shorthand), std::move(usage), def);
}
Flag& FlagSet::Uint32(std::string name, std::string shorthand, uint32_t def, std::string usage) {
  return add(std::move(name), std::move(shorthand), std::move(usage), def);
}
Flag& FlagSet::StringSlice(std::string name, std::string shorthand, std::vector<std::string> def,
                           std::string usage) {
  return add(std::move(name), std::move(shorthand), std::move(usage), std::move(def));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->Name() == name) return f.get();
  return nullptr;
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

FlagView FlagSet::View() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return FlagView(std::move(out));
}

// The stable sort keeps flags of equal name in the order passed in. Lookup returns the first
// match, so that order decides which one is found.
FlagView::FlagView(std::vector<const Flag*> flags) : flags_(std::move(flags)) {
  std::stable_sort(flags_.begin(), flags_.end(),
                   [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
}

const Flag* FlagView::Lookup(std::string_view name) const {
  for (const Flag* f : flags_)
    if (f->Name() == name) return f;
  return nullptr;
}

const Flag* FlagView::ShorthandLookup(std::string_view shorthand) const {
  // Flags without a shorthand store an empty string, so an empty search would otherwise match the
  // first of them.
  if (shorthand.empty()) return nullptr;
  for (const Flag* f : flags_)
    if (f->Shorthand() == shorthand) return f;
  return nullptr;
}

void FlagView::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const Flag* f : flags_) fn(*f);
}

bool FlagView::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->Changed();
}

// Checks existence and type before a getter calls the accessor, so misuse through a view returns
// an error instead of ending the process.
Result<const Flag*> FlagView::typed(std::string_view name, FlagType type) const {
  const Flag* f = Lookup(name);
  if (f == nullptr)
    return std::unexpected(
        Error("flag accessed but not defined: " + std::string(name), ErrorKind::kNotExist));
  if (f->Type() != type)
    return std::unexpected(Error("trying to get " + std::string(typeName(type)) +
                                     " value of flag of type " + std::string(f->TypeName()),
                                 ErrorKind::kInvalid));
  return f;
}

Result<bool> FlagView::GetBool(std::string_view name) const {
  auto f = typed(name, FlagType::kBool);
  if (!f) return std::unexpected(f.error());
  return (*f)->BoolValue();
}
Result<std::string> FlagView::GetString(std::string_view name) const {
  auto f = typed(name, FlagType::kString);
  if (!f) return std::unexpected(f.error());
  return (*f)->StringValue();
}
Result<int64_t> FlagView::GetInt(std::string_view name) const {
  auto f = typed(name, FlagType::kInt);
  if (!f) return std::unexpected(f.error());
  return (*f)->IntValue();
}
Result<uint32_t> FlagView::GetUint32(std::string_view name) const {
  auto f = typed(name, FlagType::kUint32);
  if (!f) return std::unexpected(f.error());
  return (*f)->Uint32Value();
}
Result<std::vector<std::string>> FlagView::GetStringSlice(std::string_view name) const {
  auto f = typed(name, FlagType::kStringSlice);
  if (!f) return std::unexpected(f.error());
  return (*f)->StringSliceValue();
}

// Needs two passes: the text column is known only after every head has been built and measured.
std::string FlagView::FlagUsages() const {
  struct Line {
    std::string head, text;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : flags_) {
    Line line;
    // Both forms put eight characters before the name, so names line up with or without a
    // shorthand.
    line.head = f->Shorthand().empty() ? "      --" + f->Name()
                                       : "  -" + f->Shorthand() + ", --" + f->Name();
    if (auto word = valueWord(f->Type()); !word.empty()) line.head += " " + std::string(word);
    width = std::max(width, line.head.size());
    line.text = f->Usage();
    if (!defaultIsZero(*f)) {
      // The default follows the whole usage text, so a usage of several lines shows it on the last
      // one.
      line.text += f->Type() == FlagType::kString ? " (default " + Quote(f->DefValue()) + ")"
                                                  : " (default " + f->DefValue() + ")";
    }
    lines.push_back(std::move(line));
  }
  // Texts start three columns right of the longest head; their continuation
  // lines start in the same column.
  const std::string indent(width + 3, ' ');
  std::string out;
  for (const Line& line : lines) {
    // With a longest head of 29 characters texts start at offset 32, and a head of 15 gets 17
    // spaces.
    out += line.head + std::string(width + 3 - line.head.size(), ' ');
    for (char c : line.text) {
      out.push_back(c);
      if (c == '\n') out += indent;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace nuvra::cli
