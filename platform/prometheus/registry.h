#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/prometheus/collectors.h"

namespace nuvra::prometheus {

// A set of collectors with distinct names, written out in the text format.
// Registration and gathering may happen on any thread.
class Registry {
 public:
  // Refuses invalid metric or label names, a summary with a "quantile"
  // label, and any name already exposed by another collector (a summary
  // exposes its name with "_sum" and "_count" too).
  [[nodiscard]] Status Register(std::shared_ptr<Collector> collector);
  // As Register; a refusal is a programming error and ends the process.
  void MustRegister(std::shared_ptr<Collector> collector);

  // The text exposition (format 0.0.4): collectors sorted by name, each
  // with its HELP and TYPE lines and its series sorted by label values.
  // A collector without any series is left out.
  std::string Gather() const;

  // What every registered collector exposes, sorted by name, whether or
  // not it has series yet: the reference of the metrics is made from it.
  std::vector<Desc> Describe() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> collectors_;  // guarded by mu_
};

// The process-wide registry that the system's collectors live in.
Registry& DefaultRegistry();

}  // namespace nuvra::prometheus
