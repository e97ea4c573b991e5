#pragma once

#include <string>
#include <vector>

#include "agent/pkg/exe/context.h"

// etcd backup, restore and etcdctl on masters, read from the current
// configuration.
namespace nuvra::etcd {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}

  // Saves a snapshot of the master's etcd into file. On a node that is not a
  // master only an ERROR line; on a master a failure ends the process
  // (status 2) after its ERROR line.
  void MustBackup(const std::string& file) const;
  // Runs etcdctl with args on a master; failures are only logged.
  void RunEtcdctl(const std::vector<std::string>& args) const;
  // Stages file for the etcd pod's next start. As MustBackup for failures.
  void MustRestore(const std::string& file) const;

 private:
  exe::Context ctx_;
};

inline Controller NewEtcdController(const exe::Context& ctx) { return Controller(ctx); }

// This build runs no etcd containers yet; a master's request fails with this
// text.
inline constexpr const char* kNotAvailable =
    "running etcdctl in the etcd container is not available in this build";

}  // namespace nuvra::etcd
