#include "agent/pkg/dist/secrets/master.h"

namespace nuvra::secrets {

Result<SecretsResult> masterProcess(config::Config&, std::string_view, std::string_view, StartTime,
                                    const MasterDownloads&, const MasterUploads&,
                                    const MasterEnv&) {
  return std::unexpected(Error("the master secrets pass is not available in this build"));
}

}  // namespace nuvra::secrets
