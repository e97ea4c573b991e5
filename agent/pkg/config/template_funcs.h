#pragma once

#include <memory>

#include "platform/texttemplate/template.h"

namespace nuvra::config {

// The functions the templated configuration values are rendered with. Until
// the start-up code installs the system's function set with
// SetTemplateFuncs, a small built-in set answers: the engine's own
// functions plus coalesce, isSemver and semverCompare, the ones the
// built-in defaults call.
std::shared_ptr<const texttemplate::FuncMap> TemplateFuncs();
// Installs the function set; meant for start-up, before the first load.
void SetTemplateFuncs(texttemplate::FuncMap funcs);

}  // namespace nuvra::config
