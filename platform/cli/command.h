#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cli/flag.h"

namespace nuvra::cli {

// A command of a command-line tree: a use line whose first word is its
// name, a short and a long text for help, an optional action, local flags,
// persistent flags (understood by the command and everything below it) and
// sub-commands. A persistent flag of a command hides an ancestor's flag of
// the same name below that command.
//
// The root's Execute finds the command the words name, parses the flags,
// and runs the action. Help ("-h", "--help", the "help" sub-command) goes to
// Out(); errors to Err(), in the layout users of Go command-line tools
// know: "Error: <message>", then "Run '<path> --help' for usage." or the
// command's usage.
class Command {
 public:
  // Receives the command that runs (its flags are read through it) and the
  // positional arguments left after the flags.
  using Action = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

  Command(std::string use, std::string shortText, std::string longText = {}, Action action = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  // The first word of Use.
  std::string Name() const;
  // The names from the root down, joined by blanks ("nuvra etcd backup").
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(action_); }
  void SetAction(Action action) { action_ = std::move(action); }

  // Takes ownership and returns the child.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  Command& Root();
  // Sub-commands sorted by name.
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const { return !children_.empty(); }

  // Definitions: flags of this command alone, and flags this command hands
  // down to every command below it.
  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }

  // Every flag the command understands: its own local and persistent flags,
  // then the persistent flags of its ancestors, nearest first, each name
  // once. This is the flag set the configuration loader receives.
  FlagView AllFlags() const;
  // Its own flags, and the inherited part of AllFlags.
  FlagView LocalFlags() const;
  FlagView InheritedFlags() const;

  // Streams for help and errors; set on the root, std::cout and std::cerr
  // when unset.
  void SetOut(std::ostream& out) { out_ = &out; }
  void SetErr(std::ostream& err) { err_ = &err; }
  std::ostream& Out();
  std::ostream& Err();

  std::string UsageString();
  std::string HelpString();

  // Runs the tree below this command (the root) on the arguments after the
  // program name. Help requests and commands without an action print help
  // and succeed. A failure (unknown command, unknown flag, bad or missing
  // value) has already been reported on Err() when it is returned; its text
  // is the bare message.
  [[nodiscard]] Status Execute(const std::vector<std::string>& args);

 private:
  struct Found;

  std::vector<Flag*> allFlags();
  void prepare(bool isRoot);
  Found find(std::vector<std::string> args);
  bool isAvailable() const;
  bool hasAvailableSubCommands() const;
  Command* child(std::string_view name) const;
  std::string suggestionsFor(std::string_view word) const;
  void helpAction(const std::vector<std::string>& args);

  std::string use_;
  std::string short_;
  std::string long_;
  Action action_;
  bool hidden_ = false;
  bool is_help_ = false;
  FlagSet local_;
  FlagSet persistent_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace nuvra::cli
