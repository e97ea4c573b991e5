/*
 * Creates the agent's metric families once per process, registers them in the default registry and
 * hands out references to them. Every accessor goes through All(), whose first call builds and
 * registers the whole set, so no caller can reach a collector that is not yet registered. The
 * references stay valid because the single static object holds a shared pointer to each family.
 */
#include "agent/pkg/metrics/collectors.h"

#include <memory>

#include "platform/prometheus/registry.h"

namespace nuvra::metrics {
namespace {

struct Collectors {
  std::shared_ptr<prometheus::GaugeVec> start_time =
      prometheus::NewGauge("nuvra_agent_start_time_seconds", "When the node was started");
  // Values are matched to these labels by position, and metricsHandler passes its nine in this
  // same order; a change here must be made there too, or values end up under the wrong label.
  std::shared_ptr<prometheus::GaugeVec> build_info =
      prometheus::NewGaugeVec("nuvra_agent_build_info", "How the nuvra agent was built",
                              {"version", "gitCommit", "gitBranch", "gitTreeState", "buildDate",
                               "buildNumber", "goVersion", "compiler", "platform"});
  std::shared_ptr<prometheus::GaugeVec> status =
      prometheus::NewGaugeVec("nuvra_agent_status", "What status of nuvra agent", {"status"});
  std::shared_ptr<prometheus::GaugeVec> condition = prometheus::NewGaugeVec(
      "nuvra_agent_condition", "What condition of nuvra agent", {"condition", "id"});
  std::shared_ptr<prometheus::CounterVec> operations = prometheus::NewCounterVec(
      "nuvra_agent_runtime_operations", "How many operations", {"operation_type"});
  std::shared_ptr<prometheus::CounterVec> operation_errors = prometheus::NewCounterVec(
      "nuvra_agent_runtime_operations_errors", "How many operations errors", {"operation_type"});
  std::shared_ptr<prometheus::SummaryVec> latency =
      prometheus::NewSummaryVec("nuvra_agent_runtime_operations_latency_microseconds",
                                "Runtime operations latency in microseconds", {"operation_type"});

  Collectors() {
    // The names are fixed and distinct, so a refusal here is a broken
    // build; MustRegister ends the process in that case.
    auto& r = prometheus::DefaultRegistry();
    // The member initializers have run before this body, so every pointer registered here is
    // already set.
    r.MustRegister(start_time);
    r.MustRegister(build_info);
    r.MustRegister(status);
    r.MustRegister(condition);
    r.MustRegister(operations);
    r.MustRegister(operation_errors);
    r.MustRegister(latency);
  }
};

Collectors& All() {
  // A local static is built on first use and by one thread only. A call from another file's static
  // initialization therefore works too, whichever file is initialized first.
  static Collectors collectors;
  return collectors;
}

// Registers the collectors when the process starts, so that they are
// exposed even before anything writes them.
[[maybe_unused]] const bool registered_at_start = (All(), true);

}  // namespace

// This family has no labels, so the empty list picks its only series, and callers get the gauge
// itself instead of the family. It reads 0 until the first scrape has been answered.
prometheus::Gauge& AgentStartTimeSeconds() { return All().start_time->WithLabelValues({}); }
prometheus::GaugeVec& AgentBuildInfo() { return *All().build_info; }
prometheus::GaugeVec& AgentStatus() { return *All().status; }
prometheus::GaugeVec& AgentCondition() { return *All().condition; }
prometheus::CounterVec& RuntimeOperations() { return *All().operations; }
prometheus::CounterVec& RuntimeOperationsErrors() { return *All().operation_errors; }
prometheus::SummaryVec& RuntimeOperationsLatencyMicroseconds() { return *All().latency; }

}  // namespace nuvra::metrics
