#include "agent/pkg/dist/secrets/secrets.h"

namespace nuvra::secrets {
namespace {

class UnavailableController : public Controller {
 public:
  explicit UnavailableController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  Status UpdateAndRestartAllOnChange(const std::string&, const std::string&, const std::string&,
                                     Time) override {
    return std::unexpected(Error(kNotAvailable));
  }

 private:
  exe::Context ctx_;
};

}  // namespace

std::unique_ptr<Controller> NewSecretsController(const exe::Context& ctx) {
  return std::make_unique<UnavailableController>(ctx);
}

}  // namespace nuvra::secrets
