/*
 * Works out which system, distribution, kernel and init the host has, and checks that against what
 * the agent supports. Detection starts from uname; on Linux it asks lsb_release and fills fields
 * still empty from release files under /etc. GetHostPlatform keeps the first result behind a mutex
 * and hands out copies. The support check reads a detected Platform, so detection has to come
 * first; it sets condition gauges and passes shortfalls to handleError, which warns when skip is
 * set and otherwise ends the process. Two small helpers give the docker and etcd disk paths, with
 * defaults.
 */
#include "agent/pkg/dist/system/platform.h"

#include <re2/re2.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/metrics/collectors.h"
#include "base/format.h"
#include "base/must.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "ormel/ormel.h"

namespace nuvra::system {

namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("system");
  return logger;
}

constexpr uint64_t kMinimumMemoryMiB = 2048;
constexpr uint64_t kMinimumDockerDiskMiB = 10240;
constexpr std::string_view kMinimumKernel = "3.10";

// The agent's own processor architecture, in the names the rest of the
// system (image tags, package names) uses.
constexpr std::string_view OwnArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  // Also reached by a big-endian powerpc64 build, since the ppc64le branch asks for little-endian
  // byte order.
  return "unknown";
#endif
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// --- probes ---------------------------------------------------------------

std::string MustProbe(const exe::Context& ctx, const std::string& script) {
  exe::Output out = ctx.Execute(exe::Bash{.Script = script});
  if (out.Err) MustFail(*out.Err);
  return std::move(out.Stdout);
}

// An empty optional means the command failed, which callers can tell apart from a command that
// succeeded and printed nothing.
std::optional<std::string> MayProbe(const exe::Context& ctx, const std::string& script) {
  exe::Output out = ctx.Execute(exe::Bash{.Script = script});
  if (out.Err) return std::nullopt;
  return std::move(out.Stdout);
}

// The release files are small text files read in-process; what the agent
// takes from them is what a line-by-line cut of each file gives.
class ReleaseFiles {
 public:
  explicit ReleaseFiles(const utils::OSAbstraction* files) : files_(utils::Safe(files)) {}

  bool Exists(const std::string& path) const { return files_.OSStat(path).has_value(); }

  // A release file that exists but cannot be read leaves the agent unable
  // to tell which host it is on, so it ends the process.
  const std::string& Read(const std::string& path) {
    // Each path is read once, since several fields are cut from the same file. The returned
    // reference points into cache_; std::map keeps it valid while other files are added, and it
    // lasts as long as this object.
    auto it = cache_.find(path);
    if (it != cache_.end()) return it->second;
    auto content = files_.IoutilReadFile(path);
    if (!content) MustFail(content.error());
    return cache_.emplace(path, std::move(*content)).first->second;
  }

 private:
  utils::OSAbstraction files_;
  std::map<std::string, std::string> cache_;
};

// The views point into content, which has to outlive them. A final newline adds no empty line,
// while blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(content);
      break;
    }
    lines.push_back(content.substr(0, nl));
    content.remove_prefix(nl + 1);
  }
  return lines;
}

// Applies fn to every line and joins the results the way a line filter's
// output reads once trimmed.
template <class F>
std::string EachLine(std::string_view content, F fn) {
  std::string out;
  bool first = true;
  for (std::string_view line : Lines(content)) {
    if (!first) out += '\n';
    first = false;
    out += fn(line);
  }
  return std::string(TrimSpace(out));
}

// "CentOS Linux release 7.9.2009 (Core)" -> "CentOS Linux".
std::string DistroOfLine(std::string_view line) {
  const size_t at = line.find(" release");
  return std::string(at == std::string_view::npos ? line : line.substr(0, at));
}

// "... (Core)" -> "Core": everything after the last "(", less the first ")".
std::string PseudonameOfLine(std::string_view line) {
  const size_t open = line.rfind('(');
  std::string rest(open == std::string_view::npos ? line : line.substr(open + 1));
  const size_t close = rest.find(')');
  // Just the first ")" goes, and text behind it stays: "(Core) beta" gives "Core beta". A line
  // without "(" is taken from its start.
  if (close != std::string::npos) rest.erase(close, 1);
  return rest;
}

// "... release 7.9.2009 (Core)" -> "7.9.2009": after the last "release ",
// up to the next blank.
std::string RevisionOfLine(std::string_view line) {
  constexpr std::string_view kRelease = "release ";
  const size_t at = line.rfind(kRelease);
  // When "release " is absent the cut starts at the beginning of the line, so the result is the
  // text up to its first blank.
  std::string_view rest = at == std::string_view::npos ? line : line.substr(at + kRelease.size());
  const size_t blank = rest.find(' ');
  return std::string(blank == std::string_view::npos ? rest : rest.substr(0, blank));
}

// The value of every line of an /etc/lsb-release that begins with key: the
// text between its first and second "=".
std::string LsbReleaseField(std::string_view content, std::string_view key) {
  std::string out;
  bool first = true;
  for (std::string_view line : Lines(content)) {
    if (!line.starts_with(key)) continue;
    std::string_view value;
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      value = line.substr(eq + 1);
      if (const size_t end = value.find('='); end != std::string_view::npos) {
        value = value.substr(0, end);
      }
    }
    if (!first) out += '\n';
    first = false;
    out += value;
  }
  return std::string(TrimSpace(out));
}

// --- /etc/os-release --------------------------------------------------------

bool IsShellBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The file is a list of shell variable assignments. It is parsed, never
// run: the agent does not execute a host file as code to learn its name.
std::map<std::string, std::string> ParseOsRelease(std::string_view s) {
  std::map<std::string, std::string> vars;
  // i is the one cursor over s. Each pass of the loop below moves it forward, past blanks and then
  // past a comment, a malformed line or an assignment, so the parse ends on any input.
  size_t i = 0;
  auto skipLine = [&] {
    while (i < s.size() && s[i] != '\n') ++i;
  };
  auto isNameChar = [](char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (!first && c >= '0' && c <= '9');
  };
  while (i < s.size()) {
    while (i < s.size() && (IsShellBlank(s[i]) || s[i] == '\r')) ++i;
    if (i >= s.size()) break;
    if (s[i] == '#') {
      skipLine();
      continue;
    }
    const size_t nameStart = i;
    while (i < s.size() && isNameChar(s[i], i == nameStart)) ++i;
    // Not an assignment: either no name, as in a line starting with a digit, or something other
    // than "=" right behind it, as in "export A=1". The rest of the line is dropped.
    if (i == nameStart || i >= s.size() || s[i] != '=') {
      skipLine();
      continue;
    }
    std::string name(s.substr(nameStart, i - nameStart));
    ++i;  // '='
    std::string value;
    // The value ends at an unquoted blank, "\r" or ";". Quoted and bare pieces that touch are
    // joined, as in a shell: a"b c"d gives "ab cd".
    while (i < s.size() && !IsShellBlank(s[i]) && s[i] != '\r' && s[i] != ';') {
      const char c = s[i];
      if (c == '\'') {
        // Single quotes keep everything literal, newlines included, up to the closing quote or, if
        // none comes, the end of the text.
        ++i;
        while (i < s.size() && s[i] != '\'') value += s[i++];
        if (i < s.size()) ++i;
      } else if (c == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          // Inside double quotes a backslash escapes just the dollar sign, backquote, double
          // quote, backslash and newline; before other characters it stays in the value. An
          // escaped newline joins two lines and leaves nothing behind.
          if (s[i] == '\\' && i + 1 < s.size() &&
              std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
            if (s[i + 1] != '\n') value += s[i + 1];
            i += 2;
            continue;
          }
          value += s[i++];
        }
        if (i < s.size()) ++i;
      } else if (c == '\\' && i + 1 < s.size()) {
        if (s[i + 1] != '\n') value += s[i + 1];
        i += 2;
      } else {
        value += c;
        ++i;
      }
    }
    // A later assignment to the same name replaces the earlier one, as in a shell. Whatever
    // follows the value on its line is ignored.
    vars[std::move(name)] = std::move(value);
    skipLine();
  }
  return vars;
}

// A value as an unquoted shell expansion prints it: its blank-separated
// words joined by single blanks.
std::vector<std::string> Words(std::string_view value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsShellBlank(value[i])) ++i;
    const size_t start = i;
    while (i < value.size() && !IsShellBlank(value[i])) ++i;
    if (i > start) words.emplace_back(value.substr(start, i - start));
  }
  return words;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string OsReleaseValue(const std::map<std::string, std::string>& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : JoinWords(Words(it->second));
}

// The families the platform providers are chosen by.
bool IsKnownFamily(std::string_view family) {
  static constexpr std::array<std::string_view, 4> kKnown = {"debian", "fedora", "suse",
                                                             "mandrake"};
  const std::string lower = AsciiLower(family);
  return std::find(kKnown.begin(), kKnown.end(), lower) != kKnown.end();
}

// ID_LIKE lists the distributions a host derives from, closest first
// ("opensuse suse", "rhel centos fedora"). The family is the first of them
// that the agent knows, then ID itself; when none is known, the closest
// relative (or ID when the list is empty) is kept as it stands.
std::string FamilyOfOsRelease(const std::map<std::string, std::string>& vars) {
  const std::vector<std::string> like = Words(OsReleaseValue(vars, "ID_LIKE"));
  const std::string id = OsReleaseValue(vars, "ID");
  // "rhel centos fedora" gives "fedora"; ID=ubuntu with ID_LIKE=debian gives "debian"; ID=arch
  // with no ID_LIKE is not a known family and stays "arch".
  for (const auto& candidate : like) {
    if (IsKnownFamily(candidate)) return candidate;
  }
  if (IsKnownFamily(id)) return id;
  return like.empty() ? id : like.front();
}

// Calling value just for an empty field lets earlier sources win and spares work whose answer
// isn't needed.
void SetIfEmpty(std::string& field, const std::function<std::string()>& value) {
  if (field.empty()) field = value();
}

// Fills the gaps that lsb_release left. Of the distribution files, the first that exists picks the
// branch, so their order matters on a host that has several. os-release then serves what is still
// empty, whichever branch ran. It gives no OsPseudoname, so that field can stay empty.
void DetectFromReleaseFiles(Platform& p, ReleaseFiles& files) {
  // The Red Hat style files: one line "<name> release <number> (<code name>)".
  auto fromRedhatStyle = [&](const std::string& path) {
    SetIfEmpty(p.OsDistroBasedOn, [] { return "fedora"; });
    SetIfEmpty(p.OsDistro, [&] { return EachLine(files.Read(path), DistroOfLine); });
    SetIfEmpty(p.OsPseudoname, [&] { return EachLine(files.Read(path), PseudonameOfLine); });
    SetIfEmpty(p.OsRevision, [&] { return EachLine(files.Read(path), RevisionOfLine); });
  };

  if (files.Exists("/etc/system-release")) {
    fromRedhatStyle("/etc/system-release");
  } else if (files.Exists("/etc/redhat-release")) {
    fromRedhatStyle("/etc/redhat-release");
  } else if (files.Exists("/etc/SuSE-release")) {
    SetIfEmpty(p.OsDistroBasedOn, [] { return "suse"; });
  } else if (files.Exists("/etc/mandrake-release")) {
    const std::string path = "/etc/mandrake-release";
    SetIfEmpty(p.OsDistroBasedOn, [] { return "mandrake"; });
    SetIfEmpty(p.OsPseudoname, [&] { return EachLine(files.Read(path), PseudonameOfLine); });
    SetIfEmpty(p.OsRevision, [&] { return EachLine(files.Read(path), RevisionOfLine); });
  } else if (files.Exists("/etc/debian_version")) {
    SetIfEmpty(p.OsDistroBasedOn, [] { return "debian"; });
    if (files.Exists("/etc/lsb-release")) {
      const std::string path = "/etc/lsb-release";
      SetIfEmpty(p.OsDistro, [&] { return LsbReleaseField(files.Read(path), "DISTRIB_ID"); });
      SetIfEmpty(p.OsPseudoname,
                 [&] { return LsbReleaseField(files.Read(path), "DISTRIB_CODENAME"); });
      SetIfEmpty(p.OsRevision,
                 [&] { return LsbReleaseField(files.Read(path), "DISTRIB_RELEASE"); });
    } else {
      // Without lsb-release the name is plain "Debian" and the revision is the trimmed text of
      // debian_version, such as "9.13". OsPseudoname becomes "Debian" too, not a code name.
      SetIfEmpty(p.OsDistro, [] { return "Debian"; });
      SetIfEmpty(p.OsPseudoname, [] { return "Debian"; });
      SetIfEmpty(p.OsRevision,
                 [&] { return std::string(TrimSpace(files.Read("/etc/debian_version"))); });
    }
  }

  if (files.Exists("/etc/os-release")) {
    const auto vars = ParseOsRelease(files.Read("/etc/os-release"));
    SetIfEmpty(p.OsDistroBasedOn, [&] { return FamilyOfOsRelease(vars); });
    SetIfEmpty(p.OsDistro, [&] {
      std::string name = OsReleaseValue(vars, "NAME");
      return name.empty() ? OsReleaseValue(vars, "ID") : name;
    });
    SetIfEmpty(p.OsRevision, [&] { return OsReleaseValue(vars, "VERSION_ID"); });
  }

  if (files.Exists("/etc/UnitedLinux-release")) {
    // A copy, because the text is altered below while Read returns the cached content by
    // reference.
    std::string content = files.Read("/etc/UnitedLinux-release");
    std::replace(content.begin(), content.end(), '\n', ' ');
    if (const size_t at = content.find("VERSION"); at != std::string::npos) content.erase(at);
    // Unlike the fields above, OsDistro is extended even when already set. With OsDistro "SuSE"
    // and the text "UnitedLinux 1.0\nVERSION = 1.0", the cut at "VERSION" and the trim leave
    // "SuSE[UnitedLinux 1.0]".
    p.OsDistro = p.OsDistro + "[" + std::string(TrimSpace(content)) + "]";
  }
}

void DetectLinux(const exe::Context& ctx, Platform& p, ReleaseFiles& files) {
  // The bare call just tests that the tool runs. Each probe after it may fail on its own and leave
  // its field empty for the release files.
  if (MayProbe(ctx, "lsb_release")) {
    if (auto v = MayProbe(ctx, "lsb_release -cs")) p.OsPseudoname = *v;
    if (auto v = MayProbe(ctx, "lsb_release -is")) p.OsDistro = *v;
    if (auto v = MayProbe(ctx, "lsb_release -rs")) p.OsRevision = *v;
    // Other names leave the family empty, which sends detection on to the release files below,
    // while the name given by lsb_release is kept.
    if (p.OsDistro == "Debian" || p.OsDistro == "Ubuntu") {
      p.OsDistroBasedOn = "debian";
    } else if (p.OsDistro == "RedHat" || p.OsDistro == "RedHatEnterpriseServer" ||
               p.OsDistro == "CentOS") {
      p.OsDistroBasedOn = "fedora";
    }
  }
  if (p.OsDistroBasedOn.empty() || p.OsDistro.empty() || p.OsRevision.empty() ||
      p.OsPseudoname.empty()) {
    DetectFromReleaseFiles(p, files);
  }
}

// --- support check --------------------------------------------------------

bool MatchesRevision(const std::string& revision, const char* pattern) {
  const RE2 re(pattern);
  return RE2::PartialMatch(revision, re);
}

// Picks the rule by the prefix of the distribution name, then judges the revision or code name. p
// is not const because OsRHeL8 is set along the way; an unlisted distribution is unsupported.
bool IsSupported(Platform& p) {
  const std::string& d = p.OsDistro;
  const std::string& r = p.OsRevision;
  if (StartsWith(d, "Ubuntu")) {
    return StartsWith(r, "15.10") || StartsWith(r, "16.") || StartsWith(r, "17.") ||
           StartsWith(r, "18.");
  }
  if (StartsWith(d, "RedHat") || StartsWith(d, "Red Hat") || StartsWith(d, "CentOS")) {
    // Set for any 8.x revision, before the return below turns 8.0 down.
    if (StartsWith(r, "8.")) p.OsRHeL8 = true;
    // "\b" ends the minor number, so "7.4.1708" is refused while "7.9.2009" and a two-digit "7.10"
    // pass.
    return (StartsWith(r, "7.") && !MatchesRevision(r, R"(^7\.(0|1|2|3|4)\b)")) ||
           (StartsWith(r, "8.") && !MatchesRevision(r, R"(^8\.0\b)"));
  }
  if (StartsWith(d, "SLES")) {
    return (StartsWith(r, "12.") && !MatchesRevision(r, R"(^12\.(0|1|2|3)\b)")) || r == "15";
  }
  if (StartsWith(d, "Debian")) return p.OsPseudoname == "stretch";
  if (StartsWith(d, "Amazon")) return true;
  return false;
}

// The gauge is 1 while the condition holds and 0 when it doesn't. id is "" for host-wide
// conditions and the path for disk space, so each checked path has a value of its own.
void SetCondition(const std::string& condition, const std::string& id, bool on) {
  metrics::AgentCondition().WithLabelValues({condition, id}).Set(on ? 1 : 0);
}

// Dot-separated numbers with an optional "v", "-pre-release" and "+build".
struct KernelVersion {
  std::vector<uint64_t> numbers;
  std::string prerelease;
};

Result<KernelVersion> ParseKernelVersion(std::string_view text) {
  const Error invalid("Invalid Semantic Version");
  // The build part is cut first, so a "-" inside it isn't taken for the start of a pre-release. An
  // empty build or pre-release is an error.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (plus + 1 == text.size()) return std::unexpected(invalid);
    text = text.substr(0, plus);
  }
  KernelVersion v;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(text.substr(dash + 1));
    if (v.prerelease.empty()) return std::unexpected(invalid);
    text = text.substr(0, dash);
  }
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(invalid);
  size_t i = 0;
  while (true) {
    const size_t start = i;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
      // Tested before multiplying: n * 10 + digit would wrap exactly when n exceeds (UINT64_MAX -
      // digit) / 10.
      if (n > (UINT64_MAX - digit) / 10) return std::unexpected(invalid);
      n = n * 10 + digit;
      ++i;
    }
    // No digit where a number must start, as in "3..1", "3." or "x".
    if (i == start) return std::unexpected(invalid);
    v.numbers.push_back(n);
    if (i == text.size()) break;
    if (text[i] != '.') return std::unexpected(invalid);
    ++i;
  }
  return v;
}

// Returns -1, 0 or 1. Numbers compare as integers, so 3.9 is below 3.10, and missing ones count as
// 0, so 3.10 equals 3.10.0.
int CompareKernelVersions(const KernelVersion& a, const KernelVersion& b) {
  const size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release comes before its release.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  return a.prerelease.compare(b.prerelease) < 0 ? -1 : (a.prerelease == b.prerelease ? 0 : 1);
}

Result<uint64_t> OsTotalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::unexpected(Error::Errno(errno, "sysinfo"));
  // totalram counts units of mem_unit bytes; widening it first keeps the product in 64 bits where
  // long has 32.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::mutex& HostPlatformMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by HostPlatformMutex().
std::optional<Platform>& HostPlatform() {
  static std::optional<Platform> platform;
  return platform;
}

}  // namespace

// Null stats, or an empty function within, is replaced by the real probe, so a caller may override
// just one. Filling twice changes nothing, which lets verifyMinimumSystemRequirements pass its
// filled copy on.
HostStats SafeHostStats(const HostStats* stats) {
  HostStats out = stats ? *stats : HostStats{};
  if (!out.TotalMemory) out.TotalMemory = OsTotalMemory;
  if (!out.DiskUsage) out.DiskUsage = [](const std::string& p) { return utils::GetDiskUsage(p); };
  return out;
}

std::string Platform::String() const {
  return Sprintf(
      "OS: %s\nOsKernel: %s\nOsMachine: %s\nArchitecture: %s\nOsDistroBasedOn: %s\n"
      "OsDistro: %s\nOsPseudoname: %s\nOsRevision: %s\nOsInit: %s",
      Os, OsKernel, OsMachine, Architecture, OsDistroBasedOn, OsDistro, OsPseudoname, OsRevision,
      OsInit);
}

// The three uname calls have to succeed. The branches compare Os in uname's own spelling, "Linux"
// or "SunOS", so it is lowered after them; lowering it earlier would skip DetectLinux.
Platform DetectHostPlatform(const exe::Context& ctx, const utils::OSAbstraction* files) {
  Platform p;
  ReleaseFiles release(files);
  p.Os = MustProbe(ctx, "uname");
  p.OsKernel = MustProbe(ctx, "uname -r");
  p.OsMachine = MustProbe(ctx, "uname -m");
  p.Architecture = std::string(OwnArchitecture());

  if (AsciiLower(p.Os) == "windowsnt") {
    p.Os = "windows";
  } else if (AsciiLower(p.Os) == "darwin") {
    p.Os = "mac";
  } else if (p.Os == "SunOS") {
    p.Os = "solaris";
    p.Architecture = MustProbe(ctx, "uname -p");
  } else if (p.Os == "Linux") {
    DetectLinux(ctx, p, release);
  }

  p.Os = AsciiLower(p.Os);
  p.OsDistroBasedOn = AsciiLower(p.OsDistroBasedOn);

  // OsInit stays empty when this command fails, as it does where systemctl is missing.
  if (MayProbe(ctx, "systemctl status -- -.mount")) p.OsInit = "systemd";
  return p;
}

// The lock is held through detection, so concurrent first callers wait and share one result.
// Callers get a copy, and what they change in it, such as OsRHeL8, doesn't reach the cache. ctx
// matters just for the call that detects.
Platform GetHostPlatform(const exe::Context& ctx) {
  std::lock_guard lock(HostPlatformMutex());
  auto& cached = HostPlatform();
  if (!cached) cached = DetectHostPlatform(ctx);
  return *cached;
}

// An empty optional clears the cache, and the next GetHostPlatform probes the host again.
void SetHostPlatformForTesting(std::optional<Platform> platform) {
  std::lock_guard lock(HostPlatformMutex());
  HostPlatform() = std::move(platform);
}

void Platform::handleError(const Error& err, bool skip) const {
  if (skip) {
    Logger().Warnf("%s", err.text());
    return;
  }
  MustFail(err);
}

void Platform::AssertPlatformSupported(const ormel::Ormel& cfg, bool skip, const HostStats* stats) {
  // Cleared first, because IsSupported sets the flag but never clears it.
  OsRHeL8 = false;
  if (!IsSupported(*this)) {
    SetCondition("platform_unsupported", "", true);
    handleError(Errorf("platform %s %s %s is not supported yet", Os, OsDistro, OsRevision), skip);
    // Even with skip set, an unsupported platform ends the check here, and memory, disk and kernel
    // are not looked at.
    return;
  }
  SetCondition("platform_unsupported", "", false);
  verifyMinimumSystemRequirements(cfg, skip, stats);
  checkKernelVersion(skip);
}

void Platform::verifyMinimumSystemRequirements(const ormel::Ormel& cfg, bool skip,
                                               const HostStats* stats) {
  const HostStats host = SafeHostStats(stats);
  const uint64_t bytes = Must(host.TotalMemory());
  // Shifting by 20 divides by 1048576 and rounds down: one byte short of 2 GiB is 2047 MiB and
  // falls below the minimum, while exactly 2 GiB passes.
  const uint64_t mib = bytes >> 20;
  if (mib >= kMinimumMemoryMiB) {
    SetCondition("memory_pressure", "", false);
  } else {
    SetCondition("memory_pressure", "", true);
    handleError(Errorf("for normal system operation, a minimum of %d MiB of memory is required. "
                       "The current amount of memory is %d MiB",
                       kMinimumMemoryMiB, mib),
                skip);
  }
  (void)CheckDiskSpaceAndAddMetric(*this, getDockerDiskPath(cfg), kMinimumDockerDiskMiB, skip,
                                   &host);
}

void Platform::checkKernelVersion(bool skip) const {
  auto minimum = ParseKernelVersion(kMinimumKernel);
  if (!minimum) {
    handleError(Errorf("could not create minVer: '%+v'", minimum.error()), skip);
    return;
  }
  // Distribution kernels carry a suffix, as in "3.10.0-1160.el7.x86_64". Left in, it would be read
  // as a pre-release and rank 3.10.0 below the minimum 3.10; cut at the first "-", it leaves
  // "3.10.0", which equals the minimum. Without a "-", find gives npos and the whole string is
  // kept.
  const std::string_view kernel = std::string_view(OsKernel).substr(0, OsKernel.find('-'));
  auto current = ParseKernelVersion(kernel);
  if (!current) {
    handleError(Errorf("could not create current version: '%+v'", current.error()), skip);
    return;
  }
  if (CompareKernelVersions(*current, *minimum) < 0) {
    handleError(Errorf("current Linux kernel version is '%s', but minimum '%s' version is required",
                       OsKernel, kMinimumKernel),
                skip);
  }
}

// A failing disk probe goes through Must and a disk that is too small through handleError, so the
// Status returned is always OK.
Status CheckDiskSpaceAndAddMetric(Platform& platform, const std::string& path, uint64_t minimumMiB,
                                  bool skip, const HostStats* stats) {
  const HostStats host = SafeHostStats(stats);
  const utils::DiskUsage usage = Must(host.DiskUsage(path));
  const uint64_t totalMiB = usage.Total >> 20;
  if (totalMiB < minimumMiB) {
    SetCondition("disk_space_pressure", path, true);
    platform.handleError(
        Errorf("for normal system operation, a minimum of %d MiB of disk space is required in %s. "
               "The current amount of disk space is %d MiB",
               minimumMiB, path, totalMiB),
        skip);
  } else {
    SetCondition("disk_space_pressure", path, false);
  }
  return OkStatus();
}

std::string getDockerDiskPath(const ormel::Ormel& cfg) {
  std::string path = cfg.GetString("nuvra^docker^config^data-root");
  return path.empty() ? "/var/lib/docker" : path;
}

// As with getDockerDiskPath, an empty setting gives the fixed path.
std::string GetEtcdDiskPath(const ormel::Ormel& cfg) {
  std::string path = cfg.GetString(config::kEtcdStoragePathKey);
  return path.empty() ? "/mnt/master-pd" : path;
}

}  // namespace nuvra::system
