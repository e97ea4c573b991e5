#pragma once

#include "platform/prometheus/collectors.h"

namespace nuvra::metrics {

// The process-wide collectors, created and registered in the default
// registry when the process starts. Any thread may write them.

// nuvra_agent_start_time_seconds: set by the /metrics handler after each
// answer.
prometheus::Gauge& AgentStartTimeSeconds();
// nuvra_agent_build_info, labels version, gitCommit, gitBranch,
// gitTreeState, buildDate, buildNumber, goVersion, compiler, platform.
prometheus::GaugeVec& AgentBuildInfo();
// nuvra_agent_status, label status.
prometheus::GaugeVec& AgentStatus();
// nuvra_agent_condition, labels condition and id.
prometheus::GaugeVec& AgentCondition();
// nuvra_agent_runtime_operations, label operation_type.
prometheus::CounterVec& RuntimeOperations();
// nuvra_agent_runtime_operations_errors, label operation_type.
prometheus::CounterVec& RuntimeOperationsErrors();
// nuvra_agent_runtime_operations_latency_microseconds, label
// operation_type: sum and count only.
prometheus::SummaryVec& RuntimeOperationsLatencyMicroseconds();

}  // namespace nuvra::metrics
