#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace nuvra::prometheus {

enum class MetricType { kCounter, kGauge, kSummary };

// The word of the "# TYPE" line.
std::string_view TypeName(MetricType type);

// What a collector exposes: its name, help text, type and label names (in
// the order that WithLabelValues takes the values).
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> label_names;
};

// A value that goes up and down. Safe to use from any thread.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that only goes up. Safe to use from any thread.
class Counter {
 public:
  void Inc() { Add(1); }
  // A negative or NaN increment is dropped: a counter that went down would
  // read as a restart to anyone computing rates from it.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// The sum and the count of observations. No quantiles are kept: nothing in
// the system asks for them, and they would cost memory per series.
class Summary {
 public:
  void Observe(double v);
  struct Snapshot {
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  mutable std::mutex mu_;
  double sum_ = 0;      // guarded by mu_
  uint64_t count_ = 0;  // guarded by mu_
};

// Something the registry can write in the text format.
class Collector {
 public:
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Desc& desc() const { return desc_; }

  // Appends the sample lines (no HELP or TYPE line), series sorted by
  // their label values. Returns how many series were written.
  virtual size_t AppendSamples(std::string& out) const = 0;

 protected:
  explicit Collector(Desc desc);

  // Label names sorted by name, as the samples print them, and for each
  // the position of its value in the caller's order.
  std::vector<size_t> sorted_label_positions_;

  // One line "name<suffix>{labels} value\n"; labels are given in printing
  // order (already sorted by name).
  void AppendLine(std::string& out, std::string_view suffix,
                  const std::vector<std::string>& sortedValues, std::string_view value) const;

 private:
  Desc desc_;
};

// A family of series of one value type, one series per combination of
// label values. Series are made at first use and kept for good. Without
// label names the single series exists from the start.
template <class M>
class Vec : public Collector {
 public:
  Vec(std::string name, std::string help, std::vector<std::string> labelNames = {});

  // The series for the label values (in the order of desc().label_names);
  // fails when their number is wrong or a value is not valid UTF-8. The
  // reference stays valid as long as the collector lives.
  [[nodiscard]] Result<M*> GetMetricWithLabelValues(const std::vector<std::string>& values);
  // As above, but a wrong call is a programming error and ends the process.
  M& WithLabelValues(const std::vector<std::string>& values);

  size_t AppendSamples(std::string& out) const override;

 private:
  mutable std::shared_mutex mu_;
  // Keyed by the label values in printing order, so that iteration gives
  // the exposition order.
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;  // guarded by mu_
};

using GaugeVec = Vec<Gauge>;
using CounterVec = Vec<Counter>;
using SummaryVec = Vec<Summary>;

extern template class Vec<Gauge>;
extern template class Vec<Counter>;
extern template class Vec<Summary>;

// Constructors for the common kinds. A collector without labels has its one
// series from the start (value 0); reach it with WithLabelValues({}).
std::shared_ptr<GaugeVec> NewGauge(std::string name, std::string help);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> label_names);
std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> label_names);
std::shared_ptr<SummaryVec> NewSummaryVec(std::string name, std::string help,
                                          std::vector<std::string> label_names);

}  // namespace nuvra::prometheus
