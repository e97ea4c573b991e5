#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <vector>

namespace nuvra::exe {

// A command kind describes one program run. Every kind answers the same
// seven questions; ICmd below accepts any of them.
template <class T>
concept CommandKind = requires(const T& c) {
  { c.args() } -> std::same_as<std::vector<std::string>>;
  { c.copyStreams() } -> std::same_as<bool>;
  { c.dir() } -> std::same_as<std::string>;
  { c.env() } -> std::same_as<std::vector<std::string>>;
  { c.message() } -> std::same_as<std::string>;
  { c.noTrimOut() } -> std::same_as<bool>;
  { c.stdinData() } -> std::same_as<std::string>;
};

// A shell script, run as bash -c Script.
struct Bash {
  std::string Script{};
  bool CopyStreams = false;
  std::string Dir{};
  std::vector<std::string> Env{};  // kept for callers; children inherit our environment

  std::vector<std::string> args() const;
  bool copyStreams() const { return CopyStreams; }
  std::string dir() const { return Dir; }
  std::vector<std::string> env() const { return Env; }
  std::string message() const;
  bool noTrimOut() const { return false; }
  std::string stdinData() const { return {}; }
};

// A program with its arguments, no shell involved.
struct Cmd {
  std::vector<std::string> Args{};
  std::string Message{};
  bool CopyStreams = false;
  std::string Dir{};
  std::vector<std::string> Env{};  // kept for callers; children inherit our environment
  bool NoTrimOut = false;

  std::vector<std::string> args() const { return Args; }
  bool copyStreams() const { return CopyStreams; }
  std::string dir() const { return Dir; }
  std::vector<std::string> env() const { return Env; }
  std::string message() const;
  bool noTrimOut() const { return NoTrimOut; }
  std::string stdinData() const { return {}; }
};

struct DockerRun {
  std::string Config{};
  std::vector<std::string> Volume{};
  bool Privileged = false;
  bool AutoRm = false;
  bool Daemon = false;
  std::string Name{};
  std::string Network{};
  std::string Pid{};
  std::string Image{};
  std::vector<std::string> Options{};
  std::vector<std::string> RunCmd{};

  std::vector<std::string> args() const;
  bool copyStreams() const { return false; }
  std::string dir() const { return {}; }
  std::vector<std::string> env() const { return {}; }
  std::string message() const;
  bool noTrimOut() const { return false; }
  std::string stdinData() const { return {}; }
};

// docker login. The password travels on the program's standard input
// (--password-stdin): an argument vector is readable by every local user
// through /proc, standard input is not.
struct DockerLogin {
  std::string Config{};
  std::string Registry{};
  std::string Username{};
  std::string Password{};

  std::vector<std::string> args() const;
  bool copyStreams() const { return false; }
  std::string dir() const { return {}; }
  std::vector<std::string> env() const { return {}; }
  std::string message() const;
  bool noTrimOut() const { return false; }
  std::string stdinData() const { return Password; }
};

struct CtrRun {
  std::vector<std::string> Mount{};
  bool Privileged = false;
  bool AutoRm = false;
  bool Daemon = false;
  // An empty name is replaced by a fresh time-based UUID the first time the
  // argument vector is built, and kept, so that a retried run and the
  // caller see the same container name. Not safe to build concurrently
  // from two threads for one unnamed record.
  mutable std::string Name{};
  std::string Namespace{};
  std::string Image{};
  std::vector<std::string> Options{};
  std::vector<std::string> RunCmd{};

  std::vector<std::string> args() const;
  bool copyStreams() const { return false; }
  std::string dir() const { return {}; }
  std::vector<std::string> env() const { return {}; }
  std::string message() const;
  bool noTrimOut() const { return false; }
  std::string stdinData() const { return {}; }
};

// ctr image pull with the credentials Cred ("user:password"). Only the user
// goes on the command line (an argument vector is readable by every local
// user through /proc): ctr asks for the password, and reads it from a
// terminal only, so the password is typed on a terminal of its own that is
// the program's standard input.
struct CtrPull {
  std::string Image{};
  std::string Namespace{};
  std::string Cred{};
  bool CopyStreams = false;

  std::vector<std::string> args() const;
  bool copyStreams() const { return CopyStreams; }
  std::string dir() const { return {}; }
  std::vector<std::string> env() const { return {}; }
  std::string message() const;
  bool noTrimOut() const { return false; }
  // The password and a line feed whenever a user is given (an empty line
  // for a user without one), so that the prompt never waits.
  std::string stdinData() const;
  bool stdinTerminal() const;
};

// ICmd refers to one command of any kind for the length of a call. It holds
// a pointer to the caller's record, so a CtrRun's generated name lands in
// the caller's record; it must not outlive that record.
class ICmd {
 public:
  template <CommandKind T>
  requires(!std::same_as<std::remove_cvref_t<T>, ICmd>)
      ICmd(const T& cmd)  // NOLINT(google-explicit-constructor): any kind is an ICmd
      : obj_(&cmd), ops_(&kOps<T>) {}

  std::vector<std::string> args() const { return ops_->args(obj_); }
  bool copyStreams() const { return ops_->copyStreams(obj_); }
  std::string dir() const { return ops_->dir(obj_); }
  std::vector<std::string> env() const { return ops_->env(obj_); }
  std::string message() const { return ops_->message(obj_); }
  bool noTrimOut() const { return ops_->noTrimOut(obj_); }
  // Bytes for the program's standard input; empty means the null device.
  std::string stdinData() const { return ops_->stdinData(obj_); }
  // Whether those bytes are typed on a terminal instead (a kind without
  // stdinTerminal() never asks for one).
  bool stdinTerminal() const { return ops_->stdinTerminal(obj_); }

 private:
  struct Ops {
    std::vector<std::string> (*args)(const void*);
    bool (*copyStreams)(const void*);
    std::string (*dir)(const void*);
    std::vector<std::string> (*env)(const void*);
    std::string (*message)(const void*);
    bool (*noTrimOut)(const void*);
    std::string (*stdinData)(const void*);
    bool (*stdinTerminal)(const void*);
  };
  // A function of its own rather than a lambda: clang 16 crashes on a
  // requires-expression inside a lambda of a variable template.
  template <class T>
  static bool stdinTerminalOf(const void* p) {
    if constexpr (requires(const T& c) {
                    { c.stdinTerminal() } -> std::same_as<bool>;
                  }) {
      return static_cast<const T*>(p)->stdinTerminal();
    } else {
      return false;
    }
  }
  template <class T>
  static constexpr Ops kOps = {
      [](const void* p) { return static_cast<const T*>(p)->args(); },
      [](const void* p) { return static_cast<const T*>(p)->copyStreams(); },
      [](const void* p) { return static_cast<const T*>(p)->dir(); },
      [](const void* p) { return static_cast<const T*>(p)->env(); },
      [](const void* p) { return static_cast<const T*>(p)->message(); },
      [](const void* p) { return static_cast<const T*>(p)->noTrimOut(); },
      [](const void* p) { return static_cast<const T*>(p)->stdinData(); },
      &stdinTerminalOf<T>,
  };

  const void* obj_;
  const Ops* ops_;
};

}  // namespace nuvra::exe
