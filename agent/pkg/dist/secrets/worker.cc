#include "agent/pkg/dist/secrets/worker.h"

namespace nuvra::secrets {

Result<SecretsResult> workerProcess(config::Config&, const DownloadOperation&) {
  return std::unexpected(Error("the worker secrets pass is not available in this build"));
}

}  // namespace nuvra::secrets
