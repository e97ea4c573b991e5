#pragma once

#include <string>

#include "agent/pkg/exe/context.h"
#include "base/error.h"

// Host preparation: packages, repositories, settings and service units of
// the agent (Controller) and of the seeder (SeederController).
namespace nuvra::setup {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // Prepares the host and records digest as the installation's digest. A
  // failure ends the process (status 2) after its ERROR line.
  void MustSetup(const std::string& digest) const;
  // Writes the bootstrap profile's configuration file from the process-wide
  // setup options (see bootstrap.h).
  [[nodiscard]] Status prepareBootstrapBaremetalConfig() const;

 private:
  exe::Context ctx_;
};

class SeederController {
 public:
  explicit SeederController(exe::Context ctx) : ctx_(std::move(ctx)) {}
  // Installs the seeder's service and files. A failure ends the process
  // (status 2) after its ERROR line.
  void MustSetup() const;

 private:
  exe::Context ctx_;
};

// Each with a fresh command runner.
inline Controller NewSetupController() { return Controller(exe::NewContext()); }
inline SeederController NewSeederSetupController() { return SeederController(exe::NewContext()); }

// This build carries no platform providers yet; both setups stop with this.
inline constexpr const char* kNotAvailable =
    "the host setup (platform providers, packages and service units) is not available in this "
    "build";

}  // namespace nuvra::setup
