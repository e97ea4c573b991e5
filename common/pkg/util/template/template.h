#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/texttemplate/template.h"

// The one function set that configuration values, the kubelet configuration,
// static pod manifests and add-ons are rendered with: the generic library,
// the filter library (its names that the generic library already holds only
// as "gtf_<name>") and the system's own functions toYaml, toYamlN, sha256,
// sha256Files, isIP, isSemver, urlHostname and urlPort.
namespace nuvra::templatefuncs {

// The process-wide set, built on first use and read-only afterwards; any
// thread may render with it. Call it once during start-up so that a clash of
// names stops the process there.
const texttemplate::FuncMap& FuncMap();
// The same set, shared without copying (Template::Funcs takes it).
std::shared_ptr<const texttemplate::FuncMap> SharedFuncMap();

// The system's own eight functions.
texttemplate::FuncMap OwnFuncs();

// Merges the libraries with own. A filter whose name is taken is added as
// "gtf_<name>"; when that is taken too, or when one of own's names is taken,
// the merge fails with a message naming the function.
[[nodiscard]] Result<texttemplate::FuncMap> Compose(const texttemplate::FuncMap& generic,
                                                    const texttemplate::FuncMap& filters,
                                                    const texttemplate::FuncMap& own);
// Compose over the two libraries; a clash ends the process (status 2).
texttemplate::FuncMap compositeFuncMap(const texttemplate::FuncMap& own);

// The own functions' rules, callable without a template.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without port and brackets
  std::string port;    // "" when the URL names none
};
// Reads text as a URL; a text without a scheme is read with "https://" in
// front. A text that does not parse gives empty parts.
URLParts ParseURL(std::string_view text);
bool IsIP(std::string_view text);

}  // namespace nuvra::templatefuncs
