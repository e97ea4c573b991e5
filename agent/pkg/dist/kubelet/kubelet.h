#pragma once

#include <functional>
#include <map>
#include <string>

#include "agent/pkg/config/flag_map.h"
#include "agent/pkg/dist/kubelet/flags.h"
#include "agent/pkg/dist/system/service.h"
#include "agent/pkg/exe/context.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/value.h"

namespace nuvra::config {
class Config;
}

// The kubelet as the agent's loop watches it: its service, its local health
// endpoints, and (later) its configuration and restart.
namespace nuvra::kubelet {

// The service that runs the kubelet.
inline constexpr const char* kKubeletService = "nuvra-kubelet";

class Controller {
 public:
  explicit Controller(exe::Context ctx) : ctx_(std::move(ctx)) {}
  virtual ~Controller() = default;

  // Whether the service manager reports the kubelet's service as running.
  virtual bool IsKubeletRunning() const;
  // Stops the kubelet's service; whether that worked is not reported.
  [[nodiscard]] Status StopKubelet() const;
  // Stops the kubelet and re-establishes everything it depends on, in
  // order: SELinux mode, kernel modules, the current master, the kubelet
  // directory's shared mount, the CA bundle, flags and configuration, the
  // rendered files, time sync, the DNS resolver file, the cgroup mount,
  // iscsid, registry credentials, the binaries, the iptables lock, swap,
  // the masters' server certificates and the environment file; then starts
  // the kubelet. The first failing step ends the sequence with the kubelet
  // stopped.
  [[nodiscard]] virtual Status RestartKubelet() const;

  // Masters: the API server's and etcd's serving pairs of this master in
  // <safe_config_dir>/instance, taken from current/ or kept when they still
  // fit, else issued by the cluster CA; the explicit API server pair and the
  // server-name pairs of the configuration copied there as they are.
  [[nodiscard]] Status prepareServerCertificatesOnMaster(const config::Config& cfg,
                                                         const Clock& clock = SystemClock()) const;

  // Puts the kubelet and kubectl into <nuvra_dir>/bin and the CNI plugins
  // into /opt/cni/bin, each set from its configured archive URL, else (or
  // when that fails) from a run of the hyperkube image, whose client
  // configuration directory (with the registry credentials) is
  // clientConfigDir.
  [[nodiscard]] Status extractKubeletAndCNI(const config::Config& cfg,
                                            const std::string& clientConfigDir) const;
  // Downloads the archive at url through the download cache below
  // <nuvra_dir>/var/lib (checked against nuvra^binary^<set>^sha256 when
  // that is set), unpacks the set's members into <nuvra_dir>/var/tmp/<set>
  // and hands that directory to install.
  [[nodiscard]] Status extractFilesFromURL(
      const config::Config& cfg, const std::string& url, const std::string& set,
      const std::function<Status(const std::string&)>& install) const;

  // Every component's command line from flagMaps (the configured maps,
  // with the API server's serving-certificate flags added) and the
  // kubelet's configuration document, adjusted to this node: runtime,
  // API endpoint, registration, labels and taints, DNS, host name, cgroup
  // driver and NVIDIA support.
  [[nodiscard]] Result<FlagsAndConfigs> generateFlagsAndConfigs(
      const config::Config& cfg, std::map<std::string, config::FlagMap> flagMaps) const;

  // Renders everything the node's components read from the template set:
  // each component's kubeconfig, then the static pods (every node's, and
  // the masters'), the add-ons (masters render them, every node keeps its
  // add-on directory in step), the files of <var_lib_dir>,
  // <cluster_config_dir>, <safe_config_dir> and "/". flags are the
  // components' command lines, configs the components' configuration
  // documents, caBundle the cluster CA bundle in standard Base64. The
  // first failing step ends the pass; a group with a broken template
  // writes nothing.
  [[nodiscard]] Status updateManifestsAddonsConfigs(
      const config::Config& cfg, const std::map<std::string, std::vector<std::string>>& flags,
      bool nvidia, const Value::Map& configs, const std::string& caBundle) const;
  // <var_lib_dir>/<component>/kubeconfig (0600): the API server at
  // endpoint, trusted through caBundle, and the component's own pair from
  // <safe_config_dir>/current.
  [[nodiscard]] Status generateComponentConfig(const config::Config& cfg,
                                               const std::string& component,
                                               const std::string& caBundle,
                                               const std::string& endpoint) const;

 protected:
  // The host's distribution family ("debian", "fedora", ...).
  virtual std::string hostDistroFamily() const;
  // The service manager's operations, over a context of their own.
  virtual system::Controller serviceController() const;
  // The registry credentials of the container runtimes.
  [[nodiscard]] virtual Status authenticateRegistries() const;
  // Points the host's time service at ntp_servers through the host's
  // platform provider; failures are logged, never returned.
  virtual void setupTimeSync(const config::Config& cfg) const;

  // SELinux to nuvra^selinux^runtime_state; never fails.
  void setSelinuxState(const config::Config& cfg) const;
  // swapoff, then /proc/swaps must list no device.
  [[nodiscard]] Status disableSwapAndCheck() const;
  // <k>/resolv.conf linked to the host's resolver file, or to a copy
  // (<k>/resolv.fixed.conf) with the loopback and cluster DNS name servers
  // commented out.
  [[nodiscard]] Status updateResolverFile(const config::Config& cfg, const std::string& k) const;

  // The host's full name ("hostname -f"); empty when it cannot be had.
  std::string fullHostname() const;
  // Adds --hostname-override as nuvra^features^full_hostname_override asks.
  [[nodiscard]] Status overrideHostname(const config::Config& cfg, config::FlagMap& kubelet) const;

  exe::Context ctx_;
  // Where the template set's "root_dir" files go, and the host's own paths
  // (/etc/resolv.conf, /opt/cni, /proc/swaps, /run/xtables.lock).
  std::string rootDir_ = "/";
};

inline Controller NewKubeletController(const exe::Context& ctx) { return Controller(ctx); }

// How long all probes of the kubelet in one monitoring cycle may take
// together, short against the cycle's period (30 s by default).
inline constexpr Duration kKubeletProbeBudget{10 * Duration::kSecond};

// One time limit shared by every probe of one monitoring cycle: a kubelet
// that accepts connections and never answers holds the cycle no longer
// than this in all, however many probes the cycle makes. Only the time the
// probes take counts (a kubelet restart between them does not).
class ProbeBudget {
 public:
  explicit ProbeBudget(Duration total = kKubeletProbeBudget, const Clock& clock = SystemClock())
      : total_(total), clock_(&clock) {}
  // The whole budget again, for the next cycle.
  void Reset() { spent_ = Duration{}; }
  // What is left of it, never below zero.
  Duration Remaining() const {
    return spent_.ns < total_.ns ? Duration{total_.ns - spent_.ns} : Duration{};
  }
  Duration Total() const { return total_; }
  const Clock& clock() const { return *clock_; }
  // Counts the time since start as spent.
  void Spend(Clock::MonotonicTime start) {
    spent_.ns += Duration::From(clock_->MonotonicNow() - start).ns;
  }

 private:
  Duration total_;
  const Clock* clock_;
  Duration spent_;
};

// Where the kubelet answers on this host; tests point these elsewhere.
struct Endpoints {
  std::string Health = "http://127.0.0.1:10248";
  std::string ReadOnly = "http://127.0.0.1:10255";
  std::string Secure = "https://127.0.0.1:10250";
  // Each request's limit: a kubelet that accepts and never answers must not
  // hold the loop for long.
  Duration Timeout{10 * Duration::kSecond};
  // The cycle's budget every request draws on (none: Timeout alone). Once
  // it is spent, probes fail at once without a request.
  ProbeBudget* Budget = nullptr;
};

// None when one of the kubelet's health endpoints answers with a status
// from 200 to 399: first "/healthz/syncloop" on the health, read-only and
// secure ports, then, when syncloop is not served there, "/healthz" on the
// same three. Otherwise the joined probe failures. The secure port is
// reached with the kubelet's client key pair from
// <safe_config_dir>/current/kubelet.{crt,key}.
[[nodiscard]] Status IsKubeletAlive(const config::Config& cfg,
                                    const Endpoints& endpoints = Endpoints());

// The node name the kubelet registered under, from its stats summary on
// the read-only port, else on the secure port. Empty without an error when
// both answered without a name.
[[nodiscard]] Result<std::string> GetKubeletNodeName(const config::Config& cfg,
                                                     const Endpoints& endpoints = Endpoints());

// None when every kube-system pod without an owner (the static pods) in
// the kubelet's pod list is ready; otherwise the joined "not ready"
// failures. The list comes from the read-only port, else the secure port.
[[nodiscard]] Status IsKubeSystemPodsAlive(const config::Config& cfg,
                                           const Endpoints& endpoints = Endpoints());

// The readers of the kubelet's answers behind the two probes above, on an
// answer's text: the node name of a stats summary, and the judgement of a
// pod list. A field of another type is an error naming it.
[[nodiscard]] Result<std::string> readSummaryNodeName(const std::string& summary);
[[nodiscard]] Status readStaticPodsReadiness(const std::string& podList);

}  // namespace nuvra::kubelet
