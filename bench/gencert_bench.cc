// Times the making of a whole cluster certificate set (sixteen RSA-2048 keys:
// two CAs, thirteen certificates and the service-account key), one
// certificate issued by an existing CA, and the validation of a healthy set,
// which generates no key.
//
//   bench_gencert [rounds, default 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/pkg/gencert/cert_factory.h"
#include "common/pkg/gencert/cluster_certificates.h"

namespace {

using Clock = std::chrono::steady_clock;
using nuvra::gencert::ClusterCertificates;

// ValidateAndUpdate below is given these same names, so a set made from them should need no
// change.
const std::vector<std::string> kAPIServerSANs = {"10.0.0.10",
                                                 "10.0.0.11",
                                                 "10.0.0.12",
                                                 "kubernetes",
                                                 "kubernetes.default",
                                                 "kubernetes.default.svc",
                                                 "kubernetes.default.svc.cluster.local",
                                                 "127.0.0.1",
                                                 "10.96.0.1"};
const std::vector<std::string> kEtcdSANs = {"10.0.0.10", "10.0.0.11", "10.0.0.12", "127.0.0.1"};

// Runs fn rounds times and prints the spread. rounds must be at least 1, since the median, front()
// and back() all need a sample; main clamps its argument for this.
void Report(const char* what, int rounds, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Sorting puts the minimum first and the maximum last. The median is the upper one for an even
  // count: with 20 samples it is ms[10], the eleventh smallest.
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%-44s mean %9.1f ms  median %9.1f ms  min %9.1f ms  max %9.1f ms  (%d rounds)\n",
              what, sum / rounds, ms[ms.size() / 2], ms.front(), ms.back(), rounds);
}

// Ends the process from inside a timed function, so no figures are printed for a step that failed.
void Die(const std::string& what) {
  std::fprintf(stderr, "bench_gencert: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // Each round overwrites this set, so the later measurements work on the one from the last round.
  ClusterCertificates kept;
  Report("whole cluster set (16 RSA-2048 keys)", rounds, [&] {
    auto set = nuvra::gencert::GetClusterCertificates("bench", kAPIServerSANs, kEtcdSANs);
    if (!set) Die(set.error().text());
    kept = std::move(*set);
  });

  auto factory = nuvra::gencert::LoadCertFactory(kept.Pairs.at("ca"));
  if (!factory) Die(factory.error().text());
  // Cheaper steps run more often for steadier figures: 5 rounds become 20 here and 100 for the
  // validation.
  Report("one client certificate (1 RSA-2048 key)", rounds * 4, [&] {
    if (!factory->CreateKubelet()) Die("issue failed");
  });

  Report("validation of a healthy set (no key)", rounds * 20, [&] {
    auto u = kept.ValidateAndUpdate("bench", kAPIServerSANs, kEtcdSANs);
    // A change would mean that certificates were remade, and the time would no longer be that of a
    // validation alone.
    if (u.Err || u.Changed) Die("a healthy set was changed");
  });
  return 0;
}
