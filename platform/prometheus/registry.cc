/*
 * Keeps the registered collectors in a map keyed by metric name and renders them as Prometheus
 * text. Register checks a collector's description, then looks for name clashes and inserts under
 * one lock, so two threads cannot both claim a name. Gather copies the shared pointers under that
 * lock and renders after releasing it, so a slow collector does not block registration, while
 * Describe holds the lock throughout. The map's key order gives both of them their sorting by
 * name.
 */
#include "platform/prometheus/registry.h"

#include <new>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/must.h"
#include "base/unicode.h"
#include "platform/prometheus/text.h"

namespace nuvra::prometheus {
namespace {

// A summary named rpc claims rpc, rpc_sum and rpc_count, so a later collector called rpc_sum is
// refused even though no map key has that name.
std::vector<std::string> ExposedNames(const Desc& d) {
  if (d.type == MetricType::kSummary) return {d.name, d.name + "_sum", d.name + "_count"};
  return {d.name};
}

}  // namespace

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return std::unexpected(Error("cannot register a null collector"));
  const Desc& d = collector->desc();
  if (!IsValidMetricName(d.name)) {
    return std::unexpected(Errorf("%q is not a valid metric name", d.name));
  }
  if (!ValidUTF8(d.help)) {
    return std::unexpected(Errorf("help text of %s is not valid UTF-8", d.name));
  }
  std::set<std::string_view> seen;
  for (const auto& label : d.label_names) {
    if (!IsValidLabelName(label)) {
      return std::unexpected(Errorf("%s: %q is not a valid label name", d.name, label));
    }
    if (d.type == MetricType::kSummary && label == "quantile") {
      return std::unexpected(
          Errorf("%s: \"quantile\" is not allowed as a label name in summaries", d.name));
    }
    if (!seen.insert(label).second) {
      return std::unexpected(Errorf("%s: duplicate label name %q", d.name, label));
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& name : ExposedNames(d)) {
    for (const auto& [_, other] : collectors_) {
      for (const auto& taken : ExposedNames(other->desc())) {
        if (taken == name) {
          return std::unexpected(
              Errorf("%s: the name %s is already exposed by %s", d.name, name, other->desc().name));
        }
      }
    }
  }
  // The scan above has ruled out an equal key, so emplace cannot silently drop the collector.
  collectors_.emplace(d.name, std::move(collector));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> collector) {
  Must(Register(std::move(collector)));
}

std::string Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors.reserve(collectors_.size());
    for (const auto& [_, c] : collectors_) collectors.push_back(c);
  }
  std::string out;
  std::string samples;
  for (const auto& c : collectors) {
    samples.clear();
    // Samples go to a scratch buffer first, because the HELP and TYPE lines must precede them and
    // are written only when there are any.
    if (c->AppendSamples(samples) == 0) continue;
    const Desc& d = c->desc();
    out += "# HELP ";
    out += d.name;
    out += ' ';
    AppendEscapedHelp(out, d.help);
    out += "\n# TYPE ";
    out += d.name;
    out += ' ';
    out += TypeName(d.type);
    out += '\n';
    out += samples;
  }
  return out;
}

std::vector<Desc> Registry::Describe() const {
  std::lock_guard lock(mu_);
  std::vector<Desc> out;
  out.reserve(collectors_.size());
  for (const auto& [_, c] : collectors_) out.push_back(c->desc());
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: a serving thread may still gather while the process
  // runs its exit handlers.
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  // The function-local static makes the construction happen once even with concurrent first calls,
  // and a bare pointer has no destructor to run at exit.
  static Registry* registry = new (storage) Registry();
  return *registry;
}

}  // namespace nuvra::prometheus
