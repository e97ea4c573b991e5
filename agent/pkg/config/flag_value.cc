/*
 * Adapts a command-line flag to the registry's flag interface by forwarding each question to the
 * flag at the time it is asked.
 */
#include "agent/pkg/config/flag_value.h"

#include <string>

namespace nuvra::config {
namespace {

class CliFlagValue : public ormel::FlagValue {
 public:
  explicit CliFlagValue(const cli::Flag& flag) : flag_(flag) {}

  bool HasChanged() const override { return flag_.Changed(); }
  std::string Name() const override { return flag_.Name(); }
  std::string ValueString() const override { return flag_.ValueString(); }
  std::string ValueType() const override { return std::string(flag_.TypeName()); }

 private:
  // A reference, not a copy: a value set after the view is made still shows through it.
  const cli::Flag& flag_;
};

}  // namespace

std::shared_ptr<ormel::FlagValue> NewFlagValue(const cli::Flag& flag) {
  return std::make_shared<CliFlagValue>(flag);
}

}  // namespace nuvra::config
