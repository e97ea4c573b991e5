#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/exe/cmd.h"
#include "agent/pkg/exe/context.h"

// etcd backup, restore and etcdctl on masters, read from the current
// configuration. etcdctl runs in a throw-away container of the etcd image
// that sees the certificates, data directory and network of the etcd static
// pod, as its manifest describes them.
namespace nuvra::etcd {

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}

  // Runs etcdctl (API version 3) with args and logs what it printed.
  // Returns the exit status of etcdctl's container run (0 when it
  // succeeded), or 1 when etcdctl could not be run at all or did not end
  // on its own; a failure comes after its ERROR line.
  [[nodiscard]] int RunEtcdctl(const std::vector<std::string>& args) const;
  // Saves a snapshot of the member's database into file. The container
  // writes it into a private directory; file is only replaced after a
  // successful run. False after the ERROR line of a failure.
  [[nodiscard]] bool MustBackup(const std::string& file) const;
  // Stages file as <etcd_storage^path>/etcd/restore.db, which the etcd pod
  // restores at its next start. A snapshot already staged is refused.
  // False after the ERROR line of a failure.
  [[nodiscard]] bool MustRestore(const std::string& file) const;

 private:
  int runEtcdctl(const std::vector<std::string>& extraVolumes,
                 const std::vector<std::string>& args) const;

  exe::Context ctx_;
};

inline Controller NewEtcdController(const exe::Context& ctx) { return Controller(ctx); }

// The container description for etcdctl from the etcd static pod manifest
// at manifestPath: none (after its ERROR line) when the manifest cannot be
// read or has no etcd container.
std::optional<exe::DockerRun> newEtcdctlCommandTemplate(const std::string& manifestPath,
                                                        const std::string& image);

}  // namespace nuvra::etcd
