#include "agent/pkg/dist/repository/repository.h"

namespace nuvra::repository {

Status Controller::AuthenticateRegistries() const { return std::unexpected(Error(kNotAvailable)); }

}  // namespace nuvra::repository
