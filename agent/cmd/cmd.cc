#include "agent/cmd/cmd.h"

#include <re2/re2.h>

#include "base/must.h"

namespace nuvra::cmd {
namespace {

// Patterns are fixed texts of this file: a failure is a build mistake.
void mustCompile(const re2::RE2& re) {
  if (!re.ok()) MustFail("cannot compile " + re.pattern() + ": " + re.error());
}

}  // namespace

const log::Logger logger = log::New("cmd");

const re2::RE2& labelValueRegexp() {
  static const re2::RE2 re("^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$");
  mustCompile(re);
  return re;
}

const re2::RE2& masterStatusKeyRegexp() {
  static const re2::RE2 re(R"(^/?data/master/status-master-(seeder|agent)-(0|[1-9]\d*)\.yaml$)");
  mustCompile(re);
  return re;
}

void StartCommandLayer() {
  static const bool started = [] {
    labelValueRegexp();
    masterStatusKeyRegexp();
    return true;
  }();
  (void)started;
}

}  // namespace nuvra::cmd
