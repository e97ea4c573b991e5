/*
 * Runs a tree of commands. Execute first lets prepare add the help flags and help commands, then
 * find follows the words down to one command, parseFlags sets the flags that command knows, and
 * its action gets the arguments left over. Finding comes before parsing because the command
 * reached decides which flags exist. Values are stored in the Flag objects, so the views handed
 * out afterwards show what parsing set. Help and errors are written to the root's streams,
 * whichever command they concern.
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "base/format.h"
#include "base/must.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace nuvra::cli {
namespace {

// Narrowest name column in the list of commands; a longer name widens it for every row.
constexpr size_t kMinNamePadding = 11;

// The range from '\t' to '\r' also takes in newline, vertical tab and form feed. The result points
// into s and must not outlive it.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
    s.remove_suffix(1);
  return s;
}

// Edit distance between two words, letter case ignored.
size_t distance(std::string_view a, std::string_view b) {
  // prev[j] is the cost of turning the first i-1 letters of s into the first j letters of t; two
  // rows are enough. Swapped neighbours count as two edits, so "versoin" is 2 away from "version".
  std::string s = AsciiLower(a), t = AsciiLower(b);
  std::vector<size_t> prev(t.size() + 1), cur(t.size() + 1);
  for (size_t j = 0; j <= t.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= s.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= t.size(); ++j) {
      cur[j] =
          s[i - 1] == t[j - 1] ? prev[j - 1] : 1 + std::min({prev[j], cur[j - 1], prev[j - 1]});
    }
    // The finished row moves to prev, which is why the result is read there, also when s is empty
    // and the loop does not run.
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

// A shorthand letter in single quotes, as error messages show it.
std::string quoteLetter(char c) {
  std::string out = "'";
  auto u = static_cast<unsigned char>(c);
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += c;
  } else if (u >= 0x20 && u < 0x7f) {
    out += c;
  } else if (u >= 0xa0) {
    // A byte from 0xa0 up is appended as the code point of that number. Control bytes and 0x7f to
    // 0x9f fall to the hex form below, so 7 shows as \x07.
    AppendRune(out, u);
  } else {
    out += Sprintf("\\x%02x", static_cast<unsigned>(u));
  }
  return out + "'";
}

// A list of words in back quotes ("[`etcd` `foo`]"), or in double quotes
// for a word that cannot be back-quoted.
std::string quoteTopic(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += " ";
    const std::string& w = words[i];
    bool plain = true;
    for (size_t p = 0; p < w.size() && plain;) {
      size_t width = 0;
      char32_t r = DecodeRune(w, p, &width);
      // kRuneError with width 1 means a byte that did not decode; a real U+FFFD in the text is
      // wider and may stay in back quotes.
      plain = r != '`' && r != 0x7f && (r >= 0x20 || r == '\t') && !(r == kRuneError && width == 1);
    }
    out += plain ? "`" + w + "`" : Quote(w);
  }
  return out + "]";
}

// A null flag counts as taking a value, so a failed Lookup can be passed in directly.
bool noValue(const Flag* f) { return f != nullptr && f->TakesNoValue(); }

// The position of the first word that is neither a flag nor a flag's value,
// before any "--". Unknown flags are taken to have a value.
std::optional<size_t> firstWord(const std::vector<std::string>& args, const FlagView& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s == "--") return std::nullopt;
    // Without '=' the next argument is this flag's value and is stepped over: in "--config setup"
    // the word "setup" names no command.
    if (s.starts_with("--") && s.find('=') == s.npos && !noValue(flags.Lookup(s.substr(2)))) {
      ++i;
      continue;
    }
    // Only a dash with one letter is handled here; "-fx" has its value attached, so nothing after
    // it is skipped.
    if (s.size() == 2 && s[0] == '-' && s[1] != '=' &&
        !noValue(flags.ShorthandLookup(s.substr(1)))) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') return i;
  }
  return std::nullopt;
}

Flag* byName(const std::vector<Flag*>& flags, std::string_view name) {
  for (Flag* f : flags)
    if (f->Name() == name) return f;
  return nullptr;
}

// A flag without a shorthand has an empty one, hence the length check before the index.
Flag* byShorthand(const std::vector<Flag*>& flags, char c) {
  for (Flag* f : flags)
    if (f->Shorthand().size() == 1 && f->Shorthand()[0] == c) return f;
  return nullptr;
}

// Gives kInvalid to the failures worded in find and parseFlags; errors from Flag::Set are passed
// on as they are.
Error parseError(std::string text) { return Error(std::move(text), ErrorKind::kInvalid); }

// Sets the flags the arguments give and returns the positional arguments.
// Flags and positional arguments may be mixed; "--" ends the flags.
Result<std::vector<std::string>> parseFlags(const std::vector<Flag*>& flags,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty argument and a lone "-" are positional, not flags.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // What follows "--" is copied unread, so a later "--print-value-only" stays an argument.
        positional.insert(positional.end(), args.begin() + i + 1, args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      // name has at least one character, since the bare "--" was dealt with above.
      if (name[0] == '-' || name[0] == '=')
        return std::unexpected(parseError("bad flag syntax: " + s));
      size_t eq = name.find('=');
      // Without '=' eq is npos, and substr then gives the whole name.
      Flag* f = byName(flags, name.substr(0, eq));
      if (f == nullptr)
        return std::unexpected(parseError("unknown flag: --" + std::string(name.substr(0, eq))));
      std::string value;
      // '=' is looked at first, so a flag that needs no value can still be given one
      // ("--upgrade=false"), and "--file=" sets an empty value without taking the next argument.
      if (eq != name.npos) {
        value = name.substr(eq + 1);
      } else if (f->TakesNoValue()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // Taken whatever it looks like, so "--ordinal -2" sets -2.
        value = args[++i];
      } else {
        return std::unexpected(parseError("flag needs an argument: " + s));
      }
      // Flags are set as they are met; when a later one fails, the earlier ones keep their new
      // values.
      if (auto st = f->Set(value); !st) return std::unexpected(st.error());
      continue;
    }
    // One or more one-letter flags: "-v", "-vf file", "-ffile", "-f=file".
    std::string_view shorts = std::string_view(s).substr(1);
    // With "-vf" and "x": v needs no value, gets "true" and is dropped; f is then the last letter
    // and takes "x" from the next argument. Any letter that takes a value ends the group.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = byShorthand(flags, c);
      if (f == nullptr)
        return std::unexpected(parseError("unknown shorthand flag: " + quoteLetter(c) + " in -" +
                                          std::string(shorts)));
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts = {};
      } else if (f->TakesNoValue()) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        return std::unexpected(parseError("flag needs an argument: " + quoteLetter(c) + " in -" +
                                          std::string(shorts)));
      }
      if (auto st = f->Set(value); !st) return std::unexpected(st.error());
    }
  }
  return positional;
}

// Copies the pointers to make them const; the flags themselves are shared, not copied.
FlagView view(const std::vector<Flag*>& flags) {
  return FlagView(std::vector<const Flag*>(flags.begin(), flags.end()));
}

}  // namespace

// The outcome of find. cmd is the deepest command reached, also when error is set, so that the
// message can point to its help. args is the line without the command words, its flags still in
// it.
struct Command::Found {
  Command* cmd = nullptr;
  std::vector<std::string> args;
  std::optional<Error> error;
};

Command::Command(std::string use, std::string shortText, std::string longText, Action action)
    : use_(std::move(use)),
      short_(std::move(shortText)),
      long_(std::move(longText)),
      action_(std::move(action)) {}

// Without a blank find gives npos, and the whole use line is the name.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

// child must not be null. The returned reference stays valid when more children are added, because
// the vector holds pointers and not the commands themselves.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::Root() { return parent_ != nullptr ? parent_->Root() : *this; }

// Sorts a list of its own; children_ keeps the order of adding.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// The match is exact, letter case included; of two children with one name the first added wins.
Command* Command::child(std::string_view name) const {
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

// Goes from the nearest flags outward and skips names already taken, which is how a nearer flag
// hides an ancestor's. Of the ancestors only the persistent flags are collected. parseFlags sets
// values through these pointers.
std::vector<Flag*> Command::allFlags() {
  std::vector<Flag*> out = local_.All();
  auto addMissing = [&out](const FlagSet& set) {
    for (Flag* f : set.All())
      if (byName(out, f->Name()) == nullptr) out.push_back(f);
  };
  addMissing(persistent_);
  for (Command* p = parent_; p != nullptr; p = p->parent_) addMissing(p->persistent_);
  return out;
}

// The cast is needed only to call allFlags, which collects pointers and changes nothing in the
// command.
FlagView Command::AllFlags() const { return view(const_cast<Command*>(this)->allFlags()); }

FlagView Command::LocalFlags() const {
  std::vector<Flag*> out = local_.All();
  for (Flag* f : persistent_.All())
    if (byName(out, f->Name()) == nullptr) out.push_back(f);
  return view(out);
}

// Leaves out names the command has itself, so the usage text does not list a hidden flag under
// "Global Flags".
FlagView Command::InheritedFlags() const {
  FlagView local = LocalFlags();
  std::vector<Flag*> out;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_.All())
      if (local.Lookup(f->Name()) == nullptr && byName(out, f->Name()) == nullptr) out.push_back(f);
  }
  return view(out);
}

std::ostream& Command::Out() {
  Command& root = Root();
  return root.out_ != nullptr ? *root.out_ : std::cout;
}

std::ostream& Command::Err() {
  Command& root = Root();
  return root.err_ != nullptr ? *root.err_ : std::cerr;
}

// Help commands do not count, so one added by prepare does not by itself make its parent
// available. A group without an action counts as soon as something below it does.
bool Command::isAvailable() const {
  return !hidden_ && !is_help_ && (Runnable() || hasAvailableSubCommands());
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->isAvailable(); });
}

// Shows the help flag and help command only after prepare has added them, which Execute does
// first.
std::string Command::UsageString() {
  std::string s = "Usage:";
  if (Runnable()) {
    // Uses use_ and not the name, so that hints such as "[command]" in "help [command]" are kept.
    std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
    if (!AllFlags().empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
    s += "\n  " + line;
  }
  const bool subs = hasAvailableSubCommands();
  if (subs) {
    s += "\n  " + CommandPath() + " [command]";
    size_t padding = kMinNamePadding;
    // Takes hidden children into account too, so padding - name.size() below cannot wrap around.
    // "etcd" gets 11 - 4 = 7 blanks and the fixed one.
    for (const auto& c : children_) padding = std::max(padding, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (Command* c : Commands()) {
      // isAvailable turns down every help command, so one that is not hidden is let in here.
      if (!c->isAvailable() && !(c->is_help_ && !c->hidden_)) continue;
      std::string name = c->Name();
      s += "\n  " + name + std::string(padding - name.size(), ' ') + " " + c->Short();
    }
  }
  if (FlagView local = LocalFlags(); !local.empty())
    s += "\n\nFlags:\n" + std::string(trimRight(local.FlagUsages()));
  if (FlagView inherited = InheritedFlags(); !inherited.empty())
    s += "\n\nGlobal Flags:\n" + std::string(trimRight(inherited.FlagUsages()));
  if (subs)
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpString() {
  std::string s;
  // Trimming the end leaves exactly one blank line before the usage, however the text was written.
  std::string_view desc = trimRight(long_.empty() ? short_ : long_);
  if (!desc.empty()) s = std::string(desc) + "\n\n";
  if (Runnable() || HasSubCommands()) s += UsageString();
  return s;
}

std::string Command::suggestionsFor(std::string_view word) const {
  std::string out;
  for (Command* c : Commands()) {
    if (!c->isAvailable()) continue;
    std::string name = c->Name();
    // The prefix test finds what the distance misses: "se" is 3 edits from "setup" but starts it.
    // Help commands are not suggested, as isAvailable excludes them.
    if (distance(word, name) <= 2 || AsciiLower(name).starts_with(AsciiLower(word)))
      out += "\t" + name + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// Runs at every Execute, so each addition first checks whether it is already there.
void Command::prepare(bool isRoot) {
  if (local_.Lookup("help") == nullptr && persistent_.Lookup("help") == nullptr) {
    // "-h" is given to help only when no flag known here, inherited ones included, has that
    // letter.
    const bool h_free = AllFlags().ShorthandLookup("h") == nullptr;
    local_.Bool("help", h_free ? "h" : "", false, "help for " + Name());
  }
  if (HasSubCommands() && child("help") == nullptr) {
    // The action keeps this, which outlives it because this command owns the help command. Topics
    // are therefore looked up from here: "etcd help ctl" searches below etcd.
    auto help = std::make_unique<Command>(
        "help [command]", "Help about any command",
        "Help provides help for any command in the application.\nSimply type " + CommandPath() +
            " help [path to command] for full details.",
        [this](Command&, const std::vector<std::string>& args) { helpAction(args); });
    help->is_help_ = true;
    // Only the root lists its help command; below it "help" still works.
    help->hidden_ = !isRoot;
    // Added before the loop at the end, so the help command is prepared like the other children.
    AddCommand(std::move(help));
  }
  // The list has each name once, so a shared letter means two different flags, of which
  // byShorthand would find only the first. A hidden ancestor's flag is not in the list, so its
  // letter may be used again.
  std::vector<Flag*> flags = allFlags();
  for (size_t i = 0; i < flags.size(); ++i) {
    for (size_t j = i + 1; j < flags.size(); ++j) {
      if (!flags[i]->Shorthand().empty() && flags[i]->Shorthand() == flags[j]->Shorthand())
        MustFail("unable to redefine " + Quote(flags[j]->Shorthand()) + " shorthand in " +
                 Quote(CommandPath()) + " flagset: it's already used for " +
                 Quote(flags[i]->Name()) + " flag");
    }
  }
  for (const auto& c : children_) c->prepare(false);
}

Command::Found Command::find(std::vector<std::string> args) {
  Command* c = this;
  while (true) {
    // Read anew at each level, since a sub-command can know flags its parent does not.
    std::optional<size_t> at = firstWord(args, c->AllFlags());
    if (!at) break;
    Command* next = c->child(args[*at]);
    if (next == nullptr) {
      // A word where a sub-command is expected must name one: a misspelt
      // command must never run its parent's action instead.
      if (c->HasSubCommands()) {
        // Built before the return moves args, because the message quotes a word of it.
        Error err = parseError("unknown command " + Quote(args[*at]) + " for " +
                               Quote(c->CommandPath()) + c->suggestionsFor(args[*at]));
        return Found{c, std::move(args), std::move(err)};
      }
      // A command without sub-commands keeps its words as positional arguments.
      break;
    }
    // Only the command word goes: {"-v", "setup"} leaves {"-v"} for setup to parse.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*at));
    c = next;
  }
  return Found{c, std::move(args), std::nullopt};
}

void Command::helpAction(const std::vector<std::string>& args) {
  if (args.empty()) {
    Out() << HelpString();
    return;
  }
  Found found = find(args);
  if (found.error) {
    // An action returns nothing, so Execute still succeeds after an unknown topic.
    Err() << "Unknown help topic " << quoteTopic(args) << "\n" << UsageString();
    return;
  }
  Out() << found.cmd->HelpString();
}

Status Command::Execute(const std::vector<std::string>& args) {
  prepare(parent_ == nullptr);
  Found found = find(args);
  if (found.error) {
    Err() << "Error: " << found.error->text() << "\n"
          << "Run '" << found.cmd->CommandPath() << " --help' for usage.\n";
    return std::unexpected(*found.error);
  }
  Command& cmd = *found.cmd;
  auto positional = parseFlags(cmd.allFlags(), found.args);
  if (!positional) {
    Err() << "Error: " << positional.error().text() << "\n" << cmd.UsageString() << "\n";
    return std::unexpected(positional.error());
  }
  // Read after parsing, so a bad flag next to "-h" is an error and not a help request. A help flag
  // that a command defined with another type does not ask for help.
  const Flag* help = cmd.AllFlags().Lookup("help");
  if (!cmd.Runnable() ||
      (help != nullptr && help->Type() == FlagType::kBool && help->BoolValue())) {
    cmd.Out() << cmd.HelpString();
    return {};
  }
  cmd.action_(cmd, *positional);
  return {};
}

}  // namespace nuvra::cli
