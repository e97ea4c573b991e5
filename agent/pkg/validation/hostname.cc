/*
 * Rejects a machine hostname that contains an underscore, and passes on a failure to read the
 * name.
 */
#include "agent/pkg/validation/hostname.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"

namespace nuvra::validation {

Status ValidateHostname() {
  // The zeroed last byte is withheld from the call, so the name stays terminated even if it fills
  // the buffer.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    const Error err = Error::Errno(errno, "gethostname");
    return std::unexpected(Errorf("error while getting machine hostname: %+v", err));
  }
  const std::string name = buf;
  if (name.find('_') != std::string::npos) {
    return std::unexpected(
        Errorf("invalid character in node hostname (see RFC952) some k8s components may work "
               "incorrectly: %+v",
               name));
  }
  return {};
}

}  // namespace nuvra::validation
