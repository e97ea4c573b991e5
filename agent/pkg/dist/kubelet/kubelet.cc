#include "agent/pkg/dist/kubelet/kubelet.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/system/service.h"
#include "base/unicode.h"
#include "common/pkg/util/errors.h"
#include "platform/http/client.h"

namespace nuvra::kubelet {

bool Controller::IsKubeletRunning() const {
  return system::Controller(ctx_).ServiceStatus(kKubeletService).has_value();
}

Status Controller::RestartKubelet() const { return std::unexpected(Error(kRestartNotAvailable)); }

}  // namespace nuvra::kubelet
