/*
 * Holds metric values and renders them as sample lines of the Prometheus text format. A caller
 * names a series by its label values in declared order; the family reorders them by label name,
 * and that order serves as map key and as print order. The map's lock covers only finding, adding
 * and listing series. Updates go through the returned pointer without it, so each value type
 * protects itself with an atomic or a mutex.
 */
#include "platform/prometheus/collectors.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/format.h"
#include "base/must.h"
#include "base/unicode.h"
#include "platform/prometheus/text.h"

namespace nuvra::prometheus {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
  }
  // Reached only by a value outside the enumerators.
  return "untyped";
}

void Counter::Add(double v) {
  // Written as a negation so that NaN is caught as well: v < 0 would be false for it, and one NaN
  // would spoil the total for good.
  if (!(v >= 0)) return;
  // Relaxed order is enough because no other data is published through the value; the atomic
  // addition alone keeps concurrent increments from being lost.
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Summary::Observe(double v) {
  // Both fields change under one lock, so Read cannot return a sum whose count lags behind.
  std::lock_guard lock(mu_);
  sum_ += v;
  ++count_;
}

Summary::Snapshot Summary::Read() const {
  std::lock_guard lock(mu_);
  return {sum_, count_};
}

// Sorts positions instead of the names, leaving the declared order in desc_ intact. Labels
// {"zeta", "alpha"} give positions {1, 0}: print alpha first, taking its value from index 1.
Collector::Collector(Desc desc) : desc_(std::move(desc)) {
  sorted_label_positions_.resize(desc_.label_names.size());
  std::iota(sorted_label_positions_.begin(), sorted_label_positions_.end(), 0);
  std::stable_sort(
      sorted_label_positions_.begin(), sorted_label_positions_.end(),
      [this](size_t a, size_t b) { return desc_.label_names[a] < desc_.label_names[b]; });
}

void Collector::AppendLine(std::string& out, std::string_view suffix,
                           const std::vector<std::string>& sortedValues,
                           std::string_view value) const {
  out += desc_.name;
  out += suffix;
  // Without labels the braces are left out too, as in "aa_start_seconds 0".
  if (!sortedValues.empty()) {
    out += '{';
    for (size_t i = 0; i < sortedValues.size(); ++i) {
      if (i > 0) out += ',';
      out += desc_.label_names[sorted_label_positions_[i]];
      out += "=\"";
      AppendEscapedLabelValue(out, sortedValues[i]);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

namespace {

// A type other than Counter and Summary is reported as a gauge, so a new value type needs its own
// branch here.
template <class M>
constexpr MetricType TypeOf() {
  if constexpr (std::is_same_v<M, Counter>) {
    return MetricType::kCounter;
  } else if constexpr (std::is_same_v<M, Summary>) {
    return MetricType::kSummary;
  } else {
    return MetricType::kGauge;
  }
}

}  // namespace

template <class M>
Vec<M>::Vec(std::string name, std::string help, std::vector<std::string> labelNames)
    : Collector(Desc{std::move(name), std::move(help), TypeOf<M>(), std::move(labelNames)}) {
  // The key is the empty vector, which is what a lookup with {} builds, so that lookup finds this
  // series.
  if (desc().label_names.empty()) {
    series_.emplace(std::vector<std::string>{}, std::make_unique<M>());
  }
}

template <class M>
Result<M*> Vec<M>::GetMetricWithLabelValues(const std::vector<std::string>& values) {
  const auto& names = desc().label_names;
  // Must come before the loop, which indexes values by positions taken from the label names.
  if (values.size() != names.size()) {
    return std::unexpected(
        Errorf("%s: inconsistent label cardinality: expected %d label values but got %d in %v",
               desc().name, names.size(), values.size(), values));
  }
  std::vector<std::string> key;
  key.reserve(values.size());
  // Builds the key in print order: for labels {"zeta", "alpha"} the values {"z2", "a1"} become
  // {"a1", "z2"}.
  for (size_t pos : sorted_label_positions_) {
    if (!ValidUTF8(values[pos])) {
      return std::unexpected(
          Errorf("%s: label value %q is not valid UTF-8", desc().name, values[pos]));
    }
    key.push_back(values[pos]);
  }
  {
    // The common case, an existing series, needs only the shared lock. The block releases it
    // before the exclusive lock is taken; a shared_mutex cannot be upgraded, and holding both
    // would deadlock.
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the key between the two locks. Then try_emplace leaves that
  // series in place and inserted is false. A new metric is filled in before the lock is released,
  // so no reader meets a null pointer.
  auto [it, inserted] = series_.try_emplace(std::move(key));
  if (inserted) it->second = std::make_unique<M>();
  return it->second.get();
}

template <class M>
M& Vec<M>::WithLabelValues(const std::vector<std::string>& values) {
  return *Must(GetMetricWithLabelValues(values));
}

template <class M>
size_t Vec<M>::AppendSamples(std::string& out) const {
  std::shared_lock lock(mu_);
  std::string value;
  for (const auto& [labels, metric] : series_) {
    if constexpr (std::is_same_v<M, Summary>) {
      // One snapshot feeds both lines, so the printed sum and count belong together even while
      // observations go on.
      Summary::Snapshot s = metric->Read();
      value.clear();
      AppendValue(value, s.sum);
      AppendLine(out, "_sum", labels, value);
      AppendLine(out, "_count", labels, std::to_string(s.count));
    } else {
      value.clear();
      AppendValue(value, metric->Value());
      AppendLine(out, "", labels, value);
    }
  }
  // Counts series, not lines: a summary with one series writes two lines and returns 1.
  return series_.size();
}

// The header declares these instantiations extern and the member bodies are only here, so a
// further value type needs a line in both places to link.
template class Vec<Gauge>;
template class Vec<Counter>;
template class Vec<Summary>;

std::shared_ptr<GaugeVec> NewGauge(std::string name, std::string help) {
  return std::make_shared<GaugeVec>(std::move(name), std::move(help));
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(std::move(name), std::move(help), std::move(label_names));
}

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(std::move(name), std::move(help), std::move(label_names));
}

std::shared_ptr<SummaryVec> NewSummaryVec(std::string name, std::string help,
                                          std::vector<std::string> label_names) {
  return std::make_shared<SummaryVec>(std::move(name), std::move(help), std::move(label_names));
}

}  // namespace nuvra::prometheus
