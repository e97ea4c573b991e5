/*
 * Reads service properties from systemd over D-Bus and works out the environment and command line
 * that a unit describes. Property reads share one locked connection, and replies are turned into
 * generic Value trees that the ExecStart, Environment and EnvironmentFiles readers pick apart.
 * Environment files and scripts are run by a real shell whose resulting variables are read back.
 * The remaining functions work on text alone: they find and substitute variable references, split
 * a string into words, and write an ExecStart line.
 */
#include "agent/pkg/utils/systemd.h"

#include <re2/re2.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/strings.h"
#include "base/format.h"
#include "base/unicode.h"

namespace nuvra::utils {

namespace {

const log::Logger& SystemdLogger() {
  static const log::Logger logger = log::New("systemdutils");
  return logger;
}

// References, compiled once. The leading (?:^|[^$]) makes "$$" an escape.
const RE2& AnyReference() {
  // The first group holds the name of a $NAME reference and the second that of a ${NAME}
  // reference; a match fills one and leaves the other empty.
  static const RE2 re(
      R"((?:^|[^$])\$([a-zA-Z_][a-zA-Z0-9_]*)|(?:^|[^$])\$\{([a-zA-Z_][a-zA-Z0-9_]*)\})");
  return re;
}
const RE2& WholeArgumentReference() {
  // Matches $OPTS standing alone as the entire argument, but neither ${OPTS} nor a$OPTS.
  static const RE2 re(R"(^\$([a-zA-Z_][a-zA-Z0-9_]*)$)");
  return re;
}
const RE2& BracedReference() {
  // A match can include the character before the dollar sign, so its start is not always where the
  // reference starts.
  static const RE2 re(R"((?:^|[^$])\$\{([a-zA-Z_][a-zA-Z0-9_]*)\})");
  return re;
}

// Writes out queued messages and closes the connection before dropping the reference.
struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// sd-bus reports failures as negative errno values, hence the sign change. The message sent by the
// other side is preferred because it says more than the errno text.
Error BusError(int r, const sd_bus_error* e = nullptr) {
  if (e != nullptr && sd_bus_error_is_set(e) && e->message != nullptr) return Error(e->message);
  return Error(ErrnoText(-r));
}

// The one bus connection of the process, opened at first use.
class SharedBus {
 public:
  static SharedBus& Get() {
    static SharedBus bus;
    return bus;
  }

  void SetAddress(std::string address) {
    std::lock_guard lock(mu_);
    address_ = std::move(address);
    // Dropping the connection makes the next read connect to the new address; an empty address
    // leads back to the system bus.
    bus_.reset();
  }

  Result<Value> GetProperty(const std::string& path, const std::string& interface,
                            const std::string& property) {
    // The lock is held for the entire call, because an sd_bus object must not be used by several
    // threads at once. Concurrent reads therefore wait for one another.
    std::lock_guard lock(mu_);
    if (auto s = Connect(); !s) {
      SystemdLogger().Debugf("Error getting DBus object: %v", s.error());
      return std::unexpected(s.error());
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus_.get(), "org.freedesktop.systemd1", path.c_str(),
                                     "org.freedesktop.DBus.Properties", "Get", &err, &raw, "ss",
                                     interface.c_str(), property.c_str());
    std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
    if (r < 0) {
      // The error is built before sd_bus_error_free, which releases the message it is read from.
      Error e = BusError(r, &err);
      sd_bus_error_free(&err);
      // A broken connection is opened afresh by the next read.
      if (sd_bus_is_open(bus_.get()) <= 0) bus_.reset();
      return std::unexpected(e);
    }
    auto v = ReadValue(reply.get());
    if (!v) return std::unexpected(v.error());
    return v;
  }

 private:
  // The caller must hold mu_. An open connection is reused; otherwise the old one is dropped and a
  // new one is made, to the system bus or to the address that was set.
  Status Connect() {
    if (bus_ && sd_bus_is_open(bus_.get()) > 0) return {};
    bus_.reset();
    sd_bus* raw = nullptr;
    int r = 0;
    if (address_.empty()) {
      r = sd_bus_open_system(&raw);
    } else {
      r = sd_bus_new(&raw);
      if (r >= 0) {
        // The guard closes the half-built bus if one of the steps below fails. Ownership passes
        // back to raw after a successful start; on failure raw becomes null and r carries the
        // error.
        std::unique_ptr<sd_bus, BusUnref> b(raw);
        r = sd_bus_set_address(raw, address_.c_str());
        // Must come before the start: it makes sd-bus introduce itself to a bus daemon, as opposed
        // to talking directly to a peer.
        if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0) r = sd_bus_start(raw);
        raw = r >= 0 ? b.release() : nullptr;
      }
    }
    if (r < 0) return std::unexpected(BusError(r));
    bus_.reset(raw);
    return {};
  }

  // The value inside the reply's variant.
  static Result<Value> ReadValue(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    // Properties.Get answers with one variant. Peeking gives 0 at the end of the message, so an
    // empty reply is caught here as well.
    if (r <= 0 || type != SD_BUS_TYPE_VARIANT) return std::unexpected(Error("malformed reply"));
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r < 0) return std::unexpected(BusError(r));
    auto v = ReadOne(m);
    // The container is left entered on failure, which does no harm since the caller drops the
    // message.
    if (!v) return v;
    sd_bus_message_exit_container(m);
    return v;
  }

  // Reads the next item, calling itself for nested containers. Arrays, structs and dictionary
  // entries all become lists, so a dictionary turns into a list of two-element lists, while a
  // variant is replaced by the value it holds.
  static Result<Value> ReadOne(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return std::unexpected(BusError(r));
    if (r == 0) return std::unexpected(Error("malformed reply"));
    switch (type) {
      case SD_BUS_TYPE_ARRAY:
      case SD_BUS_TYPE_STRUCT:
      case SD_BUS_TYPE_DICT_ENTRY:
      case SD_BUS_TYPE_VARIANT: {
        r = sd_bus_message_enter_container(m, type, contents);
        if (r < 0) return std::unexpected(BusError(r));
        Value list = Value::List{};
        for (;;) {
          // Gives a positive result at the end of the container just entered, not of the entire
          // message.
          r = sd_bus_message_at_end(m, 0);
          if (r < 0) return std::unexpected(BusError(r));
          if (r > 0) break;
          auto item = ReadOne(m);
          if (!item) return item;
          list.Append(std::move(*item));
        }
        sd_bus_message_exit_container(m);
        // A variant holds a single value, so the one-element list built for it is unwrapped.
        if (type == SD_BUS_TYPE_VARIANT) return list.AsList().empty() ? Value() : list.AsList()[0];
        return list;
      }
      case SD_BUS_TYPE_STRING:
      case SD_BUS_TYPE_OBJECT_PATH:
      case SD_BUS_TYPE_SIGNATURE: {
        // The pointer refers to memory owned by the message, so the text is copied into the Value
        // before the message goes away.
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m, type, &s);
        if (r < 0) return std::unexpected(BusError(r));
        return Value(std::string(s ? s : ""));
      }
      case SD_BUS_TYPE_BOOLEAN: {
        // sd-bus stores a boolean through an int pointer; a C++ bool here would be too small.
        int b = 0;
        r = sd_bus_message_read_basic(m, type, &b);
        if (r < 0) return std::unexpected(BusError(r));
        return Value(b != 0);
      }
      case SD_BUS_TYPE_DOUBLE: {
        double d = 0;
        r = sd_bus_message_read_basic(m, type, &d);
        if (r < 0) return std::unexpected(BusError(r));
        return Value(d);
      }
      default: {
        // Every integer type fits in 8 bytes.
        union {
          uint8_t y;
          int16_t n;
          uint16_t q;
          int32_t i;
          uint32_t u;
          int64_t x;
          uint64_t t;
        } n{};
        // The read writes as many bytes as the type needs, and the switch below then picks the
        // union member of that width and sign.
        r = sd_bus_message_read_basic(m, type, &n);
        if (r < 0) return std::unexpected(BusError(r));
        switch (type) {
          case SD_BUS_TYPE_BYTE:
            return Value(static_cast<int64_t>(n.y));
          case SD_BUS_TYPE_INT16:
            return Value(static_cast<int64_t>(n.n));
          case SD_BUS_TYPE_UINT16:
            return Value(static_cast<int64_t>(n.q));
          case SD_BUS_TYPE_INT32:
            return Value(static_cast<int64_t>(n.i));
          case SD_BUS_TYPE_UINT32:
            return Value(static_cast<int64_t>(n.u));
          case SD_BUS_TYPE_INT64:
            return Value(n.x);
          case SD_BUS_TYPE_UINT64:
            // Values above the int64_t maximum come out negative; the largest uint64_t becomes -1.
            return Value(static_cast<int64_t>(n.t));
          default:
            return Value();  // file descriptors carry nothing we read
        }
      }
    }
  }

  std::mutex mu_;
  std::string address_;                    // guarded by mu_
  std::unique_ptr<sd_bus, BusUnref> bus_;  // guarded by mu_
};

// Runs the body in a shell that starts with an empty environment and returns the variables it
// leaves behind. The body must end in a newline, because "env -0" is appended directly to it.
Result<EnvMap> RunEnvShell(const exe::Context& ctx, const std::string& body) {
  // "set -a" exports each variable the body assigns, and PWD is removed because the shell sets it
  // by itself. The subshell with "|| true" hides a failing body: if the body calls exit, "env -0"
  // is not reached and the map comes back empty instead of an error.
  const std::string script = "\n(\nset -a\nunset PWD\n" + body + "env -0\n) || true";
  exe::Cmd cmd;
  cmd.Args = {"env", "-i", "sh", "-c", script};
  // Keeps the output byte for byte, so whitespace that belongs to a value is not trimmed away.
  cmd.NoTrimOut = true;
  auto out = ctx.ExecuteWithTimeout(cmd, ctx.executeTimeout());
  if (out.Err) return std::unexpected(*out.Err);
  EnvMap env;
  std::string_view rest = out.Stdout;
  while (!rest.empty()) {
    // Entries end in NUL, not in a newline, so a value may span several lines. A last piece
    // without a terminator is still taken.
    const size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto [name, value] = ParseEnvVar(piece);
    if (name.empty()) continue;
    env[name] = value;
  }
  return env;
}

}  // namespace

void SetSystemBusAddress(std::string address) { SharedBus::Get().SetAddress(std::move(address)); }

Result<Value> GetSystemDServiceProperty(std::string_view service, std::string_view property) {
  const std::string unit = std::string(service) + ".service";
  char* path = nullptr;
  // Escapes the unit name for use in an object path: "docker.service" becomes "docker_2eservice"
  // below the prefix. The result is allocated for the caller, so it is copied and freed.
  const int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path);
  if (r < 0) return std::unexpected(Error(ErrnoText(-r)));
  const std::string object_path = path;
  std::free(path);  // NOLINT: sd-bus hands out malloc'ed text
  return SharedBus::Get().GetProperty(object_path, "org.freedesktop.systemd1.Service",
                                      std::string(property));
}

// Returns the program of the first ExecStart record; further records are ignored. A failed read is
// an error, while an empty list or a record of another shape gives an empty ExecStart, so callers
// have to check Path.
Result<ExecStart> GetSystemDServiceExecStart(std::string_view service) {
  auto v = GetSystemDServiceProperty(service, "ExecStart");
  if (!v) {
    SystemdLogger().Debugf("Error getting ExecStart property: %v", v.error());
    return std::unexpected(v.error());
  }
  if (v->IsList() && v->AsList().empty()) {
    SystemdLogger().Debug("ExecStart property is empty");
    return ExecStart{};
  }
  if (!v->IsList()) return ExecStart{};
  const Value& first = v->AsList()[0];
  // The first three fields are path, argument list and the ignore-failure flag; whatever follows
  // them in the record is not read.
  if (!first.IsList() || first.AsList().size() < 3) return ExecStart{};
  const auto& rec = first.AsList();
  if (!rec[0].IsString() || !rec[1].IsList() || !rec[2].IsBool()) return ExecStart{};
  ExecStart out;
  out.Path = rec[0].AsString();
  for (const auto& a : rec[1].AsList()) {
    if (a.IsString()) out.Args.push_back(a.AsString());
  }
  out.IgnoreFailure = rec[2].AsBool();
  return out;
}

Result<std::vector<std::string>> GetSystemDServiceEnvironment(std::string_view service) {
  auto v = GetSystemDServiceProperty(service, "Environment");
  if (!v) {
    SystemdLogger().Debugf("Error getting Environment property: %v", v.error());
    return std::unexpected(v.error());
  }
  std::vector<std::string> out;
  if (v->IsList()) {
    for (const auto& e : v->AsList()) {
      if (e.IsString()) out.push_back(e.AsString());
    }
  }
  if (out.empty()) SystemdLogger().Debug("Environment property is empty");
  return out;
}

Result<std::vector<std::string>> GetSystemDServiceEnvironmentFile(std::string_view service) {
  auto v = GetSystemDServiceProperty(service, "EnvironmentFiles");
  if (!v) {
    SystemdLogger().Debugf("Error getting EnvironmentFiles property: %v", v.error());
    return std::unexpected(v.error());
  }
  std::vector<std::string> out;
  if (v->IsList()) {
    for (const auto& e : v->AsList()) {
      // Each entry is a struct that starts with the path; its remaining fields are dropped.
      if (!e.IsList() || e.AsList().empty() || !e.AsList()[0].IsString()) continue;
      const std::string& path = e.AsList()[0].AsString();
      if (!path.empty()) out.push_back(path);
    }
  }
  if (out.empty()) SystemdLogger().Debug("EnvironmentFiles property is empty");
  return out;
}

// Merges the unit's Environment entries with its environment files. Files are read in the listed
// order and override what came before: with A=1 in Environment and A=2 in a file, A ends as 2.
LoadedEnv LoadSystemDServiceEnvVars(const exe::Context& ctx, std::string_view service,
                                    const std::vector<std::string>& skip) {
  auto entries = GetSystemDServiceEnvironment(service);
  if (!entries) return {{}, entries.error()};
  EnvMap env;
  for (const auto& e : *entries) {
    auto [name, value] = ParseEnvVar(e);
    if (!name.empty()) env[name] = value;
  }
  auto files = GetSystemDServiceEnvironmentFile(service);
  // If the list of files cannot be read, the variables from Environment are still returned beside
  // the error; a file that fails to load below returns an empty map instead.
  if (!files) return {std::move(env), files.error()};
  for (const auto& f : *files) {
    bool skipped = false;
    // A file is skipped on an exact match of its path text, with no normalisation.
    for (const auto& s : skip) skipped = skipped || s == f;
    if (skipped) continue;
    auto vars = LoadEnvVarsFromShellFile(ctx, f);
    if (!vars) return {{}, vars.error()};
    for (auto& [k, v] : *vars) env[k] = std::move(v);
  }
  return {std::move(env), std::nullopt};
}

// The file is sourced, so shell syntax in it is executed. Its output is discarded to keep stdout
// for "env -0" alone. A file that cannot be opened ends a POSIX subshell, which gives an empty map
// and not an error.
Result<EnvMap> LoadEnvVarsFromShellFile(const exe::Context& ctx, std::string_view path) {
  return RunEnvShell(ctx, ". " + QuoteArgumentForShell(path) + " >/dev/null 2>&1\n");
}

// The braces redirect the output of the entire script while its assignments stay in the shell that
// later runs "env -0". The newline before the closing brace keeps a trailing comment from
// swallowing it.
Result<EnvMap> LoadEnvVarsFromShellScript(const exe::Context& ctx, std::string_view script) {
  // The leading ":" keeps a script of nothing but comments (as Debian's
  // /etc/default/docker ships) from being an empty group, a syntax error.
  return RunEnvShell(ctx, "{\n:\n" + std::string(script) + "\n} >/dev/null 2>&1\n");
}

// Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". Whitespace is trimmed
// from the name but kept in the value; text without "=" is a name with an empty value.
std::pair<std::string, std::string> ParseEnvVar(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {std::string(TrimSpace(text)), ""};
  return {std::string(TrimSpace(text.substr(0, eq))), std::string(text.substr(eq + 1))};
}

// Collects the referenced names, both as a set and as a list in order of first appearance without
// repeats.
ExecEnvVars CollectSystemDExecEnvVars(const std::vector<std::string>& args) {
  ExecEnvVars out;
  for (const auto& arg : args) {
    // Each search starts right after the previous match, whose last
    // character is never "$", so adjacent references are all found.
    re2::StringPiece rest(arg);
    std::string plain, braced;
    while (RE2::FindAndConsume(&rest, AnyReference(), &plain, &braced)) {
      const std::string& name = plain.empty() ? braced : plain;
      if (out.names.insert(name).second) out.ordered.push_back(name);
    }
  }
  return out;
}

// An argument that is just $NAME is split into words and may yield several arguments or none: with
// OPTS set to -a 'b c' it gives -a and b c. Other arguments stay one argument each, and in them
// just the ${NAME} form is replaced.
std::vector<std::string> InterpretSystemDExecSlice(const std::vector<std::string>& args,
                                                   const EnvMap& env) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    std::string name;
    if (RE2::FullMatch(arg, WholeArgumentReference(), &name)) {
      auto it = env.find(name);
      // An unset variable makes the argument vanish instead of leaving an empty one.
      if (it == env.end()) continue;
      for (auto& w : ParseSystemDExecString(it->second)) out.push_back(std::move(w));
      continue;
    }
    out.push_back(SubstituteEnvVarsInSystemDExecArg(arg, env));
  }
  return out;
}

// Replaces ${NAME} references from left to right, an unset name by nothing. Inserted values go
// straight to the output and are not searched again, so a value containing ${X} stays as it is.
std::string SubstituteEnvVarsInSystemDExecArg(std::string_view arg, const EnvMap& env) {
  std::string out;
  re2::StringPiece rest(arg.data(), arg.size());
  re2::StringPiece m[2];
  while (BracedReference().Match(rest, 0, rest.size(), RE2::UNANCHORED, m, 2)) {
    const std::string name(m[1].data(), m[1].size());
    const size_t match_end = static_cast<size_t>(m[0].data() - rest.data()) + m[0].size();
    // Steps back over the name and the three characters "${" and "}". For x${AB}y the match ends
    // at 6, so the dollar sign is at 6 - 2 - 3 = 1 and the x before it is copied.
    const size_t dollar = match_end - name.size() - 3;
    out.append(rest.data(), dollar);
    auto it = env.find(name);
    if (it != env.end()) out += it->second;
    // The remainder now begins right after the brace, so a reference that follows immediately
    // matches at its start.
    rest.remove_prefix(match_end);
  }
  out.append(rest.data(), rest.size());
  return out;
}

// Splits text into words at unquoted whitespace, removing quotes and backslashes. Quoted and bare
// parts that touch form one word: a'b c'd gives ab cd. An unclosed quote runs to the end of the
// text, and its word is still returned.
std::vector<std::string> ParseSystemDExecString(std::string_view text) {
  enum class State { kBetween, kWord, kSingle, kDouble };
  std::vector<std::string> words;
  std::string word;
  State state = State::kBetween;
  bool escaped = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t r = DecodeRune(text, pos);
    // The original bytes are kept, so the word is built from the input itself and not from
    // re-encoded characters.
    const std::string_view raw = text.substr(start, pos - start);
    // A backslash takes the next character literally, inside either kind of quotes too, and can
    // itself begin a word. A backslash at the very end adds nothing.
    if (escaped) {
      escaped = false;
      word.append(raw);
      if (state == State::kBetween) state = State::kWord;
      continue;
    }
    if (r == '\\') {
      escaped = true;
      continue;
    }
    if (IsSpace(r)) {
      if (state == State::kWord) {
        words.push_back(std::move(word));
        word.clear();
        state = State::kBetween;
      } else if (state == State::kSingle || state == State::kDouble) {
        word.append(raw);
      }
      continue;
    }
    if (r == '\'') {
      if (state == State::kSingle) {
        // Closing a quote returns to the word state and not to the gap between words, so an empty
        // pair of quotes yields an empty word.
        state = State::kWord;
      } else if (state == State::kDouble) {
        word.append(raw);
      } else {
        state = State::kSingle;
      }
      continue;
    }
    if (r == '"') {
      if (state == State::kDouble) {
        state = State::kWord;
      } else if (state == State::kSingle) {
        word.append(raw);
      } else {
        state = State::kDouble;
      }
      continue;
    }
    word.append(raw);
    if (state == State::kBetween) state = State::kWord;
  }
  if (state != State::kBetween) words.push_back(std::move(word));
  return words;
}

// Builds an ExecStart line from a path and a full argument list, where args[0] is the name the
// program sees for itself.
std::string GenerateSystemDServiceExecStart(std::string_view path,
                                            const std::vector<std::string>& args,
                                            bool ignoreFailure) {
  std::string out = "ExecStart=";
  if (ignoreFailure) out += "-";
  // systemd's "@" prefix makes the word after the path the program's argv[0]. It is needed when
  // args[0] differs from the path; when they are equal, the arguments already begin with the path
  // and it is not written twice.
  if (args.empty() || args[0] != path) {
    out += "@" + Quote(path);
    if (!args.empty()) out += " ";
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += " ";
    out += Quote(args[i]);
  }
  return out;
}

}  // namespace nuvra::utils
