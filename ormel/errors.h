#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The registry's error kinds. Each is an nuvra::Error with a fixed text; the
// Is* tests tell them apart (the loader goes on without a file only on
// ConfigFileNotFoundError).
namespace nuvra::ormel {

// "While parsing config: <reader's message>"; the reader's error is the cause.
Error ConfigParseError(const Error& cause);
// "While marshaling config: <writer's message>".
Error ConfigMarshalError(const Error& cause);
// "Unsupported Config Type %q".
Error UnsupportedConfigError(std::string_view type);
// "Unsupported Remote Provider Type %q".
Error UnsupportedRemoteProviderError(std::string_view provider);
// "Remote Configurations Error: %s".
Error RemoteConfigError(std::string_view text);
// "Config File %q Not Found in %q", the locations written as [a b c].
Error ConfigFileNotFoundError(std::string_view name, const std::vector<std::string>& locations);
// "Config File %q Already Exists".
Error ConfigFileAlreadyExistsError(std::string_view file);

bool IsConfigParseError(const Error& e);
bool IsConfigMarshalError(const Error& e);
bool IsUnsupportedConfigError(const Error& e);
bool IsUnsupportedRemoteProviderError(const Error& e);
bool IsRemoteConfigError(const Error& e);
bool IsConfigFileNotFoundError(const Error& e);
bool IsConfigFileAlreadyExistsError(const Error& e);

// Writes one diagnostic line of level ERROR to standard output:
// "ERROR 2021/03/16 13:26:07 <message>". The registry shows nothing below
// ERROR.
void LogError(std::string_view message);

}  // namespace nuvra::ormel
