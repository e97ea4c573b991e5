/*
 * Builds the registry's errors and recognizes them again. There is no class for each failure: a
 * maker sets a fixed text and mostly a kind, or wraps the cause in a fixed context, and the
 * matching Is function compares those same parts. A changed message therefore needs its Is
 * function changed with it. LogError stands apart and prints one line.
 */
#include "ormel/errors.h"

#include <cstdio>
#include <ctime>

#include "base/format.h"

namespace nuvra::ormel {
namespace {

constexpr std::string_view kParseContext = "While parsing config";
constexpr std::string_view kMarshalContext = "While marshaling config";

// The kind alone is not enough, since both unsupported-type errors are kInvalid. The infix
// separates the two file errors, whose texts start alike.
bool HasShape(const Error& e, ErrorKind kind, std::string_view prefix,
              std::string_view infix = {}) {
  return e.kind() == kind && e.text().starts_with(prefix) &&
         (infix.empty() || e.text().find(infix) != std::string::npos);
}

}  // namespace

Error ConfigParseError(const Error& cause) {
  return Error::Wrap(cause, std::string(kParseContext));
}
Error ConfigMarshalError(const Error& cause) {
  return Error::Wrap(cause, std::string(kMarshalContext));
}
Error UnsupportedConfigError(std::string_view type) {
  return Error(Sprintf("Unsupported Config Type %q", type), ErrorKind::kInvalid);
}
Error UnsupportedRemoteProviderError(std::string_view provider) {
  return Error(Sprintf("Unsupported Remote Provider Type %q", provider), ErrorKind::kInvalid);
}
Error RemoteConfigError(std::string_view text) {
  // No kind is given, and IsRemoteConfigError counts on the default being kOther.
  return Error(Sprintf("Remote Configurations Error: %s", text));
}
Error ConfigFileNotFoundError(std::string_view name, const std::vector<std::string>& locations) {
  // The list is formatted first and quoted as a whole, so /a and /b appear as "[/a /b]" in one
  // pair of quotes.
  return Error(Sprintf("Config File %q Not Found in %q", name, Sprintf("%v", locations)),
               ErrorKind::kNotExist);
}
Error ConfigFileAlreadyExistsError(std::string_view file) {
  return Error(Sprintf("Config File %q Already Exists", file), ErrorKind::kExist);
}

bool IsConfigParseError(const Error& e) { return e.context() == kParseContext; }
bool IsConfigMarshalError(const Error& e) { return e.context() == kMarshalContext; }
bool IsUnsupportedConfigError(const Error& e) {
  return HasShape(e, ErrorKind::kInvalid, "Unsupported Config Type \"");
}
bool IsUnsupportedRemoteProviderError(const Error& e) {
  return HasShape(e, ErrorKind::kInvalid, "Unsupported Remote Provider Type \"");
}
bool IsRemoteConfigError(const Error& e) {
  return HasShape(e, ErrorKind::kOther, "Remote Configurations Error: ");
}
bool IsConfigFileNotFoundError(const Error& e) {
  return HasShape(e, ErrorKind::kNotExist, "Config File \"", "\" Not Found in \"");
}
bool IsConfigFileAlreadyExistsError(const Error& e) {
  return HasShape(e, ErrorKind::kExist, "Config File \"", "\" Already Exists");
}

void LogError(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The _r form fills the local tm, so concurrent calls share no buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = Sprintf("ERROR %s %s\n", stamp, message);
  // One fwrite for the whole line keeps lines from different threads from mixing.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nuvra::ormel
